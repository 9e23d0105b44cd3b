#pragma once

// Adaptive quality: lowers the JPEG quality and then the frame rate while the relay path is congested (relay
// back-pressure, relay round-trip spikes, frames waiting for their acknowledgement), and raises them again
// after 20 s without trouble.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::core {

// What the controller reads of the relay tunnel.
struct RelaySignals {
  // The relay media back-pressure counter: any change means congestion.
  std::function<std::uint64_t()> backpressure;
  // The relay leg that carries the bridge to the session server, if any.
  std::function<std::optional<std::string>()> active_relay_url;
  // That leg's last measured WebSocket round-trip time.
  std::function<std::optional<std::uint64_t>(std::string_view url)> leg_rtt_ms;
};

class AdaptiveQuality {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Writes the server-wide active quality, so that every other reader (and a window connected later) sees
  // a step at once.
  using ActiveQualityWriter = std::function<void(std::uint32_t)>;

  AdaptiveQuality(std::uint32_t starting_quality, TimePoint now, RelaySignals signals,
                  ActiveQualityWriter write_active);

  // One control step before a regular capture; returns the quality to encode with.
  std::uint32_t tick(std::uint32_t ceiling, bool p2p_active, bool delivery_wait, bool fast_delivery, TimePoint now);

  // The configured frame rate divided by the current divisor, never below 2.
  std::uint32_t effective_fps(std::uint32_t fps) const;

  std::uint32_t quality() const { return quality_; }
  std::uint32_t fps_divisor() const { return fps_divisor_; }

 private:
  RelaySignals signals_;
  ActiveQualityWriter write_active_;
  std::optional<std::string> relay_url_;
  std::uint64_t min_rtt_ms_ = 0;
  TimePoint calm_since_;
  TimePoint last_step_at_;
  std::uint64_t last_backpressure_ = 0;
  std::uint32_t quality_;
  std::uint32_t fps_divisor_ = 1;
};

}  // namespace korvel::core
