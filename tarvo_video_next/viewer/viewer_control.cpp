// The control channel "tarvo-control-v2": binding, the reader, the envelope and plain writers, the set-up
// sequence, and the clipboard, quality and report operations.

#include <cmath>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/protocol/wire.hpp"
#include "tarvo_video_next/rtc/control_message.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"

namespace tarvo {

namespace {

bool sessionScoped(const std::string& type) {
  for (const char* t : {"prepare", "commit", "cancel_attempt", "select_target", "retarget", "reset_media", "input"}) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

void Viewer::bindControl(std::uint64_t run, std::shared_ptr<DataChannel> channel) {
  if (channel->label() != kControlChannelLabel) {
    channel->close();
    return;
  }
  control_ = channel;
  channel->setStateHandler([this, run](DataChannelState state) {
    if (state == DataChannelState::closed && run == run_) recover(run, "输入通道已断开");
  });
  cancelTimer(keepaliveTimer_);
  keepaliveTimer_ = timers_.periodic(kViewerKeepalive, [this, run] {
    if (run != run_ || !control_ || control_->state() != DataChannelState::open) return;
    try {
      control_->sendText(std::string(kKeepaliveText));
    } catch (const std::exception&) {
      // A channel that stops taking messages reports its closing through its state.
    }
  });
  channel->setMessageHandler([this, run](DataChannelMessage message) {
    if (message.binary || run != run_) return;
    try {
      readControl(run, message.text);
    } catch (const std::exception& error) {
      if (run != run_) return;
      // The text itself may hold clipboard or typed text: only its length is recorded.
      Json data{{"error", errorTypeName(std::current_exception())}, {"length", message.text.size()}};
      recordEvent("control_message_error", data);
      recover(run, "控制协议错误");
    }
  });
}

void Viewer::readControl(std::uint64_t run, const std::string& text) {
  const Json message = parseJson(text);
  if (!message.is_object()) throw FormatException("control message is not an object");
  const Json* typeValue = json::find(message, "type");
  const std::string type = typeValue != nullptr && typeValue->is_string() ? typeValue->get<std::string>() : "";
  if (type == "media_status") {
    const Json* s = json::find(message, "state");
    const std::string state = s != nullptr && s->is_string() ? s->get<std::string>() : "unknown";
    if (state != mediaState_) {
      Json data{{"state", state}};
      recordEvent("media_status", data);
      mediaState_ = state;
      notify();
    }
    return;
  }
  if (type == "clipboard_content") {
    const Json* t = json::find(message, "text");
    clipboardText_ = t != nullptr && t->is_string() ? t->get<std::string>() : std::string();
    clipboardStatus_ = clipboardText_.empty() ? "Mac 剪贴板为空" : "已读取 Mac 剪贴板";
    Json data{{"length", clipboardText_.size()}};
    recordEvent("clipboard_read", data);
    notify();
    return;
  }
  if (type == "clipboard_ack") {
    clipboardStatus_ = "已写入 Mac 剪贴板";
    recordEvent("clipboard_written");
    notify();
    return;
  }
  if (type == "clipboard_denied") {
    clipboardStatus_ = "剪贴板操作失败";
    recordEvent("clipboard_denied");
    notify();
    return;
  }
  if (type == "switch_unsupported" || type == "switch_failed" || type == "target_lost") {
    switchReply(type, message);
    return;
  }
  if (type == "targets") {
    targetsBatch(message);
    return;
  }
  if (type == "native_target") {
    handleNativeTarget(run, message);
    return;
  }
  if (type == "input_applied") {
    inputApplied(run, message);
    return;
  }
  if (type == "input_failed") {
    inputFailed(run, message);
    return;
  }
  handleEnvelope(run, WireEnvelope::decode(text));
}

void Viewer::handleEnvelope(std::uint64_t run, const WireEnvelope& envelope) {
  const std::string& type = envelope.type();
  if (type == "candidate_ready") {
    const std::string id = nextId();
    if (!coordinator_.expectCommit(intent_, id)) {
      coordinatorRefused(run);
      if (run != run_) return;
    }
    Json body{{"attempt_id", "attempt-1"},
              {"attempt_seq", 1},
              {"path_id", "rtc-1"},
              {"commit_id", "commit-1"},
              {"expected_owner_epoch", envelope.body().at("current_owner_epoch")}};
    send("commit", body, id);
  } else if (type == "committed") {
    if (!coordinator_.receive(intent_, envelope)) {
      coordinatorRefused(run);
      return;
    }
    Json body{{"owner_epoch", coordinator_.ownerEpoch()}, {"target_id", targetId_}};
    send("select_target", body);
  } else if (type == "stream_configured") {
    if (!coordinator_.receive(intent_, envelope)) {
      coordinatorRefused(run);
      return;
    }
    resetInput();
    Json action{{"kind", "release_all"}};
    (void)input(std::move(action), false, true);
    checkFrame();
  } else if (type == "error") {
    recover(run, "控制请求被拒绝：" + envelope.body().at("code").get<std::string>());
  }
}

void Viewer::handleNativeTarget(std::uint64_t run, const Json& message) {
  const Json* target = json::find(message, "target");
  if (target == nullptr || !target->is_object()) throw TypeError("native_target without a target");
  inputAvailable_ = requestedMode_ == SessionAccessMode::control && json::isTrue(message, "input_available");
  targetId_ = json::text(*target, "id");
  if (!json::isTrue(message, "switched")) {
    Json body{{"attempt_id", "attempt-1"}, {"attempt_seq", 1}, {"path_id", "rtc-1"}};
    send("prepare", body);
    return;
  }
  switchedTarget(run, *target);
}

std::string Viewer::nextId() { return "req-" + std::to_string(++requestCounter_); }

void Viewer::send(const std::string& type, const Json& body, std::optional<std::string> id) {
  std::optional<std::string> session = sessionId_;
  if (!session && route_ && !route_->sessionId.empty()) session = route_->sessionId;
  Json full = Json::object();
  if (sessionScoped(type) && session && generation_) {
    full["session_id"] = *session;
    full["generation"] = *generation_;
    full["route_epoch"] = routeEpoch_;
  }
  for (const auto& [key, value] : body.items()) full[key] = value;
  const std::string requestId = id ? *id : nextId();
  const WireEnvelope envelope(requestId, type, std::move(full));
  if (!control_) return;
  control_->sendText(envelope.encode());
}

void Viewer::sendPlain(const Json& message) {
  if (requestedMode_ != SessionAccessMode::control || !control_) return;
  control_->sendText(dumpJson(message));
}

// ---- clipboard, quality, reports ----

void Viewer::clipboardToMac(const std::string& text) {
  if (!clipboardAllowed()) {
    clipboardStatus_ = "本次会话未授权剪贴板";
  } else if (text.empty()) {
    clipboardStatus_ = "手机剪贴板为空";
  } else {
    clipboardStatus_ = "正在写入 Mac 剪贴板…";
    Json message{{"type", "clipboard_set"}, {"text", text}};
    try {
      sendPlain(message);
    } catch (const std::exception&) {
      clipboardStatus_ = "剪贴板操作失败";
    }
  }
  notify();
}

void Viewer::clipboardToPhone() {
  if (!clipboardAllowed()) {
    clipboardStatus_ = "本次会话未授权剪贴板";
  } else {
    clipboardStatus_ = "正在读取 Mac 剪贴板…";
    Json message{{"type", "clipboard_get"}};
    try {
      sendPlain(message);
    } catch (const std::exception&) {
      clipboardStatus_ = "剪贴板操作失败";
    }
  }
  notify();
}

void Viewer::copySelectionToPhone() {
  if (!clipboardAllowed()) {
    clipboardStatus_ = "本次会话未授权剪贴板";
    notify();
    return;
  }
  keyWithModifiers(8, {"command"});
  cancelTimer(clipboardTimer_);
  clipboardTimer_ = timers_.singleShot(kViewerClipboardDelay, [this] {
    clipboardTimer_.reset();
    clipboardToPhone();
  });
}

void Viewer::setQuality(std::optional<int> maxFps, std::optional<int> scalePct) {
  Json message{{"type", "quality"}};
  if (scalePct) {
    const auto& s = coordinator_.stream();
    const std::int64_t height = s ? s->height : frameHeight_;
    std::int64_t target = 0;
    if (*scalePct == 100) {
      target = 0;
    } else if (*scalePct == 146) {
      target = 720;
    } else if (*scalePct <= 100 || height < 1) {
      target = 0;
    } else {
      target = std::llround(static_cast<double>(height) * 100.0 / *scalePct);
    }
    message["target_height"] = target;
  }
  if (maxFps) message["max_fps"] = *maxFps;
  try {
    sendPlain(message);
  } catch (const std::exception&) {
    // The closing channel recovers the session through its state.
  }
}

void Viewer::reportNow() {
  Json data{{"connected", connected_}, {"v2", true}};
  recordEvent("linked_report_tap", data);
  Json message{{"type", "report_request"}};
  try {
    sendPlain(message);
  } catch (const std::exception&) {
    // As above.
  }
}

}  // namespace tarvo
