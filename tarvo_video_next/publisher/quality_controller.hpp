#pragma once

// The sharing side's output height and frame-rate ladder. Fed one statistics sample at a time with the
// caller's clock, it steps one rung down under pressure (send queue, dropped frames, loss, encoder load), one
// rung up after sustained headroom, lowers the frame rate of an idle picture, and changes at most once every
// 6 s. Pure: no timers, no I/O.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

struct QualityDecision {
  int outputHeight = 0;  // 0: no scaling
  int maxFps = 0;
  std::string reason;

  // {"output_height","max_fps","reason"}
  Json toJson() const;
  bool operator==(const QualityDecision&) const = default;
};

// One statistics sample.
struct QualityObservation {
  int outputHeight = 0;
  double encodedFps = 0;
  double queueMs = 0;
  double dropRatio = 0;
  double lossRatio = 0;
  double encodeLoad = 0;
  bool idle = false;
};

class AdaptiveQualityController {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::microseconds kCoolDown{6'000'000};

  // A target height of none or below 1 means the source height.
  AdaptiveQualityController(int preferredFps, std::optional<int> targetHeight, int sourceHeight);

  // A new decision, or none when nothing changes.
  std::optional<QualityDecision> observe(const QualityObservation& o, TimePoint now);
  // Back to the preference at once (the cool-down is not restarted); "user_preference", or none when the
  // last decision already says so.
  std::optional<QualityDecision> setPreference(int fps, std::optional<int> height);

  int sourceHeight() const { return sourceHeight_; }
  int preferredHeight() const { return preferredHeight_; }
  int preferredFps() const { return preferredFps_; }
  int outputHeight() const { return outputHeight_; }
  int maxFps() const { return maxFps_; }
  int pressureTicks() const { return pressureTicks_; }
  int headroomTicks() const { return headroomTicks_; }
  // From the top, the heights the output may take.
  std::vector<int> heightLevels() const;

 private:
  static int normalizeFps(int fps);
  int normalizeHeight(std::optional<int> height) const;
  int lowerHeight(int h) const;
  int raiseHeight(int h) const;
  static int lowerFps(int f);
  int raiseFps(int f) const;
  std::optional<QualityDecision> decision(const char* reason);

  int sourceHeight_;
  int preferredHeight_;
  int preferredFps_;
  int outputHeight_;
  int maxFps_;
  int pressureTicks_ = 0;
  int headroomTicks_ = 0;
  std::optional<TimePoint> lastChangeAt_;
  std::optional<QualityDecision> lastDecision_;
};

}  // namespace tarvo
