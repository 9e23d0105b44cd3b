#pragma once

// The relay tunnel handle: what a relay leg needs to connect, register and bridge, and the cells it shares with
// the shell and with the other legs of its family. The shell builds one; each leg works on a copy, and the
// bridge lease decides which of several concurrent legs may bridge to the local session server and report the
// tunnel state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/tunnel/tunnel_registers.hpp"
#include "korvel-agent/wire/crypto.hpp"
#include "korvel-agent/wire/p2p_crypto_flag.hpp"
#include "korvel-agent/wire/pairing_store.hpp"

namespace korvel::core::tunnel {

using P2pStateCell = std::shared_ptr<std::atomic<std::uint8_t>>;

struct TunnelEnv;  // tunnel_env.hpp

// What one relay session carried, for the loop that runs it.
struct LegReport {
  bool bridged = false;
  std::chrono::steady_clock::time_point bridge_start{};
  std::uint64_t frames_relayed = 0;  // Binary messages either way
  bool authenticated = false;        // the session server accepted an app (its AgentHello passed)
};

// Values of the tunnel-state cell (kTunnelStateWaitingForMatch, 2, is with the guards).
inline constexpr std::uint8_t kTunnelStateIdle = 0;
inline constexpr std::uint8_t kTunnelStateConnecting = 1;
inline constexpr std::uint8_t kTunnelStateBridged = 3;
inline constexpr std::uint8_t kTunnelStateRetryWait = 4;

struct TunnelClient {
  std::vector<std::string> relay_urls;     // where this client starts from
  std::vector<std::string> explicit_urls;  // the user's own relay URLs
  std::string token;                       // registration and heartbeat
  std::optional<std::string> sticky_url;   // a leg pinned to one relay never fails over
  std::uint16_t local_port = 0;            // the local session server
  // Shared by the shell's client and all its leg copies:
  TunnelStateCell tunnel_state;
  P2pStateCell p2p_state;
  P2pCryptoFlag p2p_crypto_flag;
  BridgeLeaseCell bridge_lease;  // the leg id that owns the bridge; 0 when none
  Key32 agent_public_key{};
  std::shared_ptr<const PairingStore> pairing_store;  // may be null
  // Per copy:
  std::uint64_t leg_id = 1;
  bool is_bootstrap = false;  // registers with the raw token
  bool owns_state = true;     // writes the tunnel state even without the lease
  bool own_list_only = false;  // a dual supervisor's primary: fails over within its relay URLs only
  // Clock, network and hooks of the legs and the loops; the real ones when null. Shared by the leg copies.
  std::shared_ptr<const TunnelEnv> env;

  // The shell's client: no explicit URLs, not pinned, a new lease (one per client family), leg 1, owning the
  // state.
  static TunnelClient with_relays_p2p_state_pairing_and_crypto(std::vector<std::string> relay_urls,
                                                               std::string token, std::uint16_t local_port,
                                                               TunnelStateCell tunnel_state, P2pStateCell p2p_state,
                                                               const Key32& agent_public_key,
                                                               std::shared_ptr<const PairingStore> pairing_store,
                                                               P2pCryptoFlag p2p_crypto_flag);
  TunnelClient with_explicit_urls(std::vector<std::string> urls) &&;

  // A leg copy: its own URL list, pin, state ownership and id; the user's URLs, token, port and key copied;
  // the cells, the flag, the lease and the pairing store shared; never a bootstrap leg.
  TunnelClient clone_for_leg(std::vector<std::string> leg_relay_urls, std::optional<std::string> leg_sticky_url,
                             bool leg_owns_state, std::uint64_t leg_id_) const;
  // Pinned to `url`, reporting state only while it holds the lease.
  TunnelClient as_standby_leg(std::string url) &&;
  // The same, registering with the raw token.
  TunnelClient as_bootstrap_leg(std::string url) &&;

  // Whether this leg owns the bridge lease.
  bool holds_bridge() const;
  // Takes the lease at a match; the newest matched leg always wins, and displacing another leg is logged.
  void acquire_bridge_for_match() const;
  // Writes the tunnel state when this leg owns the state or holds the lease; otherwise does nothing.
  void set_state(std::uint8_t value) const;

  // The relay URLs of this client now: a pinned leg's (or a dual primary's) own list; otherwise the user's URLs (or the relay URLs
  // without those on built-in official hosts), followed, when the relay URLs include an official relay, by the
  // live official relays on hosts not yet listed.
  std::vector<std::string> dynamic_urls() const;
  // The same against the given live official list.
  std::vector<std::string> dynamic_urls(const std::vector<std::string>& live_official) const;

  // One relay session on `url` (relay_leg.cpp): an error for every end before the bridge, false for every
  // end of the bridge, true when the app left and did not come back within the debounce that
  // `reselect_allowed` permits.
  // `report`, when given, learns what the session carried.
  Awaitable<Expected<bool>> connect_and_relay(std::string url, bool reselect_allowed,
                                              LegReport* report = nullptr) const;
  // The tunnel's entry point (tunnel_run.cpp): the heartbeat, then the dual supervisor when the relays span two
  // hosts, else the single-leg loop.
  Awaitable<Expected<void>> run() const;
  // Primary, standby and bootstrap legs over `ordered` (dual_supervisor.cpp). Ends with an error at start
  // (no primary), or when a primary ended and no new one can be formed; stops every leg it started, also
  // when it is cancelled.
  Awaitable<Expected<void>> run_dual_supervisor(std::vector<std::string> ordered) const;
  // The single-leg failover loop. Ends only with an error (no URLs; a pinned leg that gave up).
  Awaitable<Expected<void>> run_single_leg() const;
};

}  // namespace korvel::core::tunnel
