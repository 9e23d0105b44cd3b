#pragma once

// What the relay legs and the failover loop reach outside themselves: the clock of every timer, the relay
// network, the management service, and the steps a test may replace (the leg itself, relay ordering and
// probes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/net/relay_connect.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/tunnel/direct_path.hpp"
#include "korvel-agent/tunnel/scheduler.hpp"

namespace korvel::core::tunnel {

struct TunnelClient;
struct LegReport;

// Limits of one relay leg.
inline constexpr Duration kRelayConnectLimit = std::chrono::seconds(30);
inline constexpr Duration kLocalConnectLimit = std::chrono::seconds(2);
inline constexpr Duration kLocalSendLimit = std::chrono::seconds(10);
inline constexpr Duration kHandshakeTick = std::chrono::seconds(30);
inline constexpr Duration kBridgeTick = std::chrono::seconds(2);
inline constexpr Duration kProbeSpacing = std::chrono::seconds(5);
inline constexpr Duration kAppGoneDebounce = std::chrono::seconds(3);
inline constexpr Duration kPendingMediaAge = std::chrono::seconds(10);
// Each relay's connect-time probe.
inline constexpr Duration kRelayProbeLimit = std::chrono::seconds(2);
// The dual supervisor's pause before it starts a replacement leg.
inline constexpr Duration kLegRestartPause = std::chrono::milliseconds(200);

struct TunnelEnv {
  std::shared_ptr<Clock> clock;  // every timer of the legs and loops; also the relay connects' clock
  RelayNet relay_net;            // relay connects and connect-time probes
  SchedulerOptions scheduler;    // heartbeat and relay load map

  // One relay session; `connect_and_relay` unless replaced.
  std::function<Awaitable<Expected<bool>>(const TunnelClient&, std::string url, bool reselect_allowed,
                                          LegReport* report)>
      leg;
  // Orders URLs by connect time; `order_relays_by_rtt` unless replaced.
  std::function<Awaitable<std::vector<std::string>>(std::vector<std::string>)> order_by_rtt;
  // The same with the relay load map's penalties; `order_relays_by_rtt_with_load` unless replaced.
  std::function<Awaitable<std::vector<std::string>>(std::vector<std::string>, RelayLoadMap)> order_by_rtt_with_load;
  // The relay load map; `relay_load_states` with `scheduler` when empty.
  std::function<Awaitable<RelayLoadMap>()> load_map;
  // One connect-time probe; `probe_relay_tcp_rtt_ms` unless replaced.
  std::function<Awaitable<std::optional<std::uint64_t>>(std::string)> probe_rtt;
  // The live official relay list for `dynamic_urls`; the fleet's unless replaced.
  std::function<std::vector<std::string>()> live_official;
  // Changes of that list for the dual supervisor; the fleet's subscription unless replaced.
  std::function<WatchReceiver<std::vector<std::string>>()> subscribe_official;
  // The bridge's direct-path negotiation; `system_negotiation` when empty.
  NegotiateFn negotiate;

  // The steady clock, the system resolver and trust store, the public management service.
  static std::shared_ptr<const TunnelEnv> system();
  // The same on `clock` and `relay_net` (the relay connects run on `relay_net`'s clock).
  static std::shared_ptr<TunnelEnv> with(std::shared_ptr<Clock> clock, RelayNet relay_net);
};

// The environment of `client`: its own, or the system's.
const TunnelEnv& env_of(const TunnelClient& client);
// The live official relay list and the relay load map through `env`.
std::vector<std::string> live_official_urls(const TunnelEnv& env);
Awaitable<RelayLoadMap> load_map_of(const TunnelEnv& env);

}  // namespace korvel::core::tunnel
