#include "tarvo_video_next/publisher/quality_controller.hpp"

#include <algorithm>

namespace tarvo {

Json QualityDecision::toJson() const {
  Json out = Json::object();
  out["output_height"] = outputHeight;
  out["max_fps"] = maxFps;
  out["reason"] = reason;
  return out;
}

AdaptiveQualityController::AdaptiveQualityController(int preferredFps, std::optional<int> targetHeight,
                                                     int sourceHeight)
    : sourceHeight_(sourceHeight),
      preferredHeight_(normalizeHeight(targetHeight)),
      preferredFps_(normalizeFps(preferredFps)),
      outputHeight_(preferredHeight_),
      maxFps_(preferredFps_) {}

int AdaptiveQualityController::normalizeFps(int fps) { return std::clamp(fps, 10, 60); }

int AdaptiveQualityController::normalizeHeight(std::optional<int> height) const {
  if (sourceHeight_ < 1) return 0;
  if (!height || *height < 1) return sourceHeight_;
  return std::clamp(*height, std::min(sourceHeight_, 360), sourceHeight_);
}

std::vector<int> AdaptiveQualityController::heightLevels() const {
  const int bottom = std::min(sourceHeight_, 360);
  const int top = std::clamp(preferredHeight_, bottom, std::max(bottom, sourceHeight_));
  std::vector<int> levels{top};
  for (const int h : {1080, 900, 720, 540, 360}) {
    if (h < top) levels.push_back(h);
  }
  if (levels.back() != bottom) levels.push_back(bottom);
  return levels;
}

int AdaptiveQualityController::lowerHeight(int h) const {
  const auto levels = heightLevels();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == h && i + 1 < levels.size()) return levels[i + 1];
    if (levels[i] < h) return levels[i];
  }
  return h;
}

int AdaptiveQualityController::raiseHeight(int h) const {
  const auto levels = heightLevels();
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (*it > h) return *it;
  }
  return h;
}

int AdaptiveQualityController::lowerFps(int f) { return std::clamp(f - 5, std::min(10, f), f); }

int AdaptiveQualityController::raiseFps(int f) const { return std::clamp(f + 5, f, std::max(f, preferredFps_)); }

std::optional<QualityDecision> AdaptiveQualityController::decision(const char* reason) {
  QualityDecision d{outputHeight_, maxFps_, reason};
  if (lastDecision_ && lastDecision_->outputHeight == d.outputHeight && lastDecision_->maxFps == d.maxFps) {
    return std::nullopt;
  }
  lastDecision_ = d;
  return d;
}

std::optional<QualityDecision> AdaptiveQualityController::setPreference(int fps, std::optional<int> height) {
  preferredHeight_ = normalizeHeight(height);
  outputHeight_ = preferredHeight_;
  preferredFps_ = normalizeFps(fps);
  maxFps_ = preferredFps_;
  pressureTicks_ = 0;
  headroomTicks_ = 0;
  return decision("user_preference");
}

std::optional<QualityDecision> AdaptiveQualityController::observe(const QualityObservation& o, TimePoint now) {
  if (sourceHeight_ <= 0 || o.outputHeight <= 0) return std::nullopt;
  // Comparisons with NaN are false: a value that is not a number is neither pressure nor headroom.
  const bool pressure = o.queueMs >= 250 || o.dropRatio >= 0.06 || o.lossRatio >= 0.04 || o.encodeLoad >= 0.9;
  const bool fast = o.queueMs >= 600 || o.dropRatio >= 0.15 || o.lossRatio >= 0.08 || o.encodeLoad >= 1.15;
  const bool headroom = !pressure && !(o.encodedFps < 1) && o.queueMs < 90 && o.dropRatio < 0.02 &&
                        o.lossRatio < 0.01 && o.encodeLoad < 0.7;
  if (pressure) {
    ++pressureTicks_;
    headroomTicks_ = 0;
  } else if (headroom) {
    ++headroomTicks_;
    pressureTicks_ = 0;
  } else {
    pressureTicks_ = 0;
    headroomTicks_ = 0;
  }
  const bool cooled = !lastChangeAt_ || now - *lastChangeAt_ >= kCoolDown;
  if (cooled && (fast || pressureTicks_ >= 2)) {
    const int height = lowerHeight(outputHeight_);
    const int fps = lowerFps(maxFps_);
    if (height != outputHeight_ || fps != maxFps_) {
      outputHeight_ = height;
      maxFps_ = fps;
      pressureTicks_ = 0;
      lastChangeAt_ = now;
      return decision(fast ? "measured_pressure_fast" : "measured_pressure");
    }
  }
  if (cooled && headroomTicks_ >= 8) {
    const int height = raiseHeight(outputHeight_);
    const int fps = raiseFps(maxFps_);
    if (height != outputHeight_ || fps != maxFps_) {
      outputHeight_ = height;
      maxFps_ = fps;
      headroomTicks_ = 0;
      lastChangeAt_ = now;
      return decision("sustained_headroom");
    }
  }
  if (cooled && o.idle && o.encodedFps < 2 && maxFps_ > 10) {
    maxFps_ = std::clamp(maxFps_ - 5, 10, maxFps_);
    lastChangeAt_ = now;
    pressureTicks_ = 0;
    headroomTicks_ = 0;
    return decision("measured_idle_output");
  }
  return std::nullopt;
}

}  // namespace tarvo
