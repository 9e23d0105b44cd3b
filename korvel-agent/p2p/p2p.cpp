// GCC 12 false positives inside coroutine frames (asio's frame allocator, a variant in a result).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/p2p/p2p.hpp"

#include <algorithm>

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/p2p/p2p_birthday.hpp"
#include "korvel-agent/p2p/p2p_packet.hpp"
#include "korvel-agent/runtime/select.hpp"

namespace korvel::p2p {

namespace {

using namespace std::chrono_literals;

constexpr auto kPunchBudget = 20s;
constexpr auto kOfferResend = 2s;
constexpr std::uint8_t kMaxRounds = 3;
constexpr std::uint64_t kMaxGoWaitMs = 2000;
constexpr std::size_t kFrameCapacity = 32;
constexpr int kBursts = 3;
constexpr auto kBurstGap = 10ms;
constexpr std::uint32_t kBurstJitterMs = 21;
constexpr auto kBeforeProbe = 350ms;
constexpr auto kProbeWindow = 2s;
constexpr auto kProbeStep = 250ms;
constexpr auto kFreshReply = 280ms;

spdlog::logger& p2p_log() {
  static const std::shared_ptr<spdlog::logger> logger = core::logger("core::p2p");
  return *logger;
}

std::string hex_session(const std::array<std::uint8_t, 8>& bytes) {
  // Two big-endian 32-bit words of 8 hex digits each: the bytes in order.
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::uint8_t replies_for(std::uint8_t rounds, std::uint8_t at_least) {
  return static_cast<std::uint8_t>(std::clamp<unsigned>(3u * rounds, at_least, 255));
}

bool has_v6(const std::vector<SocketAddr>& candidates, const std::vector<Endpoint>& hosts) {
  return std::any_of(candidates.begin(), candidates.end(), [](const SocketAddr& a) { return a.is_v6(); }) ||
         std::any_of(hosts.begin(), hosts.end(), [](const Endpoint& e) { return e.ip.find(':') != std::string::npos; });
}

}  // namespace

// What the commit phase needs from the wait loop.
struct Negotiation::Commit {
  std::shared_ptr<P2pTransport> transport;
  core::Receiver<IncomingFrame> frames;
  SocketAddr peer;
  std::vector<SocketAddr> targets;
  std::vector<SocketAddr> candidates;  // for telemetry only
  SocketAddr local;                    // the negotiation socket's, for telemetry only
  AttemptBuilder builder;
  core::Sender<std::string> to_relay;
  std::string_view via;
  std::uint8_t rounds = 0;
};

NegotiationEnv NegotiationEnv::defaults(core::RuntimeContext rt) {
  NegotiationEnv env;
  env.rt = rt;
  env.bind = [rt]() { return bind_p2p_socket(rt); };
  env.resolver = core::HostResolver::system();
  env.dead_stun = DeadStun::process();
  return env;
}

Negotiation::Negotiation(std::string session_id, StateCell state, NegotiationEnv env)
    : session_id_(std::move(session_id)), state_(std::move(state)), env_(std::move(env)) {
  if (!env_.dead_stun) env_.dead_stun = DeadStun::process();
  if (!env_.resolver) env_.resolver = core::HostResolver::system();
  if (!env_.bind) {
    env_.bind = [rt = env_.rt]() { return bind_p2p_socket(rt); };
  }
}

std::shared_ptr<Negotiation> Negotiation::with_state(StateCell state, NegotiationEnv env) {
  return with_session(hex_session(random_8()), std::move(state), std::move(env));
}

std::shared_ptr<Negotiation> Negotiation::with_session(std::string session_id, StateCell state, NegotiationEnv env) {
  return std::make_shared<Negotiation>(std::move(session_id), std::move(state), std::move(env));
}

void Negotiation::set_state(std::uint8_t value) const {
  if (state_) state_->store(value, std::memory_order_relaxed);
}

TransportContext Negotiation::transport_context() const {
  return TransportContext{env_.rt.executor, env_.rt.clock, env_.elapsed_us};
}

Outcome Negotiation::fail_outcome(AttemptBuilder builder, std::string_view reason) const {
  const Attempt attempt = std::move(builder).finish("fail", reason, env_.rt.clock->now());
  attempt.emit();
  set_state(kStateFailed);
  return Failed{std::string(reason)};
}

core::Awaitable<void> Negotiation::send_signal(const core::Sender<std::string>& to_relay,
                                               const P2pSignal& signal) const {
  auto text = signal.to_json();
  if (!text) co_return;
  (void)co_await to_relay.send(std::move(*text));  // a failed send is ignored
}

core::Awaitable<void> Negotiation::burst_toward(P2pTransport& transport, const std::vector<SocketAddr>& targets) const {
  const auto id = session_id_8(session_id_);
  for (int burst = 0; burst < kBursts; ++burst) {
    for (const auto& target : targets) {
      transport.set_peer(target);
      (void)co_await transport.send_control(msg::kPunch, id, false);
    }
    if (burst + 1 < kBursts) {
      const auto gap = kBurstGap + std::chrono::milliseconds(rand_u32() % kBurstJitterMs);
      co_await core::sleep_for(*env_.rt.clock, gap);
    }
  }
}

core::Awaitable<bool> Negotiation::commit_probe(P2pTransport& transport) const {
  core::Clock& clock = *env_.rt.clock;
  const auto deadline = clock.now() + kProbeWindow;
  const std::span<const std::uint8_t> empty;
  for (;;) {
    if (clock.now() >= deadline) {
      // Whole seconds: anything heard within the last 2 s passes.
      co_return std::chrono::duration_cast<std::chrono::seconds>(transport.idle_for()) < 2s;
    }
    (void)co_await transport.send_control(msg::kProbe, empty, false);
    co_await core::sleep_for(clock, kProbeStep);
    if (transport.idle_for() < kFreshReply) co_return true;
  }
}

core::Awaitable<Outcome> Negotiation::finish_after_punch(Commit c) const {
  std::vector<SocketAddr> known = c.candidates;
  known.push_back(c.local);
  c.builder.set_peer_reflexive(true);
  c.builder.set_peer_reflexive_novel(is_novel_peer(c.peer, known));
  c.builder.set_punch_replies(replies_for(c.rounds, 3));
  c.builder.set_via(c.via);

  c.transport->set_peer(c.peer);
  const P2pSignal heard = P2pPunchReceived{session_id_, format_socket(c.peer)};
  co_await send_signal(c.to_relay, heard);

  push_unique_addr(c.targets, c.peer);
  co_await burst_toward(*c.transport, c.targets);
  co_await core::sleep_for(*env_.rt.clock, kBeforeProbe);

  if (co_await commit_probe(*c.transport)) {
    const P2pSignal done = P2pEstablished{session_id_, std::string(c.via)};
    co_await send_signal(c.to_relay, done);
    p2p_log().info("P2P negotiation complete (T_commit ok), transport handed to caller");
    // Probes sent before the app was there are not the path's fault: the tunnel starts from a clean slate.
    c.transport->reset_probe_counters();
    const Attempt attempt = std::move(c.builder).ok(env_.rt.clock->now());
    attempt.emit();
    set_state(kStateEstablished);
    Outcome up = Established{c.peer, std::move(c.transport), std::move(c.frames)};
    co_return up;
  }
  p2p_log().warn("P2P T_commit probe failed; staying on relay");
  c.transport->shutdown();
  const P2pSignal failed = P2pFailed{session_id_, "commit_timeout"};
  co_await send_signal(c.to_relay, failed);
  co_return fail_outcome(std::move(c.builder), "commit_timeout");
}

core::Awaitable<Outcome> Negotiation::run(std::shared_ptr<Negotiation> self, core::Sender<std::string> to_relay,
                                          core::Receiver<std::string> from_relay) {
  const Negotiation& n = *self;
  const NegotiationEnv& env = n.env_;
  core::Clock& clock = *env.rt.clock;
  const std::string& sid = n.session_id_;

  // 1. Start.
  n.set_state(kStateNegotiating);
  AttemptBuilder builder(sid, clock.now());

  // 2. The negotiation socket.
  auto bound = co_await env.bind();
  if (!bound) {
    p2p_log().warn("P2P bind UDP socket: {}", bound.error().to_string());
    co_return n.fail_outcome(std::move(builder), "bind_error");
  }
  const std::shared_ptr<DatagramSocket> socket = bound->socket;
  const SocketAddr local = bound->local;

  // 3. Server-reflexive candidates over IPv4.
  GatherContext gather_ctx{clock, *env.dead_stun, *env.resolver};
  auto gathering = gather_v4(*socket, env.stun.v4, gather_ctx);
  Gathered gathered = co_await std::move(gathering);
  if (gathered.candidates.empty()) {
    const P2pSignal failed = P2pFailed{sid, "stun_failed"};
    co_await n.send_signal(to_relay, failed);
    co_return n.fail_outcome(std::move(builder), "stun_failed");
  }
  std::vector<SocketAddr> candidates = std::move(gathered.candidates);
  const NatType nat = gathered.nat;

  // 4. IPv6 query and birthday sockets.
  co_await query_v6(*socket, env.stun.v6, gather_ctx, candidates);
  std::optional<std::string> birthday_setting;
  if (env.birthday_setting) birthday_setting = env.birthday_setting();
  const std::uint8_t budget = birthday_socket_budget(nat, birthday_setting);
  auto preparing = prepare_birthday_sockets(budget, nat, env.bind, gathered.answered.front(), env.rt.executor,
                                            env.rt.clock, candidates);
  std::vector<std::shared_ptr<DatagramSocket>> extras = co_await std::move(preparing);

  // 5. Host candidates and the summary.
  const std::vector<Endpoint> hosts = host_endpoints_for_port(local.port, env.route);
  const bool ipv6 = has_v6(candidates, hosts);
  const std::size_t socks = std::min<std::size_t>(extras.size() + 1, 255);
  builder.set_local_nat(nat_text(nat));
  builder.set_cand_host(hosts.size());
  builder.set_cand_srflx(candidates.size());
  builder.set_ipv6(ipv6);
  builder.set_upnp("skip");
  p2p_log().info("P2P candidates gathered: hosts={} srflx={} nat={} ipv6={} socks={}", hosts.size(), candidates.size(),
             nat_text(nat), ipv6, socks);
  for (const auto& c : candidates) p2p_log().info("P2P srflx {}", redact_endpoint(c));

  // 6. A symmetric NAT without extra sockets cannot be punched.
  if (nat == NatType::Symmetric && extras.empty()) {
    p2p_log().warn("P2P local NAT symmetric and birthday unavailable; relay-only");
    const P2pSignal failed = P2pFailed{sid, "nat_symmetric"};
    co_await n.send_signal(to_relay, failed);
    co_return n.fail_outcome(std::move(builder), "local_nat_symmetric");
  }

  // 7. The offer.
  P2pOffer offer;
  for (const auto& c : candidates) offer.agent_srflx.push_back(to_endpoint(c));
  offer.agent_host = hosts;
  offer.nat_type = std::string(nat_text(nat));
  offer.p2p_session_id = sid;
  offer.offer_unix_ms = env.wall_ms();
  offer.max_rounds = kMaxRounds;
  auto offer_json = P2pSignal(std::move(offer)).to_json();
  if (!offer_json) {
    p2p_log().warn("P2P offer serialize: {}", offer_json.error().to_string());
    co_return n.fail_outcome(std::move(builder), "offer_serialize");
  }
  const std::string offer_text = std::move(*offer_json);

  // 8. Send it.
  {
    std::string first = offer_text;
    auto sent = co_await to_relay.send(std::move(first));
    if (!sent) co_return n.fail_outcome(std::move(builder), "relay_text_send_failed");
  }
  p2p_log().info("P2P offer sent, waiting for App (answer/sync/punch)...");

  // 9. The primary transport on the negotiation socket.
  const PunchId punch_id = session_id_8(sid);
  auto [punch_tx, punch_rx_value] = core::oneshot<SocketAddr>();
  std::optional<core::OneShotReceiver<SocketAddr>> punch_rx(std::move(punch_rx_value));
  auto [frame_tx, frame_rx] = core::channel<IncomingFrame>(kFrameCapacity);
  P2pTransportConfig config;
  config.peer = candidates.front().canonical();
  config.punch_tx.emplace(std::move(punch_tx));
  config.frame_tx = std::move(frame_tx);
  config.punch_id = punch_id;
  auto created = P2pTransport::with_socket(n.transport_context(), socket, std::move(config));
  if (!created) {
    p2p_log().warn("P2P transport init: {}", created.error().to_string());
    co_return n.fail_outcome(std::move(builder), "transport_init");
  }
  std::shared_ptr<P2pTransport> transport = created->transport;
  core::Receiver<IncomingFrame> frames = std::move(frame_rx);
  (void)transport->spawn_io();

  // 10. Listeners on the extra sockets.
  core::Receiver<PunchWinner> winners =
      start_punch_listeners(env.rt.executor, env.rt.clock, std::move(extras), punch_id);

  // 11. The waiting state.
  const auto deadline = clock.now() + kPunchBudget;
  auto next_resend = clock.now() + kOfferResend;
  std::string_view remote_nat = "unknown";
  std::string_view via = "primary";
  std::uint8_t rounds = 0;
  struct Go {
    core::TimePoint at;
    std::uint8_t round;
  };
  std::optional<Go> go;
  std::vector<SocketAddr> targets;
  bool answered = false;

  auto commit = [&](std::shared_ptr<P2pTransport> t, core::Receiver<IncomingFrame> rx, SocketAddr peer) {
    return Commit{std::move(t), std::move(rx), peer, targets, candidates, local, std::move(builder), to_relay, via,
                  rounds};
  };

  // 12. The wait loop.
  for (;;) {
    // 12.1 Out of time.
    if (clock.now() >= deadline) {
      p2p_log().warn("P2P no PUNCH within budget");
      transport->shutdown();
      const P2pSignal failed = P2pFailed{sid, "punch_timeout"};
      co_await n.send_signal(to_relay, failed);
      builder.set_punch_replies(replies_for(rounds, 0));
      co_return n.fail_outcome(std::move(builder), "punch_timeout");
    }
    // 12.2 A go round is due.
    if (go && clock.now() >= go->at) {
      const std::uint8_t round = go->round;
      go.reset();
      if (!targets.empty()) co_await n.burst_toward(*transport, targets);
      p2p_log().info("P2P go round={} targets={} fired", round, targets.size());
    }
    // 12.3 Offer again while unanswered.
    if (!answered && clock.now() >= next_resend) {
      std::string again = offer_text;
      auto sent = co_await to_relay.send(std::move(again));
      if (!sent) {
        transport->shutdown();
        co_return n.fail_outcome(std::move(builder), "relay_text_send_failed");
      }
      p2p_log().info("P2P offer retransmitted (waiting for answer)");
      next_resend = clock.now() + kOfferResend;
    }
    // 12.4 Wait for the first of the punch report, a birthday winner, a relay text and the next timer.
    auto wake = deadline;
    if (go) wake = std::min(wake, go->at);
    if (!answered) wake = std::min(wake, next_resend);
    wake = std::max(wake, clock.now() + 1ms);
    core::Deadline timer(clock, wake);
    enum class Source { Punch, Winner, Relay, Timer };
    std::vector<core::detail::Readiness*> sources;
    std::vector<Source> kinds;
    if (punch_rx) {
      sources.push_back(&punch_rx->ready_source());
      kinds.push_back(Source::Punch);
    }
    if (!winners.is_finished()) {
      sources.push_back(&winners.ready_source());
      kinds.push_back(Source::Winner);
    }
    sources.push_back(&from_relay.ready_source());
    kinds.push_back(Source::Relay);
    sources.push_back(&timer.ready_source());
    kinds.push_back(Source::Timer);
    const std::size_t first = rand_u32() % sources.size();
    const std::size_t ready = co_await core::detail::first_ready_of(sources, first);

    switch (kinds[ready]) {
      case Source::Timer:
        break;

      case Source::Punch: {
        auto peer = punch_rx->try_recv();
        if (!peer) {
          p2p_log().debug("P2P primary punch channel closed; waiting extras");
          punch_rx.reset();
          break;
        }
        p2p_log().info("P2P PUNCH received from {} via={}", redact_endpoint(*peer), via);
        Commit c = commit(transport, std::move(frames), *peer);
        auto committing = n.finish_after_punch(std::move(c));
        co_return co_await std::move(committing);
      }

      case Source::Winner: {
        auto won = winners.try_recv();
        if (!won) break;  // every listener has ended
        auto [winner_socket, source] = std::move(*won);
        p2p_log().info("P2P birthday hit on extra socket from {}", redact_endpoint(source));
        transport->shutdown();
        auto [birthday_tx, birthday_rx] = core::channel<IncomingFrame>(kFrameCapacity);
        P2pTransportConfig birthday_config;
        birthday_config.peer = source;
        birthday_config.frame_tx = std::move(birthday_tx);
        birthday_config.punch_id = punch_id;
        auto made = P2pTransport::with_socket(n.transport_context(), std::move(winner_socket),
                                              std::move(birthday_config));
        if (!made) {
          p2p_log().warn("P2P birthday transport init: {}", made.error().to_string());
          co_return n.fail_outcome(std::move(builder), "transport_init");
        }
        transport = made->transport;
        (void)transport->spawn_io();
        via = "birthday";
        Commit c = commit(transport, std::move(birthday_rx), source);
        auto committing = n.finish_after_punch(std::move(c));
        co_return co_await std::move(committing);
      }

      case Source::Relay: {
        auto text = from_relay.try_recv();
        if (!text) {
          if (!from_relay.is_finished()) break;
          transport->shutdown();
          co_return n.fail_outcome(std::move(builder), "relay_text_closed");
        }
        auto parsed = P2pSignal::from_json(*text);
        if (!parsed) {
          p2p_log().debug("P2P signal parse: {}", parsed.error().to_string());
          break;
        }
        if (!*parsed) break;  // not a signal
        const P2pSignal& signal = **parsed;
        auto ours = [&](const std::string& id) { return id.empty() || id == sid; };

        if (const auto* answer = signal.get_if<P2pAnswer>()) {
          if (!ours(answer->p2p_session_id)) break;
          if (answer->nat_type == "symmetric") {
            remote_nat = "symmetric";
            builder.set_remote_nat(remote_nat);
            p2p_log().warn("P2P remote NAT symmetric; abort");
            transport->shutdown();
            const P2pSignal failed = P2pFailed{sid, "remote_nat_symmetric"};
            co_await n.send_signal(to_relay, failed);
            co_return n.fail_outcome(std::move(builder), "remote_nat_symmetric");
          }
          remote_nat = answer->nat_type == "cone" ? "cone" : "unknown";
          builder.set_remote_nat(remote_nat);
          targets = endpoints_to_addrs(answer->app_srflx, answer->app_host);
          answered = true;
          p2p_log().info("P2P answer: {} peer targets, remote_nat={}", targets.size(), remote_nat);
        } else if (const auto* sync = signal.get_if<P2pSyncReq>()) {
          if (!ours(sync->p2p_session_id)) break;
          const P2pSignal resp = P2pSyncResp{sid, sync->t_app_ms, env.wall_ms()};
          co_await n.send_signal(to_relay, resp);
        } else if (const auto* g = signal.get_if<P2pGo>()) {
          if (!ours(g->p2p_session_id)) break;
          if (g->round > kMaxRounds || rounds >= kMaxRounds) break;
          ++rounds;
          const std::uint64_t now_ms = env.wall_ms();
          const std::uint64_t wait_ms =
              g->punch_at_unix_ms > now_ms ? std::min(g->punch_at_unix_ms - now_ms, kMaxGoWaitMs) : 0;
          go = Go{clock.now() + std::chrono::milliseconds(wait_ms), g->round};
          p2p_log().info("P2P go scheduled round={} wait_ms={} targets={}", g->round, wait_ms, targets.size());
        }
        // Every other signal, a failure report from the app included, leaves the attempt running.
        break;
      }
    }
  }
}

}  // namespace korvel::p2p
