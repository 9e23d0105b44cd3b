#pragma once

// Reasoning about relay URLs: host keys, connect addresses, the primary/backup choice and the order in
// which to try relays. All functions here are pure; the probing and ordering by measured connect time
// are in relay_connect.hpp.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {

// The lower-case host of a relay URL, without port and brackets ("wss://Relay.Example:443/x" gives
// "relay.example"). Absent when the scheme is not one of wss, ws, https, http (case-sensitive) or the
// authority is empty. Every comparison of relays by host uses this key.
std::optional<std::string> relay_url_host(std::string_view url);

// The address to connect to: "host:port", or "[v6]:port" for a bracketed host. The host keeps its letter
// case; the port defaults to 443 (wss, https) or 80 (ws, http). Absent when the port is unusable.
std::optional<std::string> relay_host_port(std::string_view url);

// The host key, or "" when there is none.
std::string relay_endpoint_key(std::string_view url);

// "wss://<host>/": the URL the probe measures, always on port 443 at path "/".
std::optional<std::string> normalize_probe_url(std::string_view url);

struct DualChoice {
  std::optional<std::string> primary;
  std::optional<std::string> backup;
  friend bool operator==(const DualChoice&, const DualChoice&) = default;
};

// The first URL, and the first later URL on another host.
DualChoice dual_from_ordered(const std::vector<std::string>& ordered);
// The pairing QR's primary and backup relay (the same rule).
DualChoice qr_primary_and_backup(const std::vector<std::string>& ordered);

struct DualPlan {
  std::vector<std::string> primary;  // the primary first, then one URL for every host that is no standby
  std::vector<std::string> standby;  // at most the standby limit, one per host
  friend bool operator==(const DualPlan&, const DualPlan&) = default;
};

// Re-plans primary and standby legs over a freshly ordered list: keeps the current primary's host and the
// previous standbys' hosts while they are still in `ordered`, spelt as `ordered` spells them.
DualPlan recompute_dual_pair(const std::optional<std::string>& current_primary,
                             const std::vector<std::string>& previous_standbys, std::size_t standby_limit,
                             const std::vector<std::string>& ordered);

// Relay URL -> load state word from the relay map; only "busy" and "full" count.
using RelayLoadMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::uint64_t kBusyPenaltyMs = 120;
inline constexpr std::uint64_t kFullPenaltyMs = 5000;

// The ordering rule over probe results (`rtt_ms[i]` belongs to `urls[i]`): measured URLs first by probe
// time plus load penalty, ties in input order, then the unmeasured ones in input order.
std::vector<std::string> order_by_score(const std::vector<std::string>& urls,
                                        const std::vector<std::optional<std::uint64_t>>& rtt_ms,
                                        const RelayLoadMap& load);

}  // namespace korvel::core
