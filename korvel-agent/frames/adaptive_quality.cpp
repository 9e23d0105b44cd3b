#include "korvel-agent/frames/adaptive_quality.hpp"

#include <algorithm>

#include "korvel-agent/base/logging.hpp"

namespace korvel::core {

namespace {

const std::shared_ptr<spdlog::logger>& adaptive_quality_log() {
  static const auto logger_ = logger("core::capture");
  return logger_;
}

std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One rung down the ladder 85, 65, 55, 40.
std::uint32_t step_down(std::uint32_t q) {
  if (q > 85) return 85;
  if (q > 65) return 65;
  if (q > 55) return 55;
  return 40;
}

// One rung up, within the ceiling.
std::uint32_t step_up(std::uint32_t q, std::uint32_t ceiling) {
  for (std::uint32_t rung : {40u, 55u, 65u, 85u}) {
    if (ceiling >= rung && q < rung) return rung;
  }
  return ceiling;
}

}  // namespace

AdaptiveQuality::AdaptiveQuality(std::uint32_t starting_quality, TimePoint now, RelaySignals signals,
                                 ActiveQualityWriter write_active)
    : signals_(std::move(signals)),
      write_active_(std::move(write_active)),
      calm_since_(now),
      last_step_at_(now - std::chrono::seconds(2)),
      last_backpressure_(signals_.backpressure()),
      quality_(starting_quality) {}

std::uint32_t AdaptiveQuality::effective_fps(std::uint32_t fps) const {
  return std::max<std::uint32_t>(fps / std::max<std::uint32_t>(fps_divisor_, 1), 2);
}

std::uint32_t AdaptiveQuality::tick(std::uint32_t ceiling, bool p2p_active, bool delivery_wait, bool fast_delivery,
                                    TimePoint now) {
  if (quality_ > ceiling) {
    quality_ = ceiling;
    write_active_(quality_);
  }

  const std::uint64_t counter = signals_.backpressure();
  const std::optional<std::string> url = signals_.active_relay_url();
  const std::optional<std::uint64_t> rtt = url ? signals_.leg_rtt_ms(*url) : std::nullopt;

  bool spike = false;
  if (p2p_active || !url) {
    relay_url_.reset();
  } else if (!rtt || *rtt == 0) {
    // no measurement: keep tracking
  } else if (relay_url_ != url) {
    relay_url_ = url;
    min_rtt_ms_ = *rtt;
  } else {
    min_rtt_ms_ = std::min(min_rtt_ms_, *rtt);
    spike = *rtt - min_rtt_ms_ >= std::max<std::uint64_t>(min_rtt_ms_ / 2, 150);
  }

  const bool backpressure = counter != last_backpressure_;
  if (backpressure || spike || delivery_wait) {
    last_backpressure_ = counter;
    calm_since_ = now;
    if (whole_seconds(now - last_step_at_) < 2) return quality_;
    last_step_at_ = now;
    if (quality_ > 40) {
      quality_ = step_down(quality_);
      write_active_(quality_);
      adaptive_quality_log()->warn("Media congestion (relay_backpressure={} relay_rtt_spike={} delivery_wait={}): jpeg quality -> {}",
                  counter, spike, delivery_wait, quality_);
    } else if (fps_divisor_ < 4) {
      fps_divisor_ *= 2;
      adaptive_quality_log()->warn("Relay congestion at quality floor: fps divisor -> {}", fps_divisor_);
    }
    return quality_;
  }

  if (fast_delivery && fps_divisor_ != 1) {
    fps_divisor_ = 1;
    calm_since_ = now;
    adaptive_quality_log()->info("Frame delivery recovered: fps divisor -> 1");
  } else if (whole_seconds(now - calm_since_) < 20) {
    // not calm for long enough yet
  } else if (fps_divisor_ > 1) {
    fps_divisor_ /= 2;
    calm_since_ = now;
    adaptive_quality_log()->info("Relay clean 20s: fps divisor recovers -> {}", fps_divisor_);
  } else if (quality_ < ceiling) {
    const std::uint32_t target = step_up(quality_, ceiling);
    calm_since_ = now;
    if (target > quality_) {
      quality_ = target;
      write_active_(quality_);
      adaptive_quality_log()->info("Relay clean 20s: jpeg quality recovers -> {}", quality_);
    }
  }
  return quality_;
}

}  // namespace korvel::core
