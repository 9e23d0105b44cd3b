#include "korvel-agent/tunnel/tunnel_relay_state.hpp"

#include "korvel-agent/tunnel/tunnel_registers.hpp"

namespace korvel::core::tunnel {

TunnelRelayState::TunnelRelayState(P2pCryptoFlag p2p_crypto_flag)
    : p2p_crypto_flag_(p2p_crypto_flag ? std::move(p2p_crypto_flag) : make_p2p_crypto_flag()) {}

std::uint64_t TunnelRelayState::media_backpressure() const {
  return RELAY_MEDIA_BACKPRESSURE.load(std::memory_order_relaxed);
}

std::optional<std::string> TunnelRelayState::active_relay_url() const { return tunnel::active_relay_url(); }

std::optional<std::uint64_t> TunnelRelayState::leg_rtt_ms(std::string_view url) const {
  return relay_leg_rtt_ms(url);
}

void TunnelRelayState::request_reregister() { tunnel::request_reregister(); }

}  // namespace korvel::core::tunnel
