#include "korvel-agent/tunnel/tunnel_registers.hpp"

#include <vector>

#include "korvel-agent/tunnel/relay_leg.hpp"

namespace korvel::core::tunnel {

std::atomic<bool> REREGISTER_REQUESTED{false};
std::atomic<std::uint64_t> RELAY_MEDIA_BACKPRESSURE{0};

namespace {

// The samples of the legs on one URL, the latest last. Ended legs' samples stay until pushed out.
struct UrlSamples {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_leg;  // (leg id, milliseconds)
};
constexpr std::size_t kSamplesPerUrl = 8;
using RttMap = Register<std::map<std::string, UrlSamples, std::less<>>>;

struct ActiveClaim {
  std::string url;
  std::uint64_t leg_id = 0;
};
using ActiveRelay = Register<std::optional<ActiveClaim>>;

// Created on first use, thread-safely, and kept for the life of the process.
RttMap& relay_leg_rtt_map() {
  static auto* map = new RttMap;
  return *map;
}

ActiveRelay& active_relay_register() {
  static auto* reg = new ActiveRelay;
  return *reg;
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
    if (auto it = legs.find(url); it != legs.end()) it->second.since = std::chrono::steady_clock::now();
  });
}

void store_leg_rtt(std::string_view url, std::uint64_t leg_id, std::uint64_t rtt_ms) {
  relay_leg_rtt_map().with([&](auto& map) {
    auto it = map.find(url);
    if (it == map.end()) it = map.emplace(std::string(url), UrlSamples{}).first;
    auto& samples = it->second.by_leg;
    std::erase_if(samples, [&](const auto& s) { return s.first == leg_id; });
    if (samples.size() >= kSamplesPerUrl) samples.erase(samples.begin());
    samples.emplace_back(leg_id, rtt_ms);
  });
}

void clear_leg_rtt(std::string_view url, std::uint64_t leg_id) {
  relay_leg_rtt_map().with([&](auto& map) {
    auto it = map.find(url);
    if (it == map.end()) return;
    std::erase_if(it->second.by_leg, [&](const auto& s) { return s.first == leg_id; });
    if (it->second.by_leg.empty()) map.erase(it);
  });
}

namespace {

std::optional<ActiveClaim> active_claim() {
  auto copy = active_relay_register().with([](auto& active) { return active; });
  return copy ? *copy : std::nullopt;
}

// A leg's sample, or (no leg) the latest on the URL.
std::optional<std::uint64_t> sample_of(std::string_view url, std::optional<std::uint64_t> leg_id) {
  auto found = relay_leg_rtt_map().with([&](auto& map) -> std::optional<std::uint64_t> {
    const auto it = map.find(url);
    if (it == map.end() || it->second.by_leg.empty()) return std::nullopt;
    const auto& samples = it->second.by_leg;
    if (!leg_id) return samples.back().second;
    for (const auto& [leg, ms] : samples) {
      if (leg == *leg_id) return ms;
    }
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> relay_leg_rtt_ms(std::string_view url) {
  const auto active = active_claim();
  if (active && active->url == url) return sample_of(url, active->leg_id);
  return sample_of(url, std::nullopt);
}

std::optional<std::uint64_t> relay_leg_rtt_ms(std::string_view url, std::uint64_t leg_id) {
  return sample_of(url, leg_id);
}

void set_active_relay_url(std::string url, std::uint64_t leg_id) {
  active_relay_register().with([&](auto& active) { active = ActiveClaim{std::move(url), leg_id}; });
}

std::optional<std::string> active_relay_url() {
  auto claim = active_claim();
  if (!claim) return std::nullopt;
  return std::move(claim->url);
}

void clear_active_relay_if(std::string_view url, std::uint64_t leg_id) {
  active_relay_register().with([&](auto& active) {
    if (active && active->url == url && active->leg_id == leg_id) active.reset();
  });
}

std::optional<std::uint64_t> relay_ws_rtt_ms() {
  const auto active = active_claim();
  if (!active) return std::nullopt;
  return sample_of(active->url, active->leg_id);
}

void request_reregister() { REREGISTER_REQUESTED.store(true, std::memory_order_seq_cst); }

bool take_reregister_request() { return REREGISTER_REQUESTED.exchange(false, std::memory_order_seq_cst); }

std::uint64_t epoch_ms_of(WallTime t) { return unix_millis(t); }

std::uint64_t now_epoch_ms(const Clock& clock) { return unix_millis(clock.wall_now()); }

std::optional<std::string> parse_msg_type(std::string_view text) { return relay_text_member(text, "type"); }

std::optional<std::string> parse_msg_reason(std::string_view text) { return relay_text_member(text, "reason"); }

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
  registered_legs().with([&](auto& legs) {
    auto& entry = legs[url];
    entry.since = std::chrono::steady_clock::now();
    ++entry.legs;
  });
}

void LegGuard::release() {
  if (const auto* url = std::exchange(url_, nullptr)) {
    registered_legs().with([&](auto& legs) {
      auto it = legs.find(*url);
      if (it == legs.end()) return;
      if (it->second.legs > 1) {
        --it->second.legs;
      } else {
        legs.erase(it);
      }
    });
  }
}

void ActiveRelayBridgeScope::release() {
  if (auto url = std::exchange(url_, std::nullopt)) clear_active_relay_if(*url, leg_id_);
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
