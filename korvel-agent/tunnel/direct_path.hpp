#pragma once

// The direct-path half of a relay bridge: it runs a negotiation whose signals travel as relay texts, takes
// the transport a successful one hands over, decides which server frames go over UDP and which also over
// the relay, watches the path on each bridge tick, falls back to the relay when it degrades, idles, stops or
// the app demotes it, and offers a new negotiation after a cool-down. The bridge owns one and does the
// socket work around it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/p2p/p2p.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/wire/p2p_crypto_flag.hpp"

namespace korvel::core::tunnel {

using NegotiationStateCell = std::shared_ptr<std::atomic<std::uint8_t>>;

// One negotiation: signals out on `to_relay`, relay texts in on `from_relay`.
using NegotiateFn = std::function<Awaitable<p2p::Outcome>(NegotiationStateCell state, Sender<std::string> to_relay,
                                                          Receiver<std::string> from_relay)>;

// The agent's negotiation: real UDP sockets, the system resolver and the STUN servers of
// `TARVO_STUN_SERVERS` ("host:port,host:port", addresses or names; empty for none; it replaces the IPv4 list
// and drops the IPv6 query) or the built-in ones.
NegotiateFn system_negotiation();
// A negotiation that offers nothing and fails when the bridge goes away: a bridge that stays on the relay.
NegotiateFn relay_only_negotiation();

inline constexpr std::size_t kSignalCapacity = 16;
inline constexpr Duration kReofferAfterFailure = std::chrono::seconds(120);
inline constexpr Duration kReofferAfterDemote = std::chrono::seconds(120);
inline constexpr Duration kQualityGrace = std::chrono::seconds(2);
inline constexpr std::uint64_t kDirectIdleLimitSecs = 20;
inline constexpr Duration kLongDirectPath = std::chrono::seconds(300);

// Re-offer cool-down after fall-back number `count` (from 1): 90 s doubled per fall-back, at most 900 s.
std::uint64_t fallback_cooldown_secs(std::uint32_t count);

// The quality alarm: more than 2 misses, more than 1 loss, or after 60 s on the path a round-trip time of at
// least 150 ms above 1.5 times the relay's (`relay_rtt_ms` 0 when unknown).
bool quality_degraded(const p2p::LinkQuality& q, std::uint64_t dwell_secs, std::uint64_t relay_rtt_ms);

// Where a server frame goes while a transport exists.
struct FrameRoute {
  bool reliable = false;  // acknowledged on the direct path
  bool relay = false;     // also over the relay
};
FrameRoute route_frame(ByteView frame, bool in_grace);

class DirectPath {
 public:
  // `send_relay_text` writes one Text message through the relay socket's sink; false when that failed.
  DirectPath(NegotiateFn negotiate, NegotiationStateCell state, P2pCryptoFlag flag, Clock& clock, Executor executor,
             std::function<bool(std::string)> send_relay_text);
  // The bridge's end: flag lowered, transport shut down, channels closed, negotiation left to finish alone
  // (a path it still establishes is shut down at once).
  ~DirectPath();
  DirectPath(const DirectPath&) = delete;
  DirectPath& operator=(const DirectPath&) = delete;

  void start();
  // Loop head: a fresh negotiation when one is wanted, the last has finished, no transport is up and the
  // deadline has passed.
  void reoffer_if_due();

  bool up() const { return transport_ != nullptr; }
  bool in_grace(TimePoint now) const { return grace_deadline_ && now < *grace_deadline_; }

  // What the bridge waits on; null while there is nothing to wait for.
  detail::Readiness* signal_source();
  detail::Readiness* outcome_source();
  detail::Readiness* frame_source();

  // One signal from the negotiation to the relay; false when the relay write failed (the bridge ends).
  bool on_signal();
  Awaitable<void> on_outcome();
  // One frame that came over the direct path, or none.
  std::optional<p2p::IncomingFrame> take_frame();

  // A relay "p2p_" text for the negotiation (waits for room; a closed channel is ignored).
  Awaitable<void> to_negotiation(std::string text);
  Awaitable<void> on_app_demoted();
  Awaitable<void> on_app_left();
  // An app came back within the app-gone debounce: negotiate again at once.
  void on_app_back();

  // A server frame while the path is up: sent over UDP; true when it goes over the relay too.
  Awaitable<bool> send_server_frame(const Buffer& frame);

  // The checks of one bridge tick; true when the path fell back.
  Awaitable<bool> on_tick(bool awaiting_next_app);

  std::uint32_t fallback_count() const { return fallback_count_; }

  struct Abandon;

 private:
  void spawn_negotiation();
  Awaitable<void> fall_back(std::string_view reason);
  // Soft-down, flag lowered, frame receiver replaced, transport released.
  Awaitable<void> drop_transport();
  void replace_frames();

  NegotiateFn negotiate_;
  NegotiationStateCell state_;
  P2pCryptoFlag flag_;
  Clock& clock_;
  Executor executor_;
  std::function<bool(std::string)> send_relay_text_;

  JoinHandle<p2p::Outcome> negotiation_;
  std::shared_ptr<Abandon> abandon_;
  bool negotiation_finished_ = true;
  Sender<std::string> to_negotiation_;
  Receiver<std::string> from_negotiation_;
  std::shared_ptr<p2p::P2pTransport> transport_;
  Receiver<p2p::IncomingFrame> frames_;
  Sender<p2p::IncomingFrame> silent_frames_;  // holds the first channel open until a path exists
  std::optional<TimePoint> up_since_;
  bool reoffer_wanted_ = false;
  std::optional<TimePoint> reoffer_deadline_;
  std::optional<TimePoint> grace_deadline_;
  std::uint32_t fallback_count_ = 0;
};

}  // namespace korvel::core::tunnel
