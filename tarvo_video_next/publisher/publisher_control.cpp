// The publisher's side of the control channel "tarvo-control-v2": what it sends when the channel opens,
// how it sorts, times and filters each message, and the envelope relay to the native bridge.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.hpp"

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/publisher/desktop_channel.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/publisher/publisher_detail.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/control_message.hpp"

namespace tarvo {

using namespace publisher_detail;

namespace {

constexpr std::array<std::string_view, 5> kInputCodes{"target_occluded", "target_not_focused",
                                                      "target_not_editable", "geometry_changed", "accessibility"};

// The code of an `input_failed` answer for a failed desktop `input` call: the runner's own code when the
// watching side knows it, else "native_input_unavailable".
std::string inputFailureCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DesktopChannelError& e) {
    for (const auto code : kInputCodes) {
      if (e.code() == code) return e.code();
    }
  } catch (...) {
  }
  return "native_input_unavailable";
}

// Outside text in a log line: escaped, unquoted and cut short.
std::string logText(std::string_view text) {
  korvel::common::LogTextStyle style;
  style.quoted = false;
  style.max_bytes = 256;
  return korvel::common::log_text(text, style);
}

// What a failed relay step says about itself: the decoder's or the gate's reason, escaped, since it may quote
// the phone's text (an unknown message type). The errors of the app carry no secrets in their text.
std::string failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return logText(e.what());
  } catch (...) {
  }
  return "";
}

// The picture size a `stream_configured` reply configures: its stream's width and height (1 to 8192), at
// even sides since the H.264 encoders take no others. Nothing when the reply names no such size.
std::optional<std::pair<int, int>> configuredPictureSize(const Json& body) {
  const Json* stream = json::find(body, "stream");
  if (stream == nullptr || !stream->is_object()) return std::nullopt;
  const auto width = json::numberOrAbsent(*stream, "width");
  const auto height = json::numberOrAbsent(*stream, "height");
  if (!width || !height || *width < 1 || *height < 1 || *width > 8192 || *height > 8192) return std::nullopt;
  const auto even = [](std::int64_t side) { return static_cast<int>(std::max<std::int64_t>(2, side - side % 2)); };
  return std::make_pair(even(*width), even(*height));
}

}  // namespace

bool Publisher::inputAvailable() const {
  return json::isTrue(permissions_, "input") && access_ && access_->canControl();
}

void Publisher::sendControl(DataChannel& channel, const Json& message) { channel.sendText(dumpJson(message)); }

void Publisher::controlStateChanged(std::int64_t generation, const Json& target, DataChannelState state) {
  if (!isCurrentGeneration(generation) || state != DataChannelState::open) return;
  lastControlAt_ = clock_->monotonic();
  const auto channel = control_;
  if (!channel) return;
  Json message = Json::object();
  message["type"] = "native_target";
  message["target"] = target;
  message["input_available"] = inputAvailable();
  try {
    sendControl(*channel, message);
  } catch (const std::exception&) {
    qCWarning(lcPublisher, "native_target could not be sent: %s", errorTypeName(std::current_exception()).c_str());
  }
}

void Publisher::controlMessage(std::int64_t generation, const std::string& sessionId,
                               std::shared_ptr<VideoTransceiver> transceiver, DataChannelMessage message) {
  if (!isCurrentGeneration(generation) || message.binary) return;
  ControlText control = classifyControlText(message.text);
  if (control.kind == ControlTextKind::tooLong) return;
  lastControlAt_ = clock_->monotonic();
  if (control.kind == ControlTextKind::keepalive) return;
  if (control.kind == ControlTextKind::envelope) {
    if (pendingEnvelopes_ >= kMaxPendingEnvelopes) {
      lost(peerEpoch_, "input_queue_overflow");
      return;
    }
    ++pendingEnvelopes_;
    tasks_.start(relayQueued(generation, sessionId, std::move(transceiver), std::move(message.text)));
    return;
  }
  if (control.type == "quality_feedback") {
    if (access_ && access_->permitsPlainMessage(control.type)) {
      recordQualityFeedback(control.message);
    } else {
      diagEvent("quality_feedback_denied", data({{"reason", "view_only"}}));
    }
    return;
  }
  if (access_ && access_->permitsPlainMessage(control.type)) {
    plainMessage(control.type, control.message);
    return;
  }
  const bool viewOnly = !access_ || !access_->canControl();
  diagEvent("control_denied", data({{"type", control.type},
                                    {"access", access_ ? Json(wireName(access_->mode())) : Json("none")},
                                    {"scopes", access_ ? sortedScopes(access_->scopes()) : Json()}}));
  Json refusal = Json::object();
  refusal["type"] = "control_denied";
  refusal["code"] = viewOnly ? "view_only" : "scope_denied";
  if (const auto channel = control_) {
    try {
      sendControl(*channel, refusal);
    } catch (const std::exception&) {
      qCWarning(lcPublisher, "control_denied could not be sent: %s", errorTypeName(std::current_exception()).c_str());
    }
  }
}

void Publisher::plainMessage(const std::string& type, const Json& message) {
  if (type == "list_targets") {
    tasks_.start(listTargets());
  } else if (type == "switch_target") {
    auto request = readSwitchTarget(message);
    tasks_.start(switchTarget(std::move(request.id), std::move(request.kind)));
  } else if (type == "quality") {
    const auto request = readQualityRequest(message);
    tasks_.start(applyQuality(request.targetHeight, request.maxFps));
  } else if (type == "report_request") {
    diagEvent("report_requested");
  } else if (type == "clipboard_get" || type == "clipboard_set") {
    tasks_.start(handleClipboard(message));
  }
}

// ---- the envelope relay ----

Task<void> Publisher::relayQueued(std::int64_t generation, std::string sessionId,
                                  std::shared_ptr<VideoTransceiver> transceiver, std::string text) {
  std::exception_ptr failure;
  try {
    auto step = envelopeChain_.run([this, generation, transceiver, text = std::move(text)]() mutable {
      return relayEnvelope(generation, std::move(transceiver), std::move(text));
    });
    co_await std::move(step);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  --pendingEnvelopes_;
  if (failure) {
    qCInfo(lcPublisher, "an envelope relay step failed: %s in session %s: %s", errorTypeName(failure).c_str(),
           logText(sessionId).c_str(), failureText(failure).c_str());
    if (isCurrentGeneration(generation)) lost(peerEpoch_, "stats_error");
  }
}

Task<void> Publisher::relayEnvelope(std::int64_t generation, std::shared_ptr<VideoTransceiver> transceiver,
                                    std::string text) {
  if (!isCurrentGeneration(generation)) co_return;
  const auto channel = control_;
  if (!channel) throw StateError("control channel closed");
  const WireEnvelope envelope = WireEnvelope::decode(text);
  const std::optional<std::string> actionKind = actionKindOf(envelope.body());
  const Json* targetValue = json::find(envelope.body(), "target_id");
  const std::optional<std::string> targetId =
      targetValue != nullptr && targetValue->is_string() ? std::optional<std::string>(targetValue->get<std::string>())
                                                         : std::nullopt;
  const bool allowed =
      access_ && access_->permitsEnvelope(envelope.type(), bootstrapTargetId_, actionKind, setupComplete_, targetId);
  if (!allowed) {
    diagEvent("control_denied", data({{"type", envelope.type()},
                                      {"access", access_ ? Json(wireName(access_->mode())) : Json("none")}}));
    Json body = Json::object();
    body["code"] = "unauthorized";
    body["message"] = "view_only";
    const WireEnvelope refusal(envelope.requestId(), "error", std::move(body));
    channel->sendText(refusal.encode());
    co_return;
  }
  const bool releaseAll = actionKind == "release_all";
  if (envelope.type() == "input") {
    if (switching_ && !releaseAll) {
      denySwitchingInput(*channel, envelope);
      co_return;
    }
    if (!releaseAll) {
      lastInputAt_ = clock_->monotonic();
      mediaStill_ = false;
    }
  }
  const auto gate = gate_;
  if (!gate) throw StateError("native gate missing");
  auto asking = gate->request(envelope);
  const WireEnvelope reply = co_await std::move(asking);
  if (!isCurrentGeneration(generation)) co_return;

  if (reply.type() == "input_accepted") {
    if (switching_ && !releaseAll) {
      denySwitchingInput(*channel, envelope);
      co_return;
    }
    const Json* seq = json::find(envelope.body(), "seq");
    const Json* action = json::find(envelope.body(), "action");
    std::exception_ptr failure;
    try {
      auto injecting = env_.desktop->input(action != nullptr ? *action : Json::object());
      co_await std::move(injecting);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    Json answer = Json::object();
    answer["type"] = failure ? "input_failed" : "input_applied";
    answer["seq"] = seq != nullptr ? *seq : Json();
    if (failure) answer["code"] = inputFailureCode(failure);
    sendControl(*channel, answer);
    co_return;
  }

  channel->sendText(reply.encode());
  if (reply.type() != "stream_configured") co_return;
  setupComplete_ = true;
  cancelTimer(peerDeadline_);
  const auto sender = transceiver->sender();
  if (const auto stream = captureStream_) {
    if (stream->tracks().size() != 1) throw StateError("the capture stream does not hold exactly one track");
    const auto& track = stream->tracks().front();
    // The picture has the size the stream was configured to, whatever the capture takes.
    if (const auto size = configuredPictureSize(reply.body());
        size && (size->first != track->settings().width || size->second != track->settings().height)) {
      track->setPictureSize(size->first, size->second);
      sourceWidth_ = size->first;
      sourceHeight_ = size->second;
      resetQualityController();
    }
    auto replacing = sender->replaceTrack(track);
    co_await std::move(replacing);
    if (!isCurrentGeneration(generation)) co_return;
  }
  videoSender_ = sender;
  startFpsPolicy();
  update(kStatusSharing);
}

void Publisher::denySwitchingInput(DataChannel& channel, const WireEnvelope& envelope) {
  const Json* seq = json::find(envelope.body(), "seq");
  Json answer = Json::object();
  answer["type"] = "input_failed";
  answer["seq"] = seq != nullptr ? *seq : Json();
  answer["code"] = "target_switching";
  sendControl(channel, answer);
}

}  // namespace tarvo
