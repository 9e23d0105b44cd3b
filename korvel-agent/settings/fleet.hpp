#pragma once

// The fleet configuration: the process-wide list of official relays (the effective official list) and the
// latest published agent version. The list starts from "fleet-cache.json" or the built-in defaults; then
// `refresh_loop` keeps it current from the management service ("/v1/fleet-config"), falling back to the
// configuration API ("/v1/client-config") with a smoothing rule.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "korvel-agent/net/https_client.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/settings/fleet_rules.hpp"

namespace korvel::core::fleet {

// ---------------------------------------------------------------------------------------------------------
// The cache file "fleet-cache.json"

std::optional<UrlList> load_cache(const std::filesystem::path& path);
std::optional<std::string> cached_cloud_revision(const std::filesystem::path& path);
// Writes the cache whole through a temporary file (mode 0600), stamped with the wall clock of `clock`;
// failures leave the old cache and are not reported.
void persist_cache(const std::filesystem::path& path, const UrlList& urls,
                   const std::optional<std::string>& revision, const Clock& clock = real_clock());

// ---------------------------------------------------------------------------------------------------------
// State

// The effective official list, its watch channel and the latest published agent version. The process
// has one (`global_state`); tests make their own.
class FleetState {
 public:
  explicit FleetState(UrlList defaults = default_official_urls());

  // The cached list, else the defaults; creates the watch channel with it (without notifying).
  void init_from_cache_or_defaults(const std::filesystem::path& cache);
  UrlList effective_official_urls() const;
  // A receiver that has seen the current list: its first wait ends at the next change.
  WatchReceiver<UrlList> subscribe();
  // Replaces the list, then publishes it on the watch channel.
  void store_effective(UrlList urls);

  // Stores the version trimmed (an empty one is ignored).
  void store_latest_agent(std::string_view version);
  std::optional<std::string> latest_agent_version() const;
  // The latest version when it is newer than this build.
  std::optional<std::string> agent_update_available() const;

 private:
  UrlList defaults_;
  mutable std::shared_mutex effective_mutex_;  // guards effective_
  std::optional<UrlList> effective_;           // the defaults until the first store
  std::mutex watch_mutex_;                     // guards watch_
  std::optional<WatchSender<UrlList>> watch_;
  mutable std::shared_mutex latest_mutex_;  // guards latest_
  std::optional<std::string> latest_;
};

FleetState& global_state();
std::shared_ptr<FleetState> global_state_ptr();

// The process-wide state's operations.
void init_from_cache_or_defaults(const std::filesystem::path& cache);
UrlList effective_official_urls();
WatchReceiver<UrlList> subscribe();
void store_effective(UrlList urls);
void store_latest_agent(std::string_view version);
std::optional<std::string> latest_agent_version();
std::optional<std::string> agent_update_available();

// ---------------------------------------------------------------------------------------------------------
// The official-relay switch

// Shared by the menu (which flips it), the event loop and `refresh_loop` (which reads it, relaxed, at the
// start of each cycle). The shell creates it at start from `Config::official_nat_enabled`.
using OfficialRelayFlag = std::shared_ptr<std::atomic<bool>>;
inline OfficialRelayFlag make_official_relay_flag(bool official_nat_enabled) {
  return std::make_shared<std::atomic<bool>>(official_nat_enabled);
}

// ---------------------------------------------------------------------------------------------------------
// Requests and the refresh loop

// Where the loop asks; built in, replaceable for tests.
struct FleetSources {
  std::string fleet_config_url = std::string(kFleetConfigUrl);
  UrlList builtin_config_bases = UrlList(kConfigBases.begin(), kConfigBases.end());
};

inline constexpr Duration kFleetConnectTimeout = std::chrono::seconds(3);
inline constexpr Duration kFleetTotalTimeout = std::chrono::seconds(30);
inline constexpr Duration kClientConfigTimeout = std::chrono::seconds(4);
inline constexpr Duration kSwitchedOffCheck = std::chrono::seconds(60);
inline constexpr Duration kBackgroundRefreshEvery = std::chrono::seconds(600);

// GET "/v1/client-config" of each base in turn; the first usable answer.
Awaitable<std::optional<L1Snapshot>> fetch_l1(UrlList bases, HttpsNet net);
// GET the fleet-config URL with `after` set to the last revision when there is one.
Awaitable<std::optional<CloudFleet>> fetch_cloud_fleet(std::string fleet_config_url,
                                                       std::optional<std::string> last_revision, HttpsNet net);

struct RefreshOptions {
  std::shared_ptr<FleetState> state;  // the process-wide state when null
  FleetSources sources;
  std::optional<HttpsNet> net;  // the public web when absent
};

// Keeps the effective list current for as long as the task lives (it never returns). Reads
// `official_relay_flag` at the start of each cycle: while it is false, only checks it every 60 s.
Awaitable<void> refresh_loop(std::filesystem::path cache, OfficialRelayFlag official_relay_flag,
                             RefreshOptions options = {});

}  // namespace korvel::core::fleet
