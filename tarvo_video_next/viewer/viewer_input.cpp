// Input: actions as "input" envelopes ordered on the send chain, the limits on what is in flight, the
// acknowledgements, and the hint of a recoverable failure.

#include <algorithm>
#include <cmath>

#include "tarvo_video_next/diagnostics/phases.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"

namespace tarvo {

namespace {

Completion<bool> ready(bool value) {
  Completion<bool> c;
  c.set(value);
  return c;
}

std::int64_t modifierCode(const std::string& name) {
  if (name == "shift") return 56;
  if (name == "command") return 55;
  if (name == "option") return 58;
  if (name == "control") return 59;
  return -1;
}

Json keyAction(std::int64_t code, bool pressed) { return Json{{"kind", "key"}, {"code", code}, {"pressed", pressed}}; }

Task<void> both(Completion<bool> first, Completion<bool> second, Completion<bool> result) {
  const bool a = co_await first;
  const bool b = co_await second;
  result.set(a && b);
}

}  // namespace

Completion<bool> Viewer::sendInputAction(Json action, bool awaitApplied, bool force) {
  return input(std::move(action), awaitApplied, force);
}

Completion<bool> Viewer::input(Json action, bool awaitApplied, bool force) {
  if (!action.is_object()) return ready(false);
  const Json* kindValue = json::find(action, "kind");
  const std::string kind = kindValue != nullptr && kindValue->is_string() ? kindValue->get<std::string>() : "";
  if (!permitsEnvelope(requestedMode_, "input", kind)) return ready(false);
  if (!force && !controllable()) return ready(false);
  const auto stream = coordinator_.stream();
  if (!stream || !control_ || control_->state() != DataChannelState::open) return ready(false);
  if (inFlight_ > kViewerMaxInFlight || unacknowledged_.size() > kViewerMaxUnacknowledged) {
    recover(run_, "输入通道拥塞");
    return ready(false);
  }
  const std::uint64_t run = run_;
  const std::int64_t owner = coordinator_.ownerEpoch();
  const std::int64_t seq = ++inputSeq_;
  Completion<bool> applied;
  if (awaitApplied) {
    Awaiting waiting;
    waiting.done = applied;
    waiting.timer = timers_.singleShot(kViewerInputAckTimeout, [this, seq, applied]() mutable {
      awaiting_.erase(seq);
      applied.set(false);
    });
    awaiting_[seq] = waiting;
  }
  ++inFlight_;
  bool press = false;
  if (kind == "pointer_move" || kind == "scroll" || kind == "text") press = true;
  if (kind == "button" || kind == "key") press = json::isTrue(action, "pressed");
  Json body{{"owner_epoch", owner},
            {"target_id", stream->targetId},
            {"stream_epoch", stream->streamEpoch},
            {"geometry_version", stream->geometryVersion},
            {"seq", seq},
            {"action", std::move(action)}};
  auto step = [this, run, seq, press, body = std::move(body)]() -> Task<void> {
    struct Done {
      int& inFlight;
      ~Done() { --inFlight; }
    } done{inFlight_};
    // A burst of inputs queues up and goes out in order on the next turn of the loop.
    co_await sleepFor(timers_, Duration{0});
    if (run != run_) {
      const auto it = awaiting_.find(seq);
      if (it != awaiting_.end()) {
        auto waiting = it->second;
        timers_.cancel(waiting.timer);
        awaiting_.erase(it);
        waiting.done.set(false);
      }
      co_return;
    }
    try {
      unacknowledged_[seq] = clock_.monotonic();
      pressFlags_[seq] = press;
      send("input", body);
    } catch (const std::exception&) {
      recover(run, "输入发送失败");
    }
  };
  tasks_.start(sendTail_.run(std::move(step)));
  return awaitApplied ? applied : ready(true);
}

void Viewer::failAwaiting() {
  auto waiting = std::move(awaiting_);
  awaiting_.clear();
  for (auto& [seq, w] : waiting) {
    timers_.cancel(w.timer);
    w.done.set(false);
  }
}

void Viewer::resetInput() {
  inputSeq_ = 0;
  failAwaiting();
  unacknowledged_.clear();
  pressFlags_.clear();
  blockSequence_.reset();
  inputNotice_.clear();
}

void Viewer::inputApplied(std::uint64_t run, const Json& message) {
  const Json* seqValue = json::find(message, "seq");
  if (seqValue == nullptr || !seqValue->is_number_integer()) throw TypeError("input_applied without an integer seq");
  const std::int64_t seq = seqValue->get<std::int64_t>();
  const auto pending = unacknowledged_.find(seq);
  if (pending == unacknowledged_.end()) return;
  unacknowledged_.erase(pending);
  if (const auto it = awaiting_.find(seq); it != awaiting_.end()) {
    auto waiting = it->second;
    timers_.cancel(waiting.timer);
    awaiting_.erase(it);
    waiting.done.set(true);
  }
  bool press = false;
  if (const auto it = pressFlags_.find(seq); it != pressFlags_.end()) {
    press = it->second;
    pressFlags_.erase(it);
  }
  if (blockSequence_.recordSuccess(seq, press) && !inputNotice_.empty()) {
    inputNotice_.clear();
    Json data{{"seq", seq}};
    recordEvent("input_resumed", data);
  }
  ++inputAcks_;
  if (const auto& stream = coordinator_.stream(); stream && (seq == 1 || stream->streamEpoch != inputReadyEpoch_)) {
    inputReadyEpoch_ = stream->streamEpoch;
    mark("input_ready");
    if (!coordinator_.markInputReady(coordinator_.ownerEpoch(), stream->streamEpoch, intent_)) {
      coordinatorRefused(run);
      if (run != run_) return;
    }
  }
  checkFrame();
  notify();
}

void Viewer::inputFailed(std::uint64_t run, const Json& message) {
  const Json* seqValue = json::find(message, "seq");
  const bool hasSeq = seqValue != nullptr && seqValue->is_number_integer();
  const std::int64_t seq = hasSeq ? seqValue->get<std::int64_t>() : inputSeq_;
  if (hasSeq) {
    if (const auto it = awaiting_.find(seq); it != awaiting_.end()) {
      auto waiting = it->second;
      timers_.cancel(waiting.timer);
      awaiting_.erase(it);
      waiting.done.set(false);
    }
    unacknowledged_.erase(seq);
    pressFlags_.erase(seq);
  }
  const Json* codeValue = json::find(message, "code");
  const std::string code =
      codeValue != nullptr && codeValue->is_string() ? codeValue->get<std::string>() : "native_input_unavailable";
  if (code == "target_switching") {
    recordEvent("input_deferred_for_target_switch");
    return;
  }
  if (code == "target_occluded" || code == "target_not_focused" || code == "target_not_editable") {
    if (blockSequence_.recordFailure(seq)) {
      inputNotice_ = code == "target_occluded"      ? "目标窗口被遮挡，请重新选择窗口或切换桌面"
                     : code == "target_not_focused" ? "目标窗口未在前台，请重新选择窗口或切换桌面"
                                                    : "请先点选电脑上的文字输入框，再输入文字";
      Json data{{"code", code}, {"seq", seq}, {"recoverable", true}};
      recordEvent("input_failed", data);
    }
  } else {
    inputAvailable_ = false;
  }
  (void)run;
  checkFrame();
  notify();
}

// ---- the operations of the session screen ----

void Viewer::move(double x, double y) {
  cursorX_ = std::clamp(x, 0.0, 1.0);
  cursorY_ = std::clamp(y, 0.0, 1.0);
  if (const auto& stream = coordinator_.stream()) {
    Json action{{"kind", "pointer_move"},
                {"x", std::llround(cursorX_ * static_cast<double>(stream->width - 1))},
                {"y", std::llround(cursorY_ * static_cast<double>(stream->height - 1))}};
    (void)input(std::move(action), false, false);
  }
  notify();
}

Completion<bool> Viewer::button(const std::string& name, bool pressed) {
  Json action{{"kind", "button"}, {"button", name}, {"pressed", pressed}};
  return input(std::move(action), false, false);
}

void Viewer::click(bool right) {
  (void)button(right ? "right" : "left", true);
  (void)button(right ? "right" : "left", false);
}

Completion<bool> Viewer::scroll(std::int64_t dx, std::int64_t dy) {
  Json action{{"kind", "scroll"}, {"dx", std::clamp<std::int64_t>(dx, -2000, 2000)},
              {"dy", std::clamp<std::int64_t>(dy, -2000, 2000)}};
  return input(std::move(action), false, false);
}

void Viewer::key(std::int64_t code) {
  (void)input(keyAction(code, true), false, false);
  (void)input(keyAction(code, false), false, false);
}

void Viewer::keyWithModifiers(std::int64_t code, const std::vector<std::string>& modifiers) {
  std::vector<std::int64_t> codes;
  for (const auto& name : modifiers) {
    if (const auto c = modifierCode(name); c >= 0) codes.push_back(c);
  }
  for (const auto c : codes) (void)input(keyAction(c, true), false, false);
  (void)input(keyAction(code, true), false, false);
  (void)input(keyAction(code, false), false, false);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) (void)input(keyAction(*it, false), false, false);
}

Completion<bool> Viewer::keyApplied(std::int64_t code) {
  auto down = input(keyAction(code, true), true, false);
  auto up = input(keyAction(code, false), true, false);
  Completion<bool> result;
  tasks_.start(both(down, up, result));
  return result;
}

Completion<bool> Viewer::text(const std::string& value) {
  const auto units = text::codePoints(value);
  if (value.empty() || units > 1024) return ready(false);
  Json action{{"kind", "text"}, {"text", value}};
  return input(std::move(action), true, false);
}

Completion<bool> Viewer::release() {
  Json action{{"kind", "release_all"}};
  return input(std::move(action), false, false);
}

}  // namespace tarvo
