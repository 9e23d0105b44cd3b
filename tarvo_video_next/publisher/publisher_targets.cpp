// The publisher's capture targets: the catalogue of screens and windows and its batches, switching the
// running capture to another target without a new offer, restoring a capture when a switch fails, and the
// watchdog of a shared window.

#include <utility>

#include "tarvo_video_next/publisher/desktop_channel.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/publisher/publisher_detail.hpp"
#include "tarvo_video_next/publisher/target_catalog.hpp"
#include "tarvo_video_next/rtc/capture.hpp"

namespace tarvo {

using namespace publisher_detail;

namespace {

constexpr const char* kListFailedText = "Mac 无法读取窗口列表，请检查屏幕录制权限后重试";
constexpr const char* kStatusSwitchKept = "目标切换失败，原画面仍在";
constexpr const char* kStatusStopFailed = "画面停止失败，请重新连接";
constexpr const char* kStatusRestored = "目标切换失败，已恢复画面";
constexpr const char* kStatusRestoreFailed = "画面恢复失败，等待重新连接";
constexpr const char* kStatusWindowGone = "目标窗口不可用，请重新连接";

Json valueOr(const Json& map, const char* key, Json fallback) {
  const Json* v = json::find(map, key);
  return v != nullptr && !v->is_null() ? *v : fallback;
}

std::string textField(const Json& map, const char* key) {
  const Json* v = json::find(map, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

bool hasSize(const Json& geometry) {
  const Json* w = json::find(geometry, "width");
  const Json* h = json::find(geometry, "height");
  return w != nullptr && !w->is_null() && h != nullptr && !h->is_null();
}

// The runner's answer to "target": a map (none counts as empty).
Json geometryOf(Json answer) {
  if (answer.is_null()) return Json::object();
  if (!answer.is_object()) throw TypeError("the target answer is not a map");
  return answer;
}

const std::shared_ptr<MediaTrack>& onlyTrack(const CaptureStream& stream) {
  if (stream.tracks().size() != 1) throw StateError("the capture stream does not hold exactly one track");
  return stream.tracks().front();
}

}  // namespace

void Publisher::sendIfOpen(const Json& message) {
  const auto channel = control_;
  if (!channel) return;
  try {
    sendControl(*channel, message);
  } catch (const std::exception&) {
    qCWarning(lcPublisher, "a control message could not be sent: %s", errorTypeName(std::current_exception()).c_str());
  }
}

void Publisher::sendEnd(std::int64_t generation) {
  if (const auto link = signal()) {
    Json end = Json::object();
    end["type"] = "end";
    end["generation"] = generation;
    link->send(std::move(end));
  }
}

void Publisher::sendSwitchFailure(const std::string& id, const std::string& kind, bool recovered) {
  Json message = Json::object();
  message["type"] = "switch_failed";
  message["id"] = id;
  message["kind"] = kind;
  message["recovered"] = recovered;
  sendIfOpen(message);
}

void Publisher::sendNativeTarget(Json geometry) {
  geometry["geometry_version"] = geometryVersion_;
  Json message = Json::object();
  message["type"] = "native_target";
  message["target"] = std::move(geometry);
  message["input_available"] = inputAvailable();
  message["switched"] = true;
  sendIfOpen(message);
}

// ---- the catalogue ----

Task<void> Publisher::listTargets() {
  if (switching_) {
    listDeferred_ = true;
    co_return;
  }
  const MonoTime started = clock_->monotonic();
  std::vector<Json> entries;
  std::exception_ptr failure;
  try {
    auto listing = withinLimit(tasks_, *timers_, env_.desktop->windowsList(), kWindowsListTimeout,
                               "the window list did not come");
    const Json answer = co_await std::move(listing);
    entries = readTargetCatalog(answer);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    diagEvent("target_list_failed", data({{"error", errorTypeName(failure)}}));
    Json message = Json::object();
    message["type"] = "targets";
    message["batch"] = Json::array();
    message["index"] = 0;
    message["more"] = false;
    message["error"] = kListFailedText;
    sendIfOpen(message);
    co_return;
  }
  targetCatalog_ = entries;
  int screens = 0;
  for (const auto& entry : entries) screens += entry["type"] == "screen" ? 1 : 0;

  if (const auto channel = control_) {
    std::size_t limit = kTargetsMessageLimit;
    if (const auto channelLimit = channel->maxMessageSize(); channelLimit && *channelLimit < limit) {
      limit = static_cast<std::size_t>(*channelLimit);
    }
    const TargetBatches batches = batchTargets(entries, limit);
    for (const auto& entry : batches.leftOut) {
      diagEvent("target_entry_too_large", data({{"id", entry["id"]}, {"type", entry["type"]}}));
    }
    const auto generation = generation_;
    try {
      for (const auto& message : batches.messages) {
        auto draining = controlDrained(channel, generation);
        if (!co_await std::move(draining)) break;
        channel->sendText(message);
      }
    } catch (const std::exception&) {
      qCWarning(lcPublisher, "a target batch could not be sent: %s", errorTypeName(std::current_exception()).c_str());
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic() - started);
  diagEvent("targets_listed", data({{"screens", screens},
                                    {"windows", static_cast<int>(entries.size()) - screens},
                                    {"catalog_ms", elapsed.count()}}));
}

// Waits until the channel has less than the high-water mark queued: a large send goes out at the pace the far
// side takes it, and never piles megabytes onto a channel that a close would then have to wait for. False
// when the channel closes or the session ends meanwhile.
Task<bool> Publisher::controlDrained(std::shared_ptr<DataChannel> channel, std::optional<std::int64_t> generation) {
  for (;;) {
    if (!channel || channel->state() != DataChannelState::open || generation_ != generation) co_return false;
    std::uint64_t buffered = 0;
    try {
      buffered = channel->bufferedAmount();
    } catch (const std::exception&) {
      buffered = 0;  // the query failed: the send itself will tell
    }
    if (buffered < kControlHighWaterBytes) co_return true;
    co_await sleepFor(*timers_, kControlDrainPoll);
  }
}

// ---- switching ----

Task<void> Publisher::switchTarget(std::string id, std::string kind) {
  if (switching_ || !peer_ || !videoSender_ || id.empty() || !generation_) co_return;
  const std::int64_t generation = *generation_;
  const std::shared_ptr<VideoSender> sender = videoSender_;
  const Json* entry = nullptr;
  for (const auto& candidate : targetCatalog_) {
    if (candidate["id"] == id && candidate["type"] == kind) {
      entry = &candidate;
      break;
    }
  }
  const std::string rawId = entry != nullptr ? textField(*entry, "raw_id") : "";
  if (rawId.empty()) {
    diagEvent("switch_failed", data({{"error", "source_not_listed"}}));
    Json message = Json::object();
    message["type"] = "switch_unsupported";
    message["kind"] = kind;
    sendIfOpen(message);
    co_return;
  }
  // The catalogue may be replaced while the switch waits.
  const Json chosen = *entry;

  switching_ = true;
  cancelTimer(windowWatchdog_);
  switchState_ = "requested:" + kind + ":" + id;
  diagEvent("switch_start", data({{"kind", kind}, {"id", id}}));
  const std::optional<CaptureTarget> previous = currentTarget_;

  enum class Stage { attached, detached, stopped };
  Stage stage = Stage::attached;
  std::shared_ptr<CaptureStream> old;
  std::exception_ptr failure;
  try {
    do {
      if (!captureStream_) throw StateError("old capture missing");
      auto releasing = env_.desktop->releaseAll();
      co_await std::move(releasing);
      if (!isCurrentGeneration(generation)) break;
      old = std::move(captureStream_);
      captureStream_.reset();
      stage = Stage::detached;
      auto stopping = stopCapture(old);
      co_await std::move(stopping);
      stage = Stage::stopped;
      switchState_ = "old_stopped";
      if (!isCurrentGeneration(generation)) break;

      auto opening = openCapture(id, kind);
      const std::shared_ptr<CaptureStream> stream = co_await std::move(opening);
      switchState_ = "new_capture_ready";
      if (!isCurrentGeneration(generation)) {
        auto dropping = stopCaptureQuietly(stream);
        co_await std::move(dropping);
        break;
      }
      captureStream_ = stream;
      Json selection = Json::object();
      selection["id"] = rawId;
      selection["kind"] = kind;
      if (kind == "window") {
        selection["expected_pid"] = valueOr(chosen, "pid", Json());
        selection["expected_bundle_id"] = valueOr(chosen, "bundle_id", Json());
      }
      auto targeting = env_.desktop->target(std::move(selection));
      Json answer = co_await std::move(targeting);
      if (!isCurrentGeneration(generation)) break;
      Json geometry = geometryOf(std::move(answer));
      if (!hasSize(geometry)) throw StateError("new target geometry missing");

      geometry["kind"] = kind;
      captureGeometry(*stream, geometry);
      auto replacing = sender->replaceTrack(onlyTrack(*stream));
      co_await std::move(replacing);
      if (!isCurrentGeneration(generation)) break;
      switchState_ = "track_replaced";

      geometry["id"] = id;
      ++geometryVersion_;
      startFpsPolicy();
      switchState_ = "notified";
      sendNativeTarget(geometry);

      CaptureTarget next;
      if (const Json* bundle = json::find(chosen, "bundle_id"); bundle != nullptr && bundle->is_string()) {
        next.bundleId = bundle->get<std::string>();
      }
      next.id = id;
      next.kind = kind;
      if (const Json* pid = json::find(chosen, "pid"); pid != nullptr && pid->is_number()) next.pid = json::truncate(*pid);
      next.rawId = rawId;
      currentTarget_ = next;
      startWindowWatchdog(kind, rawId);
      diagEvent("switch_done",
                data({{"kind", kind}, {"geometry_version", geometryVersion_}, {"name", valueOr(geometry, "name", Json())}}));
    } while (false);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }

  if (failure) {
    try {
      const std::string kindName = errorTypeName(failure);
      switchState_ = "failed:" + kindName;
      diagEvent("switch_failed", data({{"error", kindName}}));
      if (!isCurrentGeneration(generation)) {
        // The session is gone: nothing to answer.
      } else if (stage == Stage::attached) {
        startWindowWatchdog(previous ? previous->kind : "screen", previous ? previous->rawId : "");
        sendSwitchFailure(id, kind, true);
        update(kStatusSwitchKept);
      } else if (stage == Stage::detached) {
        auto retrying = stopCaptureQuietly(old);
        co_await std::move(retrying);
        if (isCurrentGeneration(generation)) {
          sendEnd(generation);
          auto closing = closePeer();
          co_await std::move(closing);
          update(kStatusStopFailed);
        }
      } else {
        auto dropping = stopCaptureQuietly(std::exchange(captureStream_, nullptr));
        co_await std::move(dropping);
        bool restored = false;
        if (isCurrentGeneration(generation)) {
          auto restoring = restoreCapture(previous, sender, generation);
          restored = co_await std::move(restoring);
        }
        // A restore that outlived its session answers nothing.
        if (isCurrentGeneration(generation)) {
          if (restored) {
            sendSwitchFailure(id, kind, true);
            update(kStatusRestored);
          } else {
            sendEnd(generation);
            auto closing = closePeer();
            co_await std::move(closing);
            update(kStatusRestoreFailed);
          }
        }
      }
    } catch (const std::exception&) {
      qCWarning(lcPublisher, "handling a failed switch failed: %s", errorTypeName(std::current_exception()).c_str());
    }
  }
  switching_ = false;
  if (listDeferred_ && isCurrentGeneration(generation)) {
    listDeferred_ = false;
    tasks_.start(listTargets());
  }
}

Task<bool> Publisher::restoreCapture(std::optional<CaptureTarget> previous, std::shared_ptr<VideoSender> sender,
                                     std::int64_t generation) {
  std::vector<CaptureTarget> candidates;
  if (previous) candidates.push_back(*previous);
  if (!(previous && previous->kind == "screen" && previous->id.empty())) {
    CaptureTarget screen;
    screen.kind = "screen";
    candidates.push_back(screen);
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const CaptureTarget& candidate = candidates[i];
    const bool isPrevious = previous && i == 0;
    std::shared_ptr<CaptureStream> stream;
    std::exception_ptr failure;
    try {
      auto opening = openCapture(candidate.id, candidate.kind);
      stream = co_await std::move(opening);
      if (!isCurrentGeneration(generation)) {
        auto dropping = stopCaptureQuietly(stream);
        co_await std::move(dropping);
        co_return false;
      }
      Json selection = Json::object();
      if (!candidate.rawId.empty()) selection["id"] = candidate.rawId;
      selection["kind"] = candidate.kind;
      if (candidate.pid) selection["expected_pid"] = *candidate.pid;
      if (candidate.bundleId) selection["expected_bundle_id"] = *candidate.bundleId;
      auto targeting = env_.desktop->target(std::move(selection));
      Json answer = co_await std::move(targeting);
      if (!isCurrentGeneration(generation)) {
        auto dropping = stopCaptureQuietly(stream);
        co_await std::move(dropping);
        co_return false;
      }
      Json geometry = geometryOf(std::move(answer));
      if (!hasSize(geometry)) throw StateError("restore target geometry missing");
      geometry["kind"] = candidate.kind;
      captureGeometry(*stream, geometry);
      auto replacing = sender->replaceTrack(onlyTrack(*stream));
      co_await std::move(replacing);
      if (!isCurrentGeneration(generation)) {
        auto dropping = stopCaptureQuietly(stream);
        co_await std::move(dropping);
        co_return false;
      }
      captureStream_ = stream;
      if (isPrevious) {
        currentTarget_ = candidate;
      } else {
        std::string rawId = textField(geometry, "id");
        if (const auto at = rawId.find("display-"); at != std::string::npos) rawId.erase(at, 8);
        std::string targetId = textField(geometry, "id");
        for (const auto& entry : targetCatalog_) {
          if (entry["type"] == "screen" && entry["raw_id"] == rawId) {
            targetId = textField(entry, "id");
            break;
          }
        }
        geometry["id"] = targetId;
        CaptureTarget screen;
        screen.id = targetId;
        screen.kind = "screen";
        screen.rawId = rawId;
        currentTarget_ = screen;
        ++geometryVersion_;
        sendNativeTarget(geometry);
      }
      startFpsPolicy();
      startWindowWatchdog(currentTarget_->kind, currentTarget_->rawId);
      switchState_ = "restored";
      diagEvent("switch_restored", data({{"kind", candidate.kind}}));
      co_return true;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    qCInfo(lcPublisher, "restoring a capture failed: %s", errorTypeName(failure).c_str());
    if (stream && captureStream_ == stream) captureStream_.reset();
    auto dropping = stopCaptureQuietly(stream);
    co_await std::move(dropping);
  }
  co_return false;
}

// ---- the window watchdog ----

void Publisher::startWindowWatchdog(const std::string& kind, const std::string& rawId) {
  cancelTimer(windowWatchdog_);
  if (kind != "window" || rawId.empty()) return;
  windowWatchdog_ = timers_->periodic(kWindowWatchdogInterval, [this, rawId] { tasks_.start(checkWindowAlive(rawId)); });
}

Task<void> Publisher::checkWindowAlive(std::string rawId) {
  const auto watched = [this, &rawId] {
    return !switching_ && currentTarget_ && currentTarget_->kind == "window" && currentTarget_->rawId == rawId;
  };
  if (!watched()) co_return;
  std::string state;
  try {
    auto asking = env_.desktop->windowState(rawId);
    state = co_await std::move(asking);
  } catch (const std::exception&) {
    co_return;
  }
  if (!watched() || state == "ok" || !generation_) co_return;
  const std::int64_t generation = *generation_;
  const std::string catalogId = currentTarget_->id;
  cancelTimer(windowWatchdog_);
  diagEvent("target_lost", data({{"kind", "window"}, {"id", rawId}, {"state", state}}));
  Json lostMessage = Json::object();
  lostMessage["type"] = "target_lost";
  lostMessage["id"] = catalogId;
  lostMessage["reason"] = state == "hidden" ? "window_hidden" : "window_closed";
  sendIfOpen(lostMessage);

  std::string mainId;
  try {
    auto asking = env_.desktop->mainDisplayId();
    mainId = co_await std::move(asking);
  } catch (const std::exception&) {
    co_return;
  }
  if (!isCurrentGeneration(generation)) co_return;
  for (const auto& entry : targetCatalog_) {
    if (entry["type"] == "screen" && entry["raw_id"] == mainId) {
      auto switching = switchTarget(textField(entry, "id"), "screen");
      co_await std::move(switching);
      co_return;
    }
  }
  sendSwitchFailure(catalogId, "window", false);
  sendEnd(generation);
  auto closing = closePeer();
  co_await std::move(closing);
  update(kStatusWindowGone);
}

// ---- stopping a capture ----

Task<void> Publisher::stopCapture(std::shared_ptr<CaptureStream> stream) {
  if (!stream) co_return;
  for (const auto& track : stream->tracks()) {
    auto stopping = withinLimit(tasks_, *timers_, env_.capture->stopTrack(track), kCaptureStopTimeout,
                                "a capture track did not stop");
    co_await std::move(stopping);
  }
  auto disposing = withinLimit(tasks_, *timers_, env_.capture->disposeStream(stream), kCaptureStopTimeout,
                               "the capture stream was not disposed of");
  co_await std::move(disposing);
}

Task<void> Publisher::stopCaptureQuietly(std::shared_ptr<CaptureStream> stream) {
  try {
    auto stopping = stopCapture(std::move(stream));
    co_await std::move(stopping);
  } catch (const std::exception&) {
    qCInfo(lcPublisher, "a capture did not stop: %s", errorTypeName(std::current_exception()).c_str());
  }
}

}  // namespace tarvo
