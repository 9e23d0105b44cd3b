#pragma once

// One attempt to open a direct UDP path to the app for the relay session that is bridged: bind a socket,
// learn candidates by STUN (with extra "birthday" sockets behind NATs that map each socket on its own),
// offer them through the relay, answer clock-sync requests, punch at the scheduled go rounds, and once the
// app's punch is heard prove the path with a short probe exchange. The result is a running transport and
// its frame receiver, or a failure reason; each attempt writes one telemetry line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel-agent/net/host_resolver.hpp"
#include "korvel-agent/p2p/p2p_birthday.hpp"
#include "korvel-agent/p2p/p2p_candidates.hpp"
#include "korvel-agent/p2p/p2p_signaling.hpp"
#include "korvel-agent/p2p/p2p_telemetry.hpp"
#include "korvel-agent/p2p/p2p_transport.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/runtime.hpp"

namespace korvel::p2p {

// The path is up: the app's address (the source of the punch that won), the running transport and the
// frames it receives.
struct Established {
  SocketAddr peer;
  std::shared_ptr<P2pTransport> transport;
  core::Receiver<IncomingFrame> frames;
};

// The attempt ended without a path; `reason` is one of the fixed texts ("punch_timeout", ...).
struct Failed {
  std::string reason;
};

using Outcome = std::variant<Established, Failed>;

// Everything a negotiation reaches outside itself. `defaults` gives the agent's: real UDP sockets, the
// system resolver, the built-in STUN servers and route probes, the process's record of failed STUN
// servers, the wall clock and `TARVO_P2P_BIRTHDAY_N`. Tests replace any part.
struct NegotiationEnv {
  core::RuntimeContext rt;
  std::function<std::uint64_t()> elapsed_us = process_elapsed_us;  // probe stamps
  std::function<std::uint64_t()> wall_ms = unix_now_ms;            // signal time fields
  SocketBinder bind;
  std::shared_ptr<core::HostResolver> resolver;
  RouteProbe route;
  StunConfig stun;
  std::shared_ptr<DeadStun> dead_stun;
  std::function<std::optional<std::string>()> birthday_setting = birthday_setting_from_env;

  static NegotiationEnv defaults(core::RuntimeContext rt);
};

// Values the negotiation writes into its state cell.
inline constexpr std::uint8_t kStateNegotiating = 1;
inline constexpr std::uint8_t kStateEstablished = 2;
inline constexpr std::uint8_t kStateFailed = 3;

class Negotiation {
 public:
  using StateCell = std::shared_ptr<std::atomic<std::uint8_t>>;

  // A new attempt with a session id of 16 lower-case hex digits from the system's random source.
  static std::shared_ptr<Negotiation> with_state(StateCell state, NegotiationEnv env);
  // The same with a chosen session id (tests).
  static std::shared_ptr<Negotiation> with_session(std::string session_id, StateCell state, NegotiationEnv env);

  const std::string& session_id() const { return session_id_; }
  void set_state(std::uint8_t value) const;

  // Runs the attempt. Signals go out on `to_relay` (each send waits for room); relay texts beginning
  // "p2p_" come in on `from_relay`.
  static core::Awaitable<Outcome> run(std::shared_ptr<Negotiation> self, core::Sender<std::string> to_relay,
                                      core::Receiver<std::string> from_relay);

  Negotiation(std::string session_id, StateCell state, NegotiationEnv env);

 private:
  struct Commit;

  Outcome fail_outcome(AttemptBuilder builder, std::string_view reason) const;
  core::Awaitable<void> burst_toward(P2pTransport& transport, const std::vector<SocketAddr>& targets) const;
  core::Awaitable<Outcome> finish_after_punch(Commit commit) const;
  core::Awaitable<bool> commit_probe(P2pTransport& transport) const;
  core::Awaitable<void> send_signal(const core::Sender<std::string>& to_relay, const P2pSignal& signal) const;
  TransportContext transport_context() const;

  std::string session_id_;
  StateCell state_;
  NegotiationEnv env_;
};

}  // namespace korvel::p2p
