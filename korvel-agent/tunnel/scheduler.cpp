#include "korvel-agent/tunnel/scheduler.hpp"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "korvel-agent/base/env.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/settings/fleet_rules.hpp"
#include "korvel-agent/tunnel/relay_load_map.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core::tunnel {

namespace {

auto scheduler_log() { return logger("core::tunnel"); }

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// The base URL from the environment, or none when switched off (a URL that is not https is reported once).
std::optional<std::string> usable_base() {
  const auto env = env_text("TARVO_SCHEDULER_URL");
  auto base = scheduler_base(env ? std::optional<std::string_view>(*env) : std::nullopt);
  if (base.kind == SchedulerBase::Kind::Https) return std::move(base.url);
  if (base.kind == SchedulerBase::Kind::NotHttps) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      scheduler_log()->warn("TARVO_SCHEDULER_URL is not an https:// URL; scheduler heartbeat and relay load map are off");
    }
  }
  return std::nullopt;
}

// The running heartbeat loop's stop token; a new loop cancels it.
void replace_running_heartbeat(const CancellationToken& next) {
  static std::mutex mutex;
  static std::optional<CancellationToken> running;
  std::optional<CancellationToken> previous;
  {
    std::lock_guard lock(mutex);
    previous = std::exchange(running, next);
  }
  if (previous) previous->cancel();
}

std::optional<std::vector<HeartbeatLeg>> registered_legs_with_rtt() {
  // The registered-legs lock is held while the round-trip table is read (the one allowed lock order).
  return registered_legs().with([](auto& legs) {
    std::vector<HeartbeatLeg> out;
    out.reserve(legs.size());
    for (const auto& [url, since] : legs) out.push_back(HeartbeatLeg{url, relay_leg_rtt_ms(url)});
    return out;
  });
}

Awaitable<void> heartbeat_rounds(std::string token, std::string url, SchedulerOptions options) {
  const std::string agent_id = heartbeat_agent_id(token);
  Interval tick(*options.net.clock, kHeartbeatPeriod);
  co_await tick.tick();  // the first tick is at once: the first round comes one period later
  for (;;) {
    co_await tick.tick();
    const auto legs = registered_legs_with_rtt();
    if (!legs || legs->empty()) continue;
    HttpsRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = heartbeat_body(agent_id, *legs);
    HttpsLimits limits;
    limits.total = kHeartbeatTimeout;
    const auto response = co_await https_request(std::move(request), limits, options.net);
    if (!response) {
      scheduler_log()->debug("scheduler heartbeat failed: {}", response.error());
    } else if (response->status < 200 || response->status > 299) {
      scheduler_log()->debug("scheduler heartbeat HTTP {}", http_status_text(response->status));
    }
  }
}

}  // namespace

SchedulerBase scheduler_base(std::optional<std::string_view> scheduler_url_env) {
  std::string url(scheduler_url_env ? *scheduler_url_env : fleet::kManagementOrigin);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return {};
  if (!starts_with_https(url)) return {SchedulerBase::Kind::NotHttps, {}};
  return {SchedulerBase::Kind::Https, std::move(url)};
}

std::string heartbeat_agent_id(std::string_view token) {
  const auto digest = sha256({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
  return common::to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string heartbeat_body(std::string_view agent_id, const std::vector<HeartbeatLeg>& legs) {
  // nlohmann::json keeps object members sorted by name, byte by byte.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& leg : legs) {
    nlohmann::json entry = nlohmann::json::object();
    entry["rtt_ms"] = leg.rtt_ms ? nlohmann::json(*leg.rtt_ms) : nlohmann::json(nullptr);
    entry["state"] = "registered";
    entry["url"] = leg.url;
    list.push_back(std::move(entry));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["agent_id"] = agent_id;
  doc["legs"] = std::move(list);
  doc["platform"] = "macos";
  doc["version"] = fleet::kAgentVersion;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Awaitable<void> scheduler_heartbeat_loop(std::string token, SchedulerOptions options) {
  const CancellationToken stop;
  replace_running_heartbeat(stop);
  auto base = usable_base();
  if (!base) co_return;
  std::string url = *base + "/v1/agent-heartbeat";
  (void)co_await until_cancelled(stop, heartbeat_rounds(std::move(token), std::move(url), std::move(options)));
}

Awaitable<RelayLoadMap> relay_load_states(SchedulerOptions options) {
  RelayLoadCache& cache = options.cache ? *options.cache : relay_load_cache();
  Clock& clock = *options.net.clock;
  const TimePoint now = clock.now();
  auto fresh = cache.with([&](std::optional<FetchedLoadMap>& cached) -> std::optional<RelayLoadMap> {
    if (cached && now - cached->fetched_at < kRelayMapFresh) return cached->load;
    return std::nullopt;
  });
  if (fresh && *fresh) co_return std::move(**fresh);

  const auto base = usable_base();
  if (!base) co_return RelayLoadMap{};
  HttpsLimits limits;
  limits.total = kRelayMapTimeout;
  std::string url = *base + "/v1/relay-map";
  const auto response = co_await https_get(std::move(url), limits, options.net);
  std::optional<RelayLoadMap> load;
  if (response && response->status >= 200 && response->status <= 299) load = parse_relay_map(response->body);
  if (load) {
    const TimePoint fetched_at = clock.now();
    cache.with([&](std::optional<FetchedLoadMap>& cached) { cached = FetchedLoadMap{fetched_at, *load}; });
    co_return std::move(*load);
  }
  scheduler_log()->debug("relay-map fetch failed; using stale/empty load map");
  auto stale = cache.with([](std::optional<FetchedLoadMap>& cached) { return cached ? cached->load : RelayLoadMap{}; });
  co_return stale ? std::move(*stale) : RelayLoadMap{};
}

}  // namespace korvel::core::tunnel
