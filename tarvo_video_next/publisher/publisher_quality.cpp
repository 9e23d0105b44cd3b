// The publisher's clipboard answers, the watching side's quality preference and feedback, the 2 s statistics
// tick with its media sample, and applying the quality controller's decisions to the video sender.

#include <cmath>
#include <limits>
#include <utility>

#include "tarvo_video_next/publisher/desktop_channel.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/publisher/publisher_detail.hpp"
#include "tarvo_video_next/publisher/quality_controller.hpp"

namespace tarvo {

using namespace publisher_detail;

namespace {

constexpr auto kFeedbackSpacing = std::chrono::microseconds(1'500'000);
constexpr auto kFeedbackFresh = std::chrono::microseconds(8'000'000);
constexpr auto kIdleAfter = std::chrono::seconds(4);
constexpr auto kMediaStatusEvery = std::chrono::seconds(10);

// A number field (absent: `fallback`); TypeError for a value of another type.
double realField(const Json& map, const char* key, double fallback = 0) {
  const Json* v = json::find(map, key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_number()) throw TypeError(std::string(key) + " is not a number");
  return v->get<double>();
}

std::int64_t integerField(const Json& map, const char* key) {
  const Json* v = json::find(map, key);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_number()) throw TypeError(std::string(key) + " is not a number");
  return json::truncate(*v);
}

double ratio(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; }

int toInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool isTrueValue(const Json& map, const char* key) {
  const Json* v = json::find(map, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

// ---- clipboard ----

Task<void> Publisher::handleClipboard(Json message) {
  const auto channel = control_;
  if (!channel || channel->state() != DataChannelState::open) co_return;
  bool failed = false;
  try {
    if (json::text(message, "type") == "clipboard_get") {
      auto reading = env_.desktop->clipboardRead();
      const std::optional<std::string> text = co_await std::move(reading);
      Json answer = Json::object();
      answer["type"] = "clipboard_content";
      answer["text"] = text.value_or("");
      sendControl(*channel, answer);
    } else {
      const Json* text = json::find(message, "text");
      if (text != nullptr && !text->is_string()) throw TypeError("text is not a text");
      auto writing = env_.desktop->clipboardWrite(text != nullptr ? text->get<std::string>() : "");
      co_await std::move(writing);
      Json answer = Json::object();
      answer["type"] = "clipboard_ack";
      sendControl(*channel, answer);
    }
  } catch (const std::exception&) {
    failed = true;
    diagEvent("clipboard_failed", data({{"error", errorTypeName(std::current_exception())}}));
  }
  if (!failed) co_return;
  Json denied = Json::object();
  denied["type"] = "clipboard_denied";
  try {
    sendControl(*channel, denied);
  } catch (const std::exception&) {
    qCInfo(lcPublisher, "clipboard_denied could not be sent");
  }
}

// ---- the quality preference and feedback ----

Task<void> Publisher::applyQuality(std::optional<std::int64_t> targetHeight, std::optional<std::int64_t> maxFps) {
  if (targetHeight) {
    if (*targetHeight < 1) {
      targetHeight_.reset();
    } else {
      targetHeight_ = *targetHeight;
    }
  }
  if (maxFps && *maxFps >= 10 && *maxFps <= 60) maxFps_ = static_cast<int>(*maxFps);
  if (!quality_) co_return;
  const auto decision = quality_->setPreference(maxFps_, toInt(targetHeight_.value_or(sourceHeight_)));
  if (!decision) co_return;
  auto applying = applyQualityDecision(*decision);
  co_await std::move(applying);
}

void Publisher::recordQualityFeedback(const Json& message) {
  try {
    const std::int64_t seq = integerField(message, "seq");
    if (seq <= feedbackSeq_) return;
    const MonoTime now = clock_->monotonic();
    if (feedbackAt_ && now - *feedbackAt_ < kFeedbackSpacing) return;
    const double queue = realField(message, "queue_ms");
    const std::int64_t bitrate = integerField(message, "bitrate_bps");
    if (!std::isfinite(queue) || queue < 0 || queue > 5000) return;
    if (bitrate < 0 || bitrate > 100'000'000) return;
    // Taken in this order; a value of the wrong type ends it there.
    feedbackAt_ = now;
    feedbackSeq_ = seq;
    feedbackQueueMs_ = queue;
    feedbackDropRatio_ = ratio(realField(message, "drop_ratio"));
    feedbackLossRatio_ = ratio(realField(message, "loss_ratio"));
    feedbackBitrate_ = bitrate;
  } catch (const std::exception&) {
    qCInfo(lcPublisher, "quality feedback with a value of the wrong type");
  }
}

// ---- decisions ----

Task<void> Publisher::applyQualityDecision(QualityDecision decision) {
  const double scale = sourceHeight_ > 0 && decision.outputHeight > 0 && decision.outputHeight < sourceHeight_
                           ? static_cast<double>(sourceHeight_) / decision.outputHeight
                           : 1.0;
  if (const auto sender = videoSender_) {
    try {
      RtpSendParameters parameters = sender->getParameters();
      parameters.degradationPreference = "maintain-resolution";
      if (!parameters.encodings.empty()) {
        parameters.encodings.front().scaleResolutionDownBy = scale;
        parameters.encodings.front().maxFramerate = decision.maxFps;
        auto setting = sender->setParameters(std::move(parameters));
        co_await std::move(setting);
      }
    } catch (const std::exception&) {
      diagEvent("quality_apply_failed", data({{"error", errorTypeName(std::current_exception())}}));
    }
  }
  Json quality = decision.toJson();
  quality["source_height"] = sourceHeight_;
  quality["scale_down_by"] = scale;
  metrics_["quality"] = quality;
  diagEvent("quality_decision", quality);
  update(status_);
}

void Publisher::resetQualityController() {
  quality_ = sourceHeight_ < 1 ? nullptr
                               : std::make_shared<AdaptiveQualityController>(
                                     maxFps_, targetHeight_ ? std::optional<int>(toInt(*targetHeight_)) : std::nullopt,
                                     toInt(sourceHeight_));
  lastStatsAt_.reset();
  lastFramesEncoded_ = -1;
  lastBytesSent_ = -1;
  lastFramesDropped_ = -1;
  lastEncodeTime_ = -1;
  encodedDelta_ = 0;
  feedbackQueueMs_ = 0;
  feedbackDropRatio_ = 0;
  feedbackLossRatio_ = 0;
  feedbackBitrate_ = 0;
  feedbackAt_.reset();
  feedbackSeq_ = 0;
}

void Publisher::startFpsPolicy() {
  mediaStill_ = false;
  lastFramesEncoded_ = -1;
  lastBytesSent_ = -1;
  lastFramesDropped_ = -1;
  lastEncodeTime_ = -1;
  lastStatsAt_.reset();
  encodedDelta_ = 0;
  if (!quality_) {
    tasks_.start(applyQualityDecision(QualityDecision{0, maxFps_, "native_capture_dimensions_pending"}));
    return;
  }
  if (auto decision = quality_->setPreference(maxFps_, toInt(targetHeight_.value_or(sourceHeight_)))) {
    tasks_.start(applyQualityDecision(std::move(*decision)));
  }
}

// ---- the statistics tick ----

void Publisher::sendMediaStatus(double encodedFps) {
  const auto channel = control_;
  if (!channel || channel->state() != DataChannelState::open) return;
  lastMediaStatusAt_ = clock_->monotonic();
  Json status = Json::object();
  status["type"] = "media_status";
  status["state"] = mediaStill_ ? "still" : "active";
  status["encoded_delta"] = encodedDelta_;
  status["encoded_fps"] = encodedFps;
  status["at"] = clock_->localIsoNow();
  sendControl(*channel, status);
}

Task<void> Publisher::statsTick(std::int64_t generation, std::shared_ptr<bool> statsBusy) {
  if (*statsBusy || !isCurrentGeneration(generation)) co_return;
  *statsBusy = true;
  try {
    const auto peer = peer_;
    if (!peer) throw StateError("no peer connection");
    auto reading = peer->getStats();
    const std::vector<Json> reports = co_await std::move(reading);
    if (!isCurrentGeneration(generation)) throw StateError("the session ended");

    metrics_ = Json::object();
    const Json* outbound = nullptr;
    const Json* pair = nullptr;
    for (const auto& report : reports) {
      if (!report.is_object()) continue;
      const std::string type = json::textOrAbsent(report, "type").value_or("");
      const bool succeeded = json::textOrAbsent(report, "state").value_or("") == "succeeded";
      if (type == "outbound-rtp" || type == "codec" || (type == "candidate-pair" && succeeded)) {
        metrics_[json::textOrAbsent(report, "id").value_or("")] = report;
      }
      if (type == "outbound-rtp" && outbound == nullptr &&
          (json::textOrAbsent(report, "kind") == "video" || json::textOrAbsent(report, "mediaType") == "video")) {
        outbound = &report;
      }
      if (type == "candidate-pair" && pair == nullptr && succeeded &&
          (isTrueValue(report, "nominated") || isTrueValue(report, "selected"))) {
        pair = &report;
      }
    }
    const MonoTime now = clock_->monotonic();
    const double elapsed = lastStatsAt_ ? std::chrono::duration<double>(now - *lastStatsAt_).count() : 0.0;
    const Json none = Json::object();
    const Json& video = outbound != nullptr ? *outbound : none;
    const std::int64_t framesEncoded = integerField(video, "framesEncoded");
    const std::int64_t bytesSent = integerField(video, "bytesSent");
    const std::int64_t framesDropped = integerField(video, "framesDropped");
    const std::int64_t frameWidth = integerField(video, "frameWidth");
    const std::int64_t frameHeight = integerField(video, "frameHeight");
    const double totalEncodeTime = realField(video, "totalEncodeTime");

    const std::int64_t bytesDelta =
        lastBytesSent_ >= 0 && bytesSent - lastBytesSent_ >= 1 ? bytesSent - lastBytesSent_ : 0;
    const std::int64_t droppedDelta =
        lastFramesDropped_ >= 0 && framesDropped - lastFramesDropped_ >= 1 ? framesDropped - lastFramesDropped_ : 0;
    encodedDelta_ = lastFramesEncoded_ >= 0 && framesEncoded - lastFramesEncoded_ >= 1
                        ? framesEncoded - lastFramesEncoded_
                        : 0;
    const double encodeSpent = lastEncodeTime_ >= 0 ? std::max(0.0, totalEncodeTime - lastEncodeTime_) : 0.0;
    lastFramesEncoded_ = framesEncoded;
    lastBytesSent_ = bytesSent;
    lastFramesDropped_ = framesDropped;
    lastEncodeTime_ = totalEncodeTime;
    lastStatsAt_ = now;

    if (outbound != nullptr && elapsed >= 1.0) {
      const std::int64_t bitrate = std::llround(8.0 * static_cast<double>(bytesDelta) / elapsed);
      const double encodedFps = static_cast<double>(encodedDelta_) / elapsed;
      std::int64_t observedHeight = frameHeight;
      if (observedHeight < 1) observedHeight = quality_ && quality_->outputHeight() > 0 ? quality_->outputHeight() : sourceHeight_;
      const bool fresh = feedbackAt_ && now - *feedbackAt_ <= kFeedbackFresh;
      const double queueMs = json::find(video, "framesQueued") != nullptr
                                 ? realField(video, "framesQueued") / std::max(1.0, encodedFps) * 1000.0
                                 : (fresh ? feedbackQueueMs_ : 0.0);
      const double measuredDrop = static_cast<double>(droppedDelta) /
                                  std::max<double>(1.0, static_cast<double>(droppedDelta + encodedDelta_));
      const double dropRatio = fresh ? std::max(measuredDrop, feedbackDropRatio_) : measuredDrop;
      const double lossRatio = fresh ? feedbackLossRatio_ : 0.0;
      const double encodeLoad = encodeSpent / elapsed;
      const bool idle = now - lastInputAt_ >= kIdleAfter;

      if (quality_) {
        const QualityObservation observation{toInt(observedHeight), encodedFps, queueMs, dropRatio,
                                             lossRatio,             encodeLoad, idle};
        if (auto decision = quality_->observe(observation, now)) {
          tasks_.start(applyQualityDecision(std::move(*decision)));
        }
      }
      mediaStill_ = idle && encodedFps < 2;

      const double rtt = pair != nullptr ? realField(*pair, "currentRoundTripTime") * 1000.0 : 0.0;
      Json sample = Json::object();
      sample["source_width"] = sourceWidth_;
      sample["source_height"] = sourceHeight_;
      sample["output_width"] = frameWidth;
      sample["output_height"] = frameHeight;
      sample["encoded_fps"] = encodedFps;
      sample["measured_bitrate_bps"] = bitrate;
      sample["receiver_bitrate_bps"] = fresh ? Json(feedbackBitrate_) : Json();
      sample["queue_age_ms"] = queueMs;
      sample["dropped_frame_ratio"] = dropRatio;
      sample["packet_loss_ratio"] = lossRatio;
      sample["encode_load"] = encodeLoad;
      sample["rtt_ms"] = rtt;
      metrics_["media_sample"] = std::move(sample);
      if (mediaStill_ || !lastMediaStatusAt_ || now - *lastMediaStatusAt_ >= kMediaStatusEvery) {
        sendMediaStatus(encodedFps);
      }
    }
    metrics_["fps_policy"] = mediaStill_ ? "idle_measured" : "active";
    metrics_["encoded_delta"] = encodedDelta_;
    metrics_["switch_state"] = switchState_;
    update(status_);
  } catch (const std::exception&) {
    qCInfo(lcPublisher, "a statistics tick ended early: %s", errorTypeName(std::current_exception()).c_str());
  }
  *statsBusy = false;
}

}  // namespace tarvo
