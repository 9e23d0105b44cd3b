// The fleet configuration's requests and refresh loop.

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/settings/fleet.hpp"

namespace korvel::core::fleet {

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

Awaitable<std::optional<L1Snapshot>> fetch_l1(UrlList bases, HttpsNet net) {
  for (const auto& base : bases) {
    std::string url = base + "/v1/client-config";
    const HttpsLimits limits{std::nullopt, kClientConfigTimeout};
    auto response = co_await https_get(std::move(url), limits, net);
    if (!response || !is_success(response->status)) continue;
    if (auto snapshot = parse_client_config(response->body)) co_return snapshot;
  }
  co_return std::nullopt;
}

Awaitable<std::optional<CloudFleet>> fetch_cloud_fleet(std::string fleet_config_url,
                                                       std::optional<std::string> last_revision, HttpsNet net) {
  auto parsed = boost::urls::parse_absolute_uri(fleet_config_url);
  if (!parsed) co_return std::nullopt;
  boost::urls::url url(*parsed);
  if (last_revision) url.params().append({"after", *last_revision});
  std::string target(url.buffer());
  const HttpsLimits limits{kFleetConnectTimeout, kFleetTotalTimeout};
  auto response = co_await https_get(std::move(target), limits, std::move(net));
  if (!response || !is_success(response->status)) co_return std::nullopt;
  co_return parse_cloud_fleet(response->body);
}

namespace {

// The background configuration-API request: only the version is taken.
Awaitable<void> refresh_latest_version(std::shared_ptr<FleetState> state, UrlList bases, HttpsNet net) {
  auto snapshot = co_await fetch_l1(std::move(bases), std::move(net));
  if (snapshot && snapshot->latest_agent_version) state->store_latest_agent(*snapshot->latest_agent_version);
}

}  // namespace

Awaitable<void> refresh_loop(std::filesystem::path cache, OfficialRelayFlag official_relay_flag,
                             RefreshOptions options) {
  const auto state = options.state ? options.state : global_state_ptr();
  const HttpsNet net = options.net ? *options.net : HttpsNet::public_web();
  Clock& clock = *net.clock;
  const auto log = logger("core::fleet");
  const auto executor = co_await boost::asio::this_coro::executor;

  std::optional<UrlList> previous_candidates;
  std::optional<std::string> last_revision = cached_cloud_revision(cache);
  TimePoint last_background = clock.now() - kBackgroundRefreshEvery;

  for (;;) {
    while (!official_relay_flag->load(std::memory_order_relaxed)) co_await sleep_for(clock, kSwitchedOffCheck);

    if (auto fleet = co_await fetch_cloud_fleet(options.sources.fleet_config_url, last_revision, net)) {
      if (!last_revision || *last_revision != fleet->revision) {
        persist_cache(cache, fleet->official_relays, fleet->revision, clock);
      }
      last_revision = fleet->revision;
      if (fleet->official_relays != state->effective_official_urls()) state->store_effective(fleet->official_relays);
      const auto now = clock.now();
      if (std::chrono::duration_cast<std::chrono::seconds>(now - last_background) >= kBackgroundRefreshEvery) {
        spawn(executor, refresh_latest_version(state, config_bases(options.sources.builtin_config_bases), net));
        last_background = now;
      }
      continue;
    }

    UrlList bases = config_bases(options.sources.builtin_config_bases);
    if (auto snapshot = co_await fetch_l1(std::move(bases), net)) {
      if (snapshot->latest_agent_version) state->store_latest_agent(*snapshot->latest_agent_version);
      const UrlList current = state->effective_official_urls();
      // Once the management service has answered, the configuration API no longer changes the list.
      UrlList next = last_revision ? current
                                   : hysteresis_step(current, previous_candidates, snapshot->official_relays);
      if (next != current) {
        log->info("Live fleet list updated via client-config: {} -> {} node(s)", current.size(), next.size());
        state->store_effective(next);
        persist_cache(cache, next, std::nullopt, clock);
      }
      previous_candidates = std::move(snapshot->official_relays);
    } else {
      log->debug("client-config fetch failed; keeping last-good fleet list");
    }
    co_await sleep_for(clock, std::chrono::seconds(pseudo_jitter_secs(clock)));
  }
}

}  // namespace korvel::core::fleet
