#include "korvel-agent/tunnel/tunnel_registers.hpp"

#include <nlohmann/json.hpp>

namespace korvel::core::tunnel {

std::atomic<bool> REREGISTER_REQUESTED{false};
std::atomic<std::uint64_t> RELAY_MEDIA_BACKPRESSURE{0};

namespace {

using RttMap = Register<std::map<std::string, std::uint64_t, std::less<>>>;
using ActiveRelay = Register<std::optional<std::string>>;

// Created on first use, thread-safely, and kept for the life of the process.
RttMap& relay_leg_rtt_map() {
  static auto* map = new RttMap;
  return *map;
}

ActiveRelay& active_relay_register() {
  static auto* reg = new ActiveRelay;
  return *reg;
}

std::optional<std::string> string_member(std::string_view text, const char* name) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

RegisteredLegs& registered_legs() {
  static auto* legs = new RegisteredLegs;
  return *legs;
}

RelayLoadCache& relay_load_cache() {
  static auto* cache = new RelayLoadCache;
  return *cache;
}

void refresh_leg(std::string_view url) {
  registered_legs().with([&](auto& legs) {
    if (auto it = legs.find(url); it != legs.end()) it->second = std::chrono::steady_clock::now();
  });
}

void store_leg_rtt(std::string_view url, std::uint64_t rtt_ms) {
  relay_leg_rtt_map().with([&](auto& map) { map.insert_or_assign(std::string(url), rtt_ms); });
}

void clear_leg_rtt(std::string_view url) {
  relay_leg_rtt_map().with([&](auto& map) {
    if (auto it = map.find(url); it != map.end()) map.erase(it);
  });
}

std::optional<std::uint64_t> relay_leg_rtt_ms(std::string_view url) {
  auto found = relay_leg_rtt_map().with([&](auto& map) -> std::optional<std::uint64_t> {
    if (auto it = map.find(url); it != map.end()) return it->second;
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

void set_active_relay_url(std::string url) {
  active_relay_register().with([&](auto& active) { active = std::move(url); });
}

std::optional<std::string> active_relay_url() {
  auto copy = active_relay_register().with([](auto& active) { return active; });
  return copy ? *copy : std::nullopt;
}

void clear_active_relay_if(std::string_view url) {
  active_relay_register().with([&](auto& active) {
    if (active && *active == url) active.reset();
  });
}

std::optional<std::uint64_t> relay_ws_rtt_ms() {
  const auto url = active_relay_url();
  if (!url) return std::nullopt;
  return relay_leg_rtt_ms(*url);
}

void request_reregister() { REREGISTER_REQUESTED.store(true, std::memory_order_seq_cst); }

bool take_reregister_request() { return REREGISTER_REQUESTED.exchange(false, std::memory_order_seq_cst); }

std::uint64_t epoch_ms_of(WallTime t) { return unix_millis(t); }

std::uint64_t now_epoch_ms(const Clock& clock) { return unix_millis(clock.wall_now()); }

std::optional<std::string> parse_msg_type(std::string_view text) { return string_member(text, "type"); }

std::optional<std::string> parse_msg_reason(std::string_view text) { return string_member(text, "reason"); }

std::string redact_relay_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return "***";
  const auto scheme = url.substr(0, sep);
  const auto rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  const auto host_part = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  const auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  std::string out(scheme);
  out += "://***";
  if (const auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
    out += host_part.substr(colon);
  }
  out += path;
  return out;
}

LegGuard::LegGuard(const std::string& url) : url_(&url) {
  registered_legs().with([&](auto& legs) { legs.insert_or_assign(url, std::chrono::steady_clock::now()); });
}

void LegGuard::release() {
  if (const auto* url = std::exchange(url_, nullptr)) {
    registered_legs().with([&](auto& legs) {
      if (auto it = legs.find(*url); it != legs.end()) legs.erase(it);
    });
  }
}

void ActiveRelayBridgeScope::release() {
  if (auto url = std::exchange(url_, std::nullopt)) clear_active_relay_if(*url);
}

void BridgeLeaseDropGuard::release() {
  if (auto lease = std::move(lease_)) {
    std::uint64_t expected = leg_id_;
    lease->compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  }
}

void BridgeOwnerGuard::release() {
  auto lease = std::move(lease_);
  auto state = std::move(state_);
  if (!lease) return;
  std::uint64_t expected = leg_id_;
  if (lease->compare_exchange_strong(expected, 0, std::memory_order_seq_cst) && state) {
    state->store(kTunnelStateWaitingForMatch, std::memory_order_relaxed);
  }
}

void ClearP2pCryptoOnDrop::release() {
  if (auto flag = std::move(flag_)) flag->store(false, std::memory_order_relaxed);
}

}  // namespace korvel::core::tunnel
