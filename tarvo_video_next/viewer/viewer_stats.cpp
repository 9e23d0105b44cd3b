// The statistics tick: received rates, decoder figures, the codec check, the selected candidate, quality
// feedback, the statistics line and decode-stall detection.

#include "tarvo_video_next/viewer/viewer_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/rtc/video_renderer.hpp"
#include "tarvo_video_next/viewer/codec_check.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"

namespace tarvo {

namespace {

const Json* statsReportOfType(const std::vector<Json>& reports, const char* type, const char* key, const char* value) {
  for (const Json& r : reports) {
    if (r.is_object() && r.value("type", Json()) == type && r.value(key, Json()) == value) return &r;
  }
  return nullptr;
}

const Json* statsReportById(const std::vector<Json>& reports, const Json* id) {
  if (id == nullptr || id->is_null()) return nullptr;
  for (const Json& r : reports) {
    if (r.is_object() && r.contains("id") && r["id"] == *id) return &r;
  }
  return nullptr;
}

// A missing number counts as 0; reals are truncated.
std::int64_t statsInteger(const Json& report, const char* key) {
  const Json* v = json::find(report, key);
  if (v == nullptr) return 0;
  if (!v->is_number()) throw TypeError(std::string(key) + " is not a number");
  return json::truncate(*v);
}

double statsReal(const Json& report, const char* key) {
  const Json* v = json::find(report, key);
  if (v == nullptr) return 0;
  if (!v->is_number()) throw TypeError(std::string(key) + " is not a number");
  return v->get<double>();
}

std::int64_t counterDelta(std::int64_t now, std::int64_t before) {
  if (before < 0 || now < before) return 0;
  return now - before;
}

// A report value as the report writes it; `fallback` when absent.
std::string statsAsWritten(const Json& report, const char* key, const std::string& fallback) {
  const Json* v = json::find(report, key);
  if (v == nullptr) return fallback;
  return v->is_string() ? v->get<std::string>() : v->dump();
}

}  // namespace

std::optional<ViewerStatsReading> readViewerStats(const std::vector<Json>& reports, MonoTime now) {
  ViewerStatsReading reading;
  reading.inbound = statsReportOfType(reports, "inbound-rtp", "kind", "video");
  if (reading.inbound == nullptr) reading.inbound = statsReportOfType(reports, "inbound-rtp", "mediaType", "video");
  if (reading.inbound == nullptr) return std::nullopt;
  const Json& in = *reading.inbound;
  ViewerStatsCounters& c = reading.counters;
  c.at = now;
  c.framesReceived = statsInteger(in, "framesReceived");
  c.framesDropped = statsInteger(in, "framesDropped");
  c.bytesReceived = statsInteger(in, "bytesReceived");
  c.packetsReceived = statsInteger(in, "packetsReceived");
  c.packetsLost = statsInteger(in, "packetsLost");
  c.jitterBufferEmittedCount = statsInteger(in, "jitterBufferEmittedCount");
  c.jitterBufferDelay = statsReal(in, "jitterBufferDelay");
  reading.framesDecoded = statsInteger(in, "framesDecoded");
  reading.frameWidth = statsInteger(in, "frameWidth");
  if (json::find(in, "frameHeight") != nullptr) reading.frameHeight = statsInteger(in, "frameHeight");

  const Json* codecReport = statsReportById(reports, json::find(in, "codecId"));
  const Json* mime = codecReport ? json::find(*codecReport, "mimeType") : nullptr;
  reading.codec = mime != nullptr && mime->is_string() ? mime->get<std::string>() : std::string();

  const Json* pair = nullptr;
  for (const Json& r : reports) {
    if (r.is_object() && r.value("type", Json()) == "candidate-pair" && r.value("state", Json()) == "succeeded" &&
        (r.value("nominated", Json()) == true || r.value("selected", Json()) == true)) {
      pair = &r;
      break;
    }
  }
  reading.selectedPair = pair != nullptr;
  const Json* local = pair ? statsReportById(reports, json::find(*pair, "localCandidateId")) : nullptr;
  const Json* typeValue = local ? json::find(*local, "candidateType") : nullptr;
  reading.candidateType = typeValue != nullptr && typeValue->is_string() ? typeValue->get<std::string>() : "";
  reading.roundTripSeconds = pair ? statsReal(*pair, "currentRoundTripTime") : 0.0;
  return reading;
}

ViewerStatsRates viewerStatsRates(const ViewerStatsCounters& previous, const ViewerStatsCounters& current) {
  ViewerStatsRates r;
  if (previous.at && current.at) {
    r.seconds = std::chrono::duration_cast<std::chrono::microseconds>(*current.at - *previous.at).count() / 1e6;
  }
  const auto dFrames = counterDelta(current.framesReceived, previous.framesReceived);
  const auto dDropped = counterDelta(current.framesDropped, previous.framesDropped);
  const auto dBytes = counterDelta(current.bytesReceived, previous.bytesReceived);
  const auto dLost = counterDelta(current.packetsLost, previous.packetsLost);
  r.packetsDelta = counterDelta(current.packetsReceived, previous.packetsReceived);
  r.emittedDelta = counterDelta(current.jitterBufferEmittedCount, previous.jitterBufferEmittedCount);
  const double dDelay = previous.jitterBufferDelay < 0 || current.jitterBufferDelay < previous.jitterBufferDelay
                            ? 0.0
                            : current.jitterBufferDelay - previous.jitterBufferDelay;
  r.fps = r.seconds >= 1 ? static_cast<double>(dFrames) / r.seconds : 0.0;
  r.bitrate = r.seconds >= 1 ? std::llround(static_cast<double>(dBytes) * 8 / r.seconds) : 0;
  r.queueMs = r.emittedDelta >= 1 ? dDelay / static_cast<double>(r.emittedDelta) * 1000 : 0.0;
  r.lossRatio = static_cast<double>(dLost) / static_cast<double>(std::max<std::int64_t>(r.packetsDelta + dLost, 1));
  r.dropRatio = static_cast<double>(dDropped) / static_cast<double>(std::max<std::int64_t>(dFrames + dDropped, 1));
  return r;
}

std::string viewerStatsLine(const Json& in, const ViewerStatsRates& rates, const ViewerStatsLineInput& input) {
  char fpsText[32];
  std::snprintf(fpsText, sizeof fpsText, "%.1f", rates.fps);
  std::string line = input.codec.empty() ? "等待解码统计" : input.codec;
  line += " · " + statsAsWritten(in, "frameWidth", std::to_string(input.rendererWidth)) + "×" +
          statsAsWritten(in, "frameHeight", std::to_string(input.rendererHeight));
  line += " · " + (rates.fps > 0 ? std::string(fpsText) : std::string("—")) + " fps · ";
  line += std::to_string(std::llround(static_cast<double>(rates.bitrate) / 1000)) + " kbps · 队列 " +
          std::to_string(std::llround(rates.queueMs)) + " ms";
  if (input.mediaStill) line += " · 画面静止";
  line += " · " + input.candidateType + " · 输入确认 " + std::to_string(input.inputAcks);
  line += " · 收" + statsAsWritten(in, "framesReceived", "—") + "/解" + std::to_string(input.framesDecoded) + "/丢" +
          statsAsWritten(in, "framesDropped", "0");
  return line;
}

Json viewerQualityFeedback(std::int64_t seq, std::int64_t bitrate, std::int64_t height, std::int64_t width, double drop,
                           double fps, double loss, double queue, double rtt) {
  return Json{{"type", "quality_feedback"},
              {"seq", seq},
              {"width", width},
              {"height", height},
              {"fps", std::clamp(fps, 0.0, 120.0)},
              {"bitrate_bps", std::clamp<std::int64_t>(bitrate, 0, 100000000)},
              {"queue_ms", std::clamp(queue, 0.0, 5000.0)},
              {"drop_ratio", std::clamp(drop, 0.0, 1.0)},
              {"loss_ratio", std::clamp(loss, 0.0, 1.0)},
              {"rtt_ms", std::clamp(rtt, 0.0, 10000.0)}};
}

void Viewer::startStats(std::uint64_t run, std::shared_ptr<PeerConnection> peer) {
  cancelTimer(statsTimer_);
  auto busy = std::make_shared<bool>(false);
  statsTimer_ = timers_.periodic(deps_.statsInterval, [this, run, peer, busy] {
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
    const MonoTime now = clock_.monotonic();
    const auto reading = readViewerStats(reports, now);
    if (!reading) co_return;
    const Json& in = *reading->inbound;
    const ViewerStatsRates rates = viewerStatsRates(lastSample_, reading->counters);
    lastSample_ = reading->counters;

    framesDecoded_ = reading->framesDecoded;
    const std::int64_t w = reading->frameWidth;
    if (reading->frameHeight) frameHeight_ = *reading->frameHeight;
    const bool widthChanged = w > 0 && w != frameWidth_;
    if (w > 0) frameWidth_ = w;
    if (awaitingSwitchFrame_ && (widthChanged || framesDecoded_ > decodedAtSwitch_)) checkSwitchFrame();
    if (run != run_) co_return;

    codec_ = reading->codec;
    if (!codec_.empty() && !codecCheckOk(codec_)) {
      Json data{{"codec", codec_}};
      recordEvent("codec_unsupported", data);
      terminalLater("视频协商失败：远端未提供 H.264（" + codec_ + "）");
    }

    if (reading->candidateType != candidateType_) {
      candidateType_ = reading->candidateType;
      const Json* fpsValue = json::find(in, "framesPerSecond");
      Json data{{"candidate", candidateType_}, {"fps", fpsValue ? *fpsValue : Json()}, {"decoded", framesDecoded_}};
      recordEvent("selected_candidate", data);
    }

    const double rtt = reading->roundTripSeconds * 1000;
    const bool timed = rates.seconds >= 1;
    fps_ = timed ? std::optional<double>(rates.fps) : std::nullopt;
    bitrateBps_ = timed ? std::optional<double>(static_cast<double>(rates.bitrate)) : std::nullopt;
    rttMs_ = reading->selectedPair ? std::optional<double>(rtt) : std::nullopt;
    queueMs_ = rates.emittedDelta >= 1 ? std::optional<double>(rates.queueMs) : std::nullopt;
    lossRatio_ = rates.packetsDelta >= 1 ? std::optional<double>(rates.lossRatio) : std::nullopt;
    framesDropped_ = reading->counters.framesDropped;

    const std::int64_t width = w >= 1 ? w : (renderer_ ? renderer_->videoWidth() : 0);
    try {
      sendQualityFeedback(rates.bitrate, frameHeight_, width, rates.dropRatio, rates.fps, rates.lossRatio,
                          rates.queueMs, rtt);
    } catch (const std::exception&) {
      // A channel that stops taking messages reports its closing through its state.
    }

    ViewerStatsLineInput line;
    line.codec = codec_;
    line.rendererWidth = renderer_ ? renderer_->videoWidth() : 0;
    line.rendererHeight = renderer_ ? renderer_->videoHeight() : 0;
    line.mediaStill = mediaState_ == "still";
    line.candidateType = candidateType_;
    line.inputAcks = inputAcks_;
    line.framesDecoded = framesDecoded_;
    statsLine_ = viewerStatsLine(in, rates, line);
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
  sendPlain(viewerQualityFeedback(feedbackSeq_, bitrate, height, width, drop, fps, loss, queue, rtt));
}

}  // namespace tarvo
