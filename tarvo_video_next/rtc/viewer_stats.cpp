// The statistics tick: received rates, decoder figures, the codec check, the selected candidate, quality
// feedback, the statistics line and decode-stall detection.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tarvo_video_next/rtc/codec_check.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/rtc/video_renderer.hpp"
#include "tarvo_video_next/rtc/viewer.hpp"

namespace tarvo {

namespace {

const Json* reportOfType(const std::vector<Json>& reports, const char* type, const char* key, const char* value) {
  for (const Json& r : reports) {
    if (r.is_object() && r.value("type", Json()) == type && r.value(key, Json()) == value) return &r;
  }
  return nullptr;
}

const Json* reportById(const std::vector<Json>& reports, const Json* id) {
  if (id == nullptr || id->is_null()) return nullptr;
  for (const Json& r : reports) {
    if (r.is_object() && r.contains("id") && r["id"] == *id) return &r;
  }
  return nullptr;
}

// A missing number counts as 0; reals are truncated.
std::int64_t integerOf(const Json& report, const char* key) {
  const Json* v = json::find(report, key);
  if (v == nullptr) return 0;
  if (!v->is_number()) throw TypeError(std::string(key) + " is not a number");
  return json::truncate(*v);
}

double realOf(const Json& report, const char* key) {
  const Json* v = json::find(report, key);
  if (v == nullptr) return 0;
  if (!v->is_number()) throw TypeError(std::string(key) + " is not a number");
  return v->get<double>();
}

std::int64_t delta(std::int64_t now, std::int64_t before) {
  if (before < 0 || now < before) return 0;
  return now - before;
}

// A report value as the report writes it; `fallback` when absent.
std::string asWritten(const Json& report, const char* key, const std::string& fallback) {
  const Json* v = json::find(report, key);
  if (v == nullptr) return fallback;
  return v->is_string() ? v->get<std::string>() : v->dump();
}

}  // namespace

void Viewer::startStats(std::uint64_t run, std::shared_ptr<PeerConnection> peer) {
  cancelTimer(statsTimer_);
  auto busy = std::make_shared<bool>(false);
  statsTimer_ = timers_.periodic(kViewerStatsInterval, [this, run, peer, busy] {
    if (*busy || run != run_) return;
    tasks_.start(statsTick(run, peer, busy));
  });
}

Task<void> Viewer::statsTick(std::uint64_t run, std::shared_ptr<PeerConnection> peer, std::shared_ptr<bool> busy) {
  *busy = true;
  struct Clear {
    std::shared_ptr<bool> flag;
    ~Clear() { *flag = false; }
  } clear{busy};
  std::vector<Json> reports;
  try {
    auto reading = peer->getStats();
    reports = co_await std::move(reading);
  } catch (...) {
    co_return;
  }
  // The attempt may have ended while the statistics were read: a stale tick changes nothing.
  if (run != run_) co_return;
  try {
    const Json* inbound = reportOfType(reports, "inbound-rtp", "kind", "video");
    if (inbound == nullptr) inbound = reportOfType(reports, "inbound-rtp", "mediaType", "video");
    if (inbound == nullptr) co_return;
    const Json& in = *inbound;
    const MonoTime now = clock_.monotonic();
    const double seconds =
        lastSample_.at ? std::chrono::duration_cast<std::chrono::microseconds>(now - *lastSample_.at).count() / 1e6
                       : 0.0;
    StatsSample current;
    current.at = now;
    current.framesReceived = integerOf(in, "framesReceived");
    current.framesDropped = integerOf(in, "framesDropped");
    current.bytesReceived = integerOf(in, "bytesReceived");
    current.packetsReceived = integerOf(in, "packetsReceived");
    current.packetsLost = integerOf(in, "packetsLost");
    current.jitterBufferEmittedCount = integerOf(in, "jitterBufferEmittedCount");
    current.jitterBufferDelay = realOf(in, "jitterBufferDelay");
    const auto dFrames = delta(current.framesReceived, lastSample_.framesReceived);
    const auto dDropped = delta(current.framesDropped, lastSample_.framesDropped);
    const auto dBytes = delta(current.bytesReceived, lastSample_.bytesReceived);
    const auto dPackets = delta(current.packetsReceived, lastSample_.packetsReceived);
    const auto dLost = delta(current.packetsLost, lastSample_.packetsLost);
    const auto dEmitted = delta(current.jitterBufferEmittedCount, lastSample_.jitterBufferEmittedCount);
    const double dDelay = lastSample_.jitterBufferDelay < 0 || current.jitterBufferDelay < lastSample_.jitterBufferDelay
                              ? 0.0
                              : current.jitterBufferDelay - lastSample_.jitterBufferDelay;
    const double f = seconds >= 1 ? static_cast<double>(dFrames) / seconds : 0.0;
    const std::int64_t b = seconds >= 1 ? std::llround(static_cast<double>(dBytes) * 8 / seconds) : 0;
    const double q = dEmitted >= 1 ? dDelay / static_cast<double>(dEmitted) * 1000 : 0.0;
    const double l = static_cast<double>(dLost) / static_cast<double>(std::max<std::int64_t>(dPackets + dLost, 1));
    const double d = static_cast<double>(dDropped) / static_cast<double>(std::max<std::int64_t>(dFrames + dDropped, 1));
    lastSample_ = current;

    framesDecoded_ = integerOf(in, "framesDecoded");
    const std::int64_t w = integerOf(in, "frameWidth");
    if (json::find(in, "frameHeight") != nullptr) frameHeight_ = integerOf(in, "frameHeight");
    const bool widthChanged = w > 0 && w != frameWidth_;
    if (w > 0) frameWidth_ = w;
    if (awaitingSwitchFrame_ && (widthChanged || framesDecoded_ > decodedAtSwitch_)) checkSwitchFrame();
    if (run != run_) co_return;

    const Json* codecReport = reportById(reports, json::find(in, "codecId"));
    const Json* mime = codecReport ? json::find(*codecReport, "mimeType") : nullptr;
    codec_ = mime != nullptr && mime->is_string() ? mime->get<std::string>() : std::string();
    if (!codec_.empty() && !codecCheckOk(codec_)) {
      Json data{{"codec", codec_}};
      recordEvent("codec_unsupported", data);
      terminalLater("视频协商失败：远端未提供 H.264（" + codec_ + "）");
    }

    const Json* pair = nullptr;
    for (const Json& r : reports) {
      if (r.is_object() && r.value("type", Json()) == "candidate-pair" && r.value("state", Json()) == "succeeded" &&
          (r.value("nominated", Json()) == true || r.value("selected", Json()) == true)) {
        pair = &r;
        break;
      }
    }
    const Json* local = pair ? reportById(reports, json::find(*pair, "localCandidateId")) : nullptr;
    const Json* typeValue = local ? json::find(*local, "candidateType") : nullptr;
    const std::string candidate = typeValue != nullptr && typeValue->is_string() ? typeValue->get<std::string>() : "";
    if (candidate != candidateType_) {
      candidateType_ = candidate;
      const Json* fpsValue = json::find(in, "framesPerSecond");
      Json data{{"candidate", candidate}, {"fps", fpsValue ? *fpsValue : Json()}, {"decoded", framesDecoded_}};
      recordEvent("selected_candidate", data);
    }

    const double rtt = pair ? realOf(*pair, "currentRoundTripTime") * 1000 : 0.0;
    fps_ = seconds >= 1 ? std::optional<double>(f) : std::nullopt;
    bitrateBps_ = seconds >= 1 ? std::optional<double>(static_cast<double>(b)) : std::nullopt;
    rttMs_ = pair ? std::optional<double>(rtt) : std::nullopt;
    queueMs_ = dEmitted >= 1 ? std::optional<double>(q) : std::nullopt;
    lossRatio_ = dPackets >= 1 ? std::optional<double>(l) : std::nullopt;
    framesDropped_ = current.framesDropped;

    const std::int64_t width = w >= 1 ? w : (renderer_ ? renderer_->videoWidth() : 0);
    try {
      sendQualityFeedback(b, frameHeight_, width, d, f, l, q, rtt);
    } catch (const std::exception&) {
      // A channel that stops taking messages reports its closing through its state.
    }

    char fpsText[32];
    std::snprintf(fpsText, sizeof fpsText, "%.1f", f);
    const std::string rendererWidth = std::to_string(renderer_ ? renderer_->videoWidth() : 0);
    const std::string rendererHeight = std::to_string(renderer_ ? renderer_->videoHeight() : 0);
    std::string line = codec_.empty() ? "等待解码统计" : codec_;
    line += " · " + asWritten(in, "frameWidth", rendererWidth) + "×" + asWritten(in, "frameHeight", rendererHeight);
    line += " · " + (f > 0 ? std::string(fpsText) : std::string("—")) + " fps · ";
    line += std::to_string(std::llround(static_cast<double>(b) / 1000)) + " kbps · 队列 " +
            std::to_string(std::llround(q)) + " ms";
    if (mediaState_ == "still") line += " · 画面静止";
    line += " · " + candidateType_ + " · 输入确认 " + std::to_string(inputAcks_);
    line += " · 收" + asWritten(in, "framesReceived", "—") + "/解" + std::to_string(framesDecoded_) + "/丢" +
            asWritten(in, "framesDropped", "0");
    statsLine_ = line;
    ++statsTicks_;

    if (mediaState_ != "active" || framesDecoded_ != decodedAtLastTick_ || !connected_) {
      stallTicks_ = 0;
    } else if (++stallTicks_ >= 6) {
      stallTicks_ = 0;
      if (!lastStallAt_ || now - *lastStallAt_ >= Duration{10000}) {
        lastStallAt_ = now;
        Json data{{"decoded", framesDecoded_}, {"candidate", candidateType_}};
        recordEvent("decode_stall_detected", data);
        requestIceRestart(false);
      }
    }
    decodedAtLastTick_ = framesDecoded_;

    if (statsTicks_ % 5 == 0) {
      auto field = [&in](const char* key) {
        const Json* v = json::find(in, key);
        return v ? *v : Json();
      };
      Json data{{"fps", field("framesPerSecond")}, {"decoded", framesDecoded_}, {"received", field("framesReceived")},
                {"dropped", field("framesDropped")}, {"lost", field("packetsLost")}, {"width", w},
                {"candidate", candidateType_},       {"media_state", mediaState_}};
      recordEvent("stats_snapshot", data);
    }
    notify();
  } catch (...) {
    // A report of an unexpected form ends the tick; the next one tries again.
  }
}

void Viewer::sendQualityFeedback(std::int64_t bitrate, std::int64_t height, std::int64_t width, double drop,
                                 double fps, double loss, double queue, double rtt) {
  if (requestedMode_ != SessionAccessMode::control || !control_ || control_->state() != DataChannelState::open) return;
  if (width <= 0 || height <= 0) return;
  feedbackSeq_ += 1;
  Json message{{"type", "quality_feedback"},
               {"seq", feedbackSeq_},
               {"width", width},
               {"height", height},
               {"fps", std::clamp(fps, 0.0, 120.0)},
               {"bitrate_bps", std::clamp<std::int64_t>(bitrate, 0, 100000000)},
               {"queue_ms", std::clamp(queue, 0.0, 5000.0)},
               {"drop_ratio", std::clamp(drop, 0.0, 1.0)},
               {"loss_ratio", std::clamp(loss, 0.0, 1.0)},
               {"rtt_ms", std::clamp(rtt, 0.0, 10000.0)}};
  sendPlain(message);
}

}  // namespace tarvo
