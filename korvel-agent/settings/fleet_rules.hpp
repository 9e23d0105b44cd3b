#pragma once

// The fleet configuration's rules: constants, the official relay allowlist, the answers of the
// management service and the configuration API, smoothing and version comparison. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/runtime/clock.hpp"

namespace korvel::core::fleet {

// This build's version, compared with the published one.
inline constexpr std::string_view kAgentVersion = "0.0.186";

// Official relays are named "<prefix><number>.<domain>".
inline constexpr std::string_view kOfficialRelayPrefix = "tarvonat";
inline constexpr std::array<std::string_view, 2> kOfficialRelayDomains = {"tarvo.app", "tarvo-relay.net"};

inline constexpr std::array<std::string_view, 3> kDefaultOfficialRelays = {
    "wss://tarvonat1.tarvo.app", "wss://tarvonat2.tarvo.app", "wss://tarvonat3.tarvo-relay.net"};
inline constexpr std::array<std::string_view, 3> kConfigBases = {
    "https://config.tarvo.app", "https://config.tarvo-relay.net", "https://config-eu.tarvo.app"};
// The management service: the fleet configuration, the scheduler heartbeat and the relay load map.
inline constexpr std::string_view kManagementOrigin = "https://fleet.tarvo.app";
inline constexpr std::string_view kFleetConfigUrl = "https://fleet.tarvo.app/v1/fleet-config";
static_assert(kFleetConfigUrl.starts_with(kManagementOrigin));

inline constexpr std::size_t kMaxOfficialRelays = 16;
inline constexpr std::string_view kCacheFileName = "fleet-cache.json";

using UrlList = std::vector<std::string>;

// The usable answer of the configuration API.
struct L1Snapshot {
  UrlList official_relays;  // validated, 1 to 16
  std::optional<std::string> latest_agent_version;
  friend bool operator==(const L1Snapshot&, const L1Snapshot&) = default;
};

// The usable answer of the management service.
struct CloudFleet {
  std::string revision;
  UrlList official_relays;
  friend bool operator==(const CloudFleet&, const CloudFleet&) = default;
};

// ---------------------------------------------------------------------------------------------------------
// Rules (pure)

UrlList default_official_urls();

// "wss://" and a host "<prefix><digits>.<official domain>" (port, user information and trailing dots
// aside).
bool is_allowed_official_relay_url(std::string_view url);

// The allowlisted URLs, one per host, at most 16, as written.
UrlList validate_l1_relays(const UrlList& urls);

// The list, or the built-in defaults when it is absent or empty.
UrlList resolve_official_urls(const std::optional<UrlList>& urls);

// A management-service answer: "revision" non-empty, "official_relays" 1 to 16 items of which at least
// one string passes validation. None when unusable (also for text that is not JSON).
std::optional<CloudFleet> parse_cloud_fleet(std::string_view body);

// A configuration-API answer; none when unusable.
std::optional<L1Snapshot> parse_client_config(std::string_view body);

// Smoothing of configuration-API lists: a relay joins on its second appearance unless it is already in
// use; a current relay stays while the answer before still named it. Never turns a non-empty current list
// into an empty one.
UrlList hysteresis_step(const UrlList& current, const std::optional<UrlList>& previous_candidates,
                        const UrlList& candidates);

// The configuration API bases: `TARVO_CLIENT_CONFIG_BASES` (comma-separated) when it names any, else
// `builtin`.
UrlList config_bases(const UrlList& builtin);
UrlList config_bases();

// Major, minor, patch of "x.y.z" (anything from the first "-" or "+" on is ignored).
std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text);

// `latest` when it parses and is newer than this build.
std::optional<std::string> update_available(const std::optional<std::string>& latest);

// 10, 11 or 12 seconds, from the sub-second part of the wall clock of `clock`.
unsigned pseudo_jitter_secs(const Clock& clock = real_clock());

// ---------------------------------------------------------------------------------------------------------
// The content of the cache file "fleet-cache.json"

struct CacheContent {
  UrlList official_relays;                    // validated, never empty
  std::optional<std::string> cloud_revision;  // a non-empty revision
  friend bool operator==(const CacheContent&, const CacheContent&) = default;
};

// The content of a cache file; none when it is unusable (not JSON, no allowlisted relay).
std::optional<CacheContent> parse_cache(std::string_view text);

}  // namespace korvel::core::fleet
