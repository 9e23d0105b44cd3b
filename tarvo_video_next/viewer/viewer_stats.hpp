#pragma once

// The steps of the viewer's statistics tick that depend on nothing but the reports: reading the standard
// reports, the rates between two samples, the statistics line and the "quality_feedback" message. The
// viewer (viewer_stats.cpp) runs them in its tick; the benchmark runs them on a live peer's reports.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

// The counters of one sample; −1 where unknown. No time: the first sample of an attempt.
struct ViewerStatsCounters {
  std::optional<MonoTime> at;
  std::int64_t framesReceived = -1, framesDropped = -1, bytesReceived = -1, packetsReceived = -1, packetsLost = -1,
               jitterBufferEmittedCount = -1;
  double jitterBufferDelay = -1;
};

// One tick's reports, read. The report pointers point into the reports read.
struct ViewerStatsReading {
  const Json* inbound = nullptr;
  ViewerStatsCounters counters;
  std::int64_t framesDecoded = 0;
  std::int64_t frameWidth = 0;
  std::optional<std::int64_t> frameHeight;  // when the report has the key
  std::string codec;                        // the codec's "mimeType", or ""
  bool selectedPair = false;
  double roundTripSeconds = 0;  // "currentRoundTripTime" of the selected pair (0 without the key)
  std::string candidateType;    // of the selected pair's local candidate, or ""
};

// Nothing without an inbound video report; TypeError when a key read has a value of another type.
std::optional<ViewerStatsReading> readViewerStats(const std::vector<Json>& reports, MonoTime now);

struct ViewerStatsRates {
  double seconds = 0;         // since the previous sample; 0 without one
  double fps = 0;             // F
  std::int64_t bitrate = 0;   // B
  double queueMs = 0;         // Q
  double lossRatio = 0;       // L
  double dropRatio = 0;       // D
  std::int64_t emittedDelta = 0;
  std::int64_t packetsDelta = 0;
};

ViewerStatsRates viewerStatsRates(const ViewerStatsCounters& previous, const ViewerStatsCounters& current);

struct ViewerStatsLineInput {
  std::string codec;
  int rendererWidth = 0;
  int rendererHeight = 0;
  bool mediaStill = false;
  std::string candidateType;
  std::int64_t inputAcks = 0;
  std::int64_t framesDecoded = 0;
};

// "video/H264 · 1920×1080 · 29.5 fps · 3520 kbps · 队列 41 ms · host · 输入确认 12 · 收900/解898/丢2"
std::string viewerStatsLine(const Json& inbound, const ViewerStatsRates& rates, const ViewerStatsLineInput& input);

// "quality_feedback" with `seq`, the values clamped to the ranges the sharing side accepts.
Json viewerQualityFeedback(std::int64_t seq, std::int64_t bitrate, std::int64_t height, std::int64_t width, double drop,
                           double fps, double loss, double queue, double rtt);

}  // namespace tarvo
