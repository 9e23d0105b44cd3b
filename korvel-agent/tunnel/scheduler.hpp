#pragma once

// The tunnel's two exchanges with the management service over HTTPS: the scheduler heartbeat, which tells it
// every 30 s which relays this agent is registered with and how fast each answers, and the relay load map,
// by which the supervisors prefer relays that are not busy or full. Neither ever stops the tunnel: a failing
// service costs a debug line, a missing heartbeat and an ordering by connect time alone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/net/https_client.hpp"
#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/tunnel/tunnel_registers.hpp"

namespace korvel::core::tunnel {

inline constexpr Duration kHeartbeatPeriod = std::chrono::seconds(30);
inline constexpr Duration kHeartbeatTimeout = std::chrono::seconds(4);
inline constexpr Duration kRelayMapTimeout = std::chrono::seconds(3);
// A fetched load map is answered from the cache for this long.
inline constexpr Duration kRelayMapFresh = std::chrono::seconds(60);

// The base URL of both exchanges: the value of TARVO_SCHEDULER_URL when it is set, else the built-in origin
// of the management service, without trailing '/'. An empty value switches both off; so does any URL that is
// not https, so that the token never travels in clear.
struct SchedulerBase {
  enum class Kind : std::uint8_t { Off, Https, NotHttps };
  Kind kind = Kind::Off;
  std::string url;  // Https only
};
SchedulerBase scheduler_base(std::optional<std::string_view> scheduler_url_env);

struct SchedulerOptions {
  HttpsNet net = HttpsNet::public_web();  // its clock also times the rounds and the cache
  RelayLoadCache* cache = nullptr;        // the process's cache when null
};

// "agent_id": the first 8 bytes of the SHA-256 digest of the token, in lower-case hex.
std::string heartbeat_agent_id(std::string_view token);

struct HeartbeatLeg {
  std::string url;
  std::optional<std::uint64_t> rtt_ms;  // none until the leg has measured one
};
// The heartbeat's JSON: compact, the members of every object in ascending byte order of their names.
std::string heartbeat_body(std::string_view agent_id, const std::vector<HeartbeatLeg>& legs);

// POSTs a heartbeat with the bearer `token` every 30 s, the first 30 s after the start, listing the registered
// legs; sends nothing while none is registered. A round ends (answer, failure or the 4 s limit) before the next
// tick is awaited. Ends at once when the base URL is off. One loop runs per process: starting a loop ends the
// one started before it, so a restarted tunnel never keeps an old loop or an old token going.
Awaitable<void> scheduler_heartbeat_loop(std::string token, SchedulerOptions options = {});

// The load state of each relay URL, from a cache younger than 60 s or a GET of "/v1/relay-map" (3 s limit).
// Never fails: when the fetch does, the cached map whatever its age, or an empty one.
Awaitable<RelayLoadMap> relay_load_states(SchedulerOptions options = {});

}  // namespace korvel::core::tunnel
