// Target listing in batches, switching, the desktop shortcut, and following a switch to its first frame.

#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"

namespace tarvo {

void Viewer::listTargets() {
  if (requestedMode_ == SessionAccessMode::view) return;
  if (!control_ || control_->state() != DataChannelState::open) {
    listingTargets_ = false;
    targetsError_ = "画面尚未连接，请稍后重试";
    notify();
    return;
  }
  listingTargets_ = true;
  targetsError_.clear();
  targets_.clear();
  cancelTimer(listingTimer_);
  const std::uint64_t run = run_;
  listingTimer_ = timers_.singleShot(kViewerListingTimeout, [this, run] {
    listingTimer_.reset();
    if (run != run_ || !listingTargets_) return;
    listingTargets_ = false;
    desktopAfterListing_ = false;
    targetsError_ = "窗口列表获取超时，请重试";
    notify();
  });
  Json message{{"type", "list_targets"}};
  try {
    sendPlain(message);
  } catch (const std::exception&) {
    // The closing channel recovers the session through its state.
  }
  notify();
}

void Viewer::targetsBatch(const Json& message) {
  const auto index = json::numberOrAbsent(message, "index").value_or(0);
  const Json* batch = json::find(message, "batch");
  if (batch != nullptr && !batch->is_array()) throw TypeError("targets batch is not a list");
  if (index == 0) targets_.clear();
  if (batch != nullptr) {
    for (const Json& target : *batch) {
      // The list is bounded whatever the sharing side sends.
      if (targets_.size() >= kViewerMaxTargets) break;
      targets_.push_back(target);
    }
  }
  if (!json::isTrue(message, "more")) {
    listingTargets_ = false;
    const Json* error = json::find(message, "error");
    targetsError_ = error != nullptr && error->is_string() ? error->get<std::string>() : std::string();
    cancelTimer(listingTimer_);
    Json data{{"count", targets_.size()}};
    if (!targetsError_.empty()) data["error"] = targetsError_;
    recordEvent("targets_listed", data);
    if (desktopAfterListing_) {
      desktopAfterListing_ = false;
      if (targetsError_.empty()) switchToDesktopFromTargets();
    }
  }
  notify();
}

void Viewer::switchTarget(const std::string& id, const std::string& kind) {
  if (requestedMode_ == SessionAccessMode::view || switchingTarget_ || !connected_) return;
  if (!control_ || control_->state() != DataChannelState::open) return;
  beginTargetSwitch();
  Json message{{"type", "switch_target"}, {"id", id}, {"kind", kind}};
  try {
    sendPlain(message);
  } catch (const std::exception&) {
    // As above.
  }
}

void Viewer::showDesktop() {
  if (requestedMode_ == SessionAccessMode::view || switchingTarget_) return;
  if (!switchToDesktopFromTargets()) {
    desktopAfterListing_ = true;
    listTargets();
  }
}

bool Viewer::switchToDesktopFromTargets() {
  const Json* main = nullptr;
  const Json* first = nullptr;
  for (const Json& t : targets_) {
    if (!t.is_object() || t.value("type", Json()) != "screen") continue;
    if (first == nullptr) first = &t;
    if (main == nullptr && t.value("is_main", Json()) == true) main = &t;
  }
  if (first == nullptr) return false;
  const Json& screen = main != nullptr ? *main : *first;
  const Json* id = json::find(screen, "id");
  const std::string screenId = id != nullptr && id->is_string() ? id->get<std::string>() : "";
  const Json* raw = json::find(screen, "raw_id");
  const std::string rawId = raw == nullptr ? "" : raw->is_string() ? raw->get<std::string>() : raw->dump();
  if (targetId_ == screenId || (raw != nullptr && targetId_ == "display-" + rawId)) return true;
  switchTarget(screenId, "screen");
  return true;
}

void Viewer::beginTargetSwitch() {
  if (switchingTarget_) return;
  switchingTarget_ = true;
  inputNotice_.clear();
  cancelTimer(switchTimer_);
  const std::uint64_t run = run_;
  switchTimer_ = timers_.singleShot(kViewerSwitchTimeout, [this, run] {
    switchTimer_.reset();
    if (run == run_ && switchingTarget_) recover(run, "目标切换超时");
  });
  notify();
}

void Viewer::finishTargetSwitch() {
  switchingTarget_ = false;
  cancelTimer(switchTimer_);
  notify();
}

void Viewer::switchReply(const std::string& type, const Json& message) {
  auto textOf = [&message](const char* key) {
    const Json* v = json::find(message, key);
    return v ? *v : Json();
  };
  if (type == "switch_unsupported") {
    awaitingSwitchFrame_ = false;
    finishTargetSwitch();
    Json data{{"kind", textOf("kind")}};
    recordEvent("switch_unsupported", data);
    update("该目标类型暂不支持切换（窗口切换开发中）");
  } else if (type == "switch_failed") {
    awaitingSwitchFrame_ = false;
    finishTargetSwitch();
    Json data{{"id", textOf("id")}, {"recovered", textOf("recovered")}};
    recordEvent("switch_failed", data);
    update(json::isTrue(message, "recovered") ? "目标切换失败，原画面已恢复" : "目标切换失败，正在重新连接");
  } else if (type == "target_lost") {
    beginTargetSwitch();
    Json data{{"id", textOf("id")}, {"reason", textOf("reason")}};
    recordEvent("target_lost", data);
    update(textOf("reason") == "window_hidden" ? "目标窗口已最小化，已切回桌面" : "目标窗口已关闭，已切回桌面");
  }
}

void Viewer::switchedTarget(std::uint64_t run, const Json& target) {
  beginTargetSwitch();
  connected_ = false;
  awaitingSwitchFrame_ = true;
  decodedAtSwitch_ = framesDecoded_;
  auto field = [&target](const char* key) {
    const Json* v = json::find(target, key);
    return v ? *v : Json();
  };
  Json data{{"target_id", field("id")}, {"kind", field("kind")}, {"geometry_version", field("geometry_version")}};
  recordEvent("target_switch", data);
  const std::int64_t owner = coordinator_.ownerEpoch();
  const std::string id = targetId_;
  Json body{{"owner_epoch", owner},
            {"target_id", id},
            {"width", field("width")},
            {"height", field("height")},
            {"geometry_version", field("geometry_version")}};
  auto step = [this, run, id, body = std::move(body)]() -> Task<void> {
    if (run != run_ || !awaitingSwitchFrame_ || targetId_ != id) co_return;
    try {
      send("retarget", body);
    } catch (const std::exception&) {
      recover(run, "控制协议错误");
    }
  };
  tasks_.start(sendTail_.run(std::move(step)));
  notify();
}

void Viewer::checkSwitchFrame() {
  awaitingSwitchFrame_ = false;
  finishTargetSwitch();
  connected_ = true;
  const auto& stream = coordinator_.stream();
  Json data{{"width", frameWidth_}, {"stream_epoch", stream ? Json(stream->streamEpoch) : Json()}};
  recordEvent("target_switch_frame", data);
  checkFrame();
}

}  // namespace tarvo
