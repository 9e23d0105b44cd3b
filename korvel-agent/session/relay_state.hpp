#pragma once

// What the session server and its capture loops read of the relay tunnel, and the one request they make of
// it. The tunnel implements it over its registers; the program hands the server one when it builds it, and
// tests a fake.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel-agent/wire/p2p_crypto_flag.hpp"

namespace korvel::core {

class RelayState {
 public:
  virtual ~RelayState() = default;

  // The direct-path flag, which the session's codecs read for every frame.
  virtual const P2pCryptoFlag& p2p_crypto_flag() const = 0;
  // Grows by one each time a media frame did not fit into the relay send queue: any change means congestion.
  virtual std::uint64_t media_backpressure() const = 0;
  // The relay leg that carries the bridge to the session server, if any.
  virtual std::optional<std::string> active_relay_url() const = 0;
  // A leg's last measured WebSocket round-trip time.
  virtual std::optional<std::uint64_t> leg_rtt_ms(std::string_view url) const = 0;
  // Asks the relay leg waiting for its match to register again (the pinned app changed).
  virtual void request_reregister() = 0;

  // Whether session media travels over the direct path.
  bool p2p_active() const { return p2p_crypto_flag()->load(std::memory_order_relaxed); }
  // The round-trip time of the leg that carries the live bridge; none without a bridge or a measurement.
  std::optional<std::uint64_t> active_relay_rtt_ms() const {
    const auto url = active_relay_url();
    return url ? leg_rtt_ms(*url) : std::nullopt;
  }
};

}  // namespace korvel::core
