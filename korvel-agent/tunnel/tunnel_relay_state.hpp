#pragma once

// The relay state the session server reads, over the tunnel's process-wide registers.

#include <memory>

#include "korvel-agent/session/relay_state.hpp"

namespace korvel::core::tunnel {

class TunnelRelayState final : public RelayState {
 public:
  // `p2p_crypto_flag` is the direct-path flag the shell shares with the tunnel.
  explicit TunnelRelayState(P2pCryptoFlag p2p_crypto_flag);

  const P2pCryptoFlag& p2p_crypto_flag() const override { return p2p_crypto_flag_; }
  std::uint64_t media_backpressure() const override;
  std::optional<std::string> active_relay_url() const override;
  std::optional<std::uint64_t> leg_rtt_ms(std::string_view url) const override;
  void request_reregister() override;

 private:
  P2pCryptoFlag p2p_crypto_flag_;
};

}  // namespace korvel::core::tunnel
