#include "korvel-agent/tunnel/tunnel_client.hpp"

#include <algorithm>
#include <set>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/settings/fleet.hpp"
#include "korvel-agent/settings/relay_urls.hpp"

namespace korvel::core::tunnel {

namespace {

auto tunnel_client_log() { return logger("core::tunnel"); }

std::string host_of(std::string_view url) { return relay_endpoint_key(url); }

bool on_builtin_official_host(std::string_view url) {
  const std::string host = host_of(url);
  return std::any_of(config::kBuiltinOfficialRelays.begin(), config::kBuiltinOfficialRelays.end(),
                     [&](std::string_view builtin) { return host_of(builtin) == host; });
}

}  // namespace

TunnelClient TunnelClient::with_relays_p2p_state_pairing_and_crypto(
    std::vector<std::string> relay_urls, std::string token, std::uint16_t local_port, TunnelStateCell tunnel_state,
    P2pStateCell p2p_state, const Key32& agent_public_key, std::shared_ptr<const PairingStore> pairing_store,
    P2pCryptoFlag p2p_crypto_flag) {
  TunnelClient client;
  client.relay_urls = std::move(relay_urls);
  client.token = std::move(token);
  client.local_port = local_port;
  client.tunnel_state = std::move(tunnel_state);
  client.p2p_state = std::move(p2p_state);
  client.p2p_crypto_flag = std::move(p2p_crypto_flag);
  client.bridge_lease = std::make_shared<std::atomic<std::uint64_t>>(0);
  client.agent_public_key = agent_public_key;
  client.pairing_store = std::move(pairing_store);
  return client;
}

TunnelClient TunnelClient::with_explicit_urls(std::vector<std::string> urls) && {
  explicit_urls = std::move(urls);
  return std::move(*this);
}

TunnelClient TunnelClient::clone_for_leg(std::vector<std::string> leg_relay_urls,
                                         std::optional<std::string> leg_sticky_url, bool leg_owns_state,
                                         std::uint64_t leg_id_) const {
  TunnelClient leg = *this;
  leg.relay_urls = std::move(leg_relay_urls);
  leg.sticky_url = std::move(leg_sticky_url);
  leg.owns_state = leg_owns_state;
  leg.leg_id = leg_id_;
  leg.is_bootstrap = false;
  leg.own_list_only = false;
  return leg;
}

TunnelClient TunnelClient::as_standby_leg(std::string url) && {
  sticky_url = std::move(url);
  owns_state = false;
  return std::move(*this);
}

TunnelClient TunnelClient::as_bootstrap_leg(std::string url) && {
  sticky_url = std::move(url);
  is_bootstrap = true;
  owns_state = false;
  return std::move(*this);
}

bool TunnelClient::holds_bridge() const { return bridge_lease->load(std::memory_order_acquire) == leg_id; }

void TunnelClient::acquire_bridge_for_match() const {
  std::uint64_t expected = 0;
  if (bridge_lease->compare_exchange_strong(expected, leg_id, std::memory_order_seq_cst)) return;
  const std::uint64_t previous = bridge_lease->exchange(leg_id, std::memory_order_seq_cst);
  // A lease released between the two steps displaced nobody.
  if (previous != leg_id && previous != 0) {
    tunnel_client_log()->info("Dual NAT: matched leg {} taking bridge lease from leg {}", leg_id, previous);
  }
}

void TunnelClient::set_state(std::uint8_t value) const {
  if (owns_state || holds_bridge()) tunnel_state->store(value, std::memory_order_relaxed);
}

std::vector<std::string> TunnelClient::dynamic_urls() const { return dynamic_urls(fleet::effective_official_urls()); }

std::vector<std::string> TunnelClient::dynamic_urls(const std::vector<std::string>& live_official) const {
  if (sticky_url || own_list_only) return relay_urls;
  std::vector<std::string> base = explicit_urls;
  if (base.empty()) {
    base = relay_urls;
    std::erase_if(base, [](const std::string& url) { return on_builtin_official_host(url); });
  }
  const bool official_in_list = std::any_of(relay_urls.begin(), relay_urls.end(), [&](const std::string& url) {
    return config::is_official_relay_url(url, live_official);
  });
  if (!official_in_list) return base;

  std::set<std::string> live_hosts;
  for (const auto& url : live_official) live_hosts.insert(host_of(url));
  std::vector<std::string> out;
  std::set<std::string> taken;
  const auto offer = [&](const std::string& url) {
    const std::string host = host_of(url);
    if (config::is_official_relay_url(url, live_official) && !live_hosts.contains(host)) return;
    if (!taken.insert(host).second) return;
    out.push_back(url);
  };
  for (const auto& url : base) offer(url);
  for (const auto& url : live_official) offer(url);
  return out;
}

}  // namespace korvel::core::tunnel
