// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/tunnel/direct_path.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/p2p/p2p_packet.hpp"
#include "korvel-agent/runtime/blocking_pool.hpp"
#include "korvel-agent/tunnel/tunnel_registers.hpp"

namespace korvel::core::tunnel {

namespace {

auto direct_path_log() { return logger("core::tunnel"); }

// "host:port,host:port"; entries that do not parse are left out.
std::vector<p2p::StunServer> parse_stun_list(std::string_view text) {
  std::vector<p2p::StunServer> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string port_text(item.substr(colon + 1));
    char* end = nullptr;
    const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || port == 0 || port > 65535) continue;
    out.push_back(p2p::StunServer{std::string(item.substr(0, colon)), static_cast<std::uint16_t>(port)});
  }
  return out;
}

}  // namespace

NegotiateFn system_negotiation() {
  return [](NegotiationStateCell state, Sender<std::string> to_relay,
            Receiver<std::string> from_relay) -> Awaitable<p2p::Outcome> {
    // Socket binds are the only blocking work of a negotiation.
    static const auto pool = std::make_shared<BlockingPool>(2);
    const auto ex = co_await boost::asio::this_coro::executor;
    p2p::NegotiationEnv env = p2p::NegotiationEnv::defaults(RuntimeContext{ex, std::make_shared<SteadyClock>(), pool});
    if (const char* stun = std::getenv("TARVO_STUN_SERVERS")) {
      env.stun.v4 = parse_stun_list(stun);
      env.stun.v6.clear();
    }
    auto negotiation = p2p::Negotiation::with_state(std::move(state), std::move(env));
    auto run = p2p::Negotiation::run(std::move(negotiation), std::move(to_relay), std::move(from_relay));
    p2p::Outcome outcome = co_await std::move(run);
    co_return outcome;
  };
}

NegotiateFn relay_only_negotiation() {
  return [](NegotiationStateCell, Sender<std::string>, Receiver<std::string> from_relay) -> Awaitable<p2p::Outcome> {
    while (co_await from_relay.recv()) {
    }
    p2p::Outcome outcome = p2p::Failed{"bridge ended"};
    co_return outcome;
  };
}

std::uint64_t fallback_cooldown_secs(std::uint32_t count) {
  const std::uint32_t shift = std::min<std::uint32_t>(count == 0 ? 0 : count - 1, 4);
  return std::min<std::uint64_t>(std::uint64_t{90} << shift, 900);
}

bool quality_degraded(const p2p::LinkQuality& q, std::uint64_t dwell_secs, std::uint64_t relay_rtt_ms) {
  if (q.misses > 2 || q.losses > 1) return true;
  if (dwell_secs < 60 || relay_rtt_ms == 0) return false;
  const std::uint64_t limit = relay_rtt_ms + relay_rtt_ms / 2;
  return q.rtt_ms > limit && q.rtt_ms >= 150;
}

FrameRoute route_frame(ByteView frame, bool in_grace) {
  FrameRoute route;
  route.reliable = frame.size() >= 2 && frame[0] == 2 && p2p::is_reliable_frame(frame[1]);
  route.relay = route.reliable || (in_grace && frame.size() >= 2 && frame[1] == 0x90);
  return route;
}

// ---- The negotiation task -----------------------------------------------------------------------------------

// Whether anybody still waits for the negotiation's result; a path established after the bridge went away
// is shut down by the task itself.
struct DirectPath::Abandon {
  std::mutex mutex;
  bool abandoned = false;
  std::shared_ptr<p2p::P2pTransport> unclaimed;  // an established path whose result was not taken yet
};

namespace {

Awaitable<p2p::Outcome> run_negotiation(NegotiateFn negotiate, NegotiationStateCell state, Sender<std::string> to_relay,
                                        Receiver<std::string> from_relay,
                                        std::shared_ptr<DirectPath::Abandon> abandon) {
  auto run = negotiate(std::move(state), std::move(to_relay), std::move(from_relay));
  p2p::Outcome outcome = co_await std::move(run);
  if (auto* established = std::get_if<p2p::Established>(&outcome)) {
    std::unique_lock lock(abandon->mutex);
    if (abandon->abandoned) {
      lock.unlock();
      established->transport->shutdown();
      direct_path_log()->debug("P2P path established after its bridge ended; shut down");
      co_return p2p::Failed{"bridge ended"};
    }
    abandon->unclaimed = established->transport;
  }
  co_return outcome;
}

}  // namespace

// ---- DirectPath ---------------------------------------------------------------------------------------------

DirectPath::DirectPath(NegotiateFn negotiate, NegotiationStateCell state, P2pCryptoFlag flag, Clock& clock,
                       Executor executor, std::function<bool(std::string)> send_relay_text)
    : negotiate_(std::move(negotiate)),
      state_(std::move(state)),
      flag_(std::move(flag)),
      clock_(clock),
      executor_(std::move(executor)),
      send_relay_text_(std::move(send_relay_text)) {
  auto [tx, rx] = channel<p2p::IncomingFrame>(1);
  silent_frames_ = std::move(tx);
  frames_ = std::move(rx);
}

DirectPath::~DirectPath() {
  if (flag_) flag_->store(false, std::memory_order_relaxed);
  if (transport_) transport_->shutdown();
  if (abandon_) {
    std::shared_ptr<p2p::P2pTransport> unclaimed;
    {
      std::lock_guard lock(abandon_->mutex);
      abandon_->abandoned = true;
      unclaimed = std::move(abandon_->unclaimed);
    }
    if (unclaimed) unclaimed->shutdown();
  }
  if (frames_) frames_.close();
  if (from_negotiation_) from_negotiation_.close();
}

void DirectPath::start() { spawn_negotiation(); }

void DirectPath::spawn_negotiation() {
  auto [to_tx, to_rx] = channel<std::string>(kSignalCapacity);
  auto [from_tx, from_rx] = channel<std::string>(kSignalCapacity);
  if (abandon_) {
    std::lock_guard lock(abandon_->mutex);
    abandon_->abandoned = true;
  }
  abandon_ = std::make_shared<Abandon>();
  to_negotiation_ = std::move(to_tx);
  if (from_negotiation_) from_negotiation_.close();
  from_negotiation_ = std::move(from_rx);
  negotiation_ = spawn(executor_, run_negotiation(negotiate_, state_, std::move(from_tx), std::move(to_rx), abandon_));
  negotiation_finished_ = false;
}

void DirectPath::reoffer_if_due() {
  if (!reoffer_wanted_ || !negotiation_finished_ || transport_) return;
  if (reoffer_deadline_ && clock_.now() < *reoffer_deadline_) return;
  reoffer_wanted_ = false;
  reoffer_deadline_.reset();
  spawn_negotiation();
  direct_path_log()->info("P2P re-offer: spawning fresh negotiation");
}

detail::Readiness* DirectPath::signal_source() {
  if (!from_negotiation_ || from_negotiation_.is_finished()) return nullptr;
  return &from_negotiation_.ready_source();
}

detail::Readiness* DirectPath::outcome_source() {
  if (negotiation_finished_ || !negotiation_) return nullptr;
  return &negotiation_.ready_source();
}

detail::Readiness* DirectPath::frame_source() {
  if (!frames_ || frames_.is_finished()) return nullptr;
  return &frames_.ready_source();
}

bool DirectPath::on_signal() {
  auto text = from_negotiation_.try_recv();
  if (!text) return true;
  if (!send_relay_text_(std::move(*text))) {
    direct_path_log()->info("Relay closed during P2P signaling");
    return false;
  }
  return true;
}

Awaitable<void> DirectPath::on_outcome() {
  auto result = co_await negotiation_.join();
  negotiation_finished_ = true;
  if (!result) {
    direct_path_log()->warn("P2P task join error: {}", result.error().to_string());
    co_return;
  }
  if (auto* failed = std::get_if<p2p::Failed>(&*result)) {
    direct_path_log()->info("P2P negotiation failed ({}), staying on relay", failed->reason);
    reoffer_deadline_ = clock_.now() + kReofferAfterFailure;
    co_return;
  }
  auto& established = std::get<p2p::Established>(*result);
  {
    std::lock_guard lock(abandon_->mutex);
    abandon_->unclaimed.reset();
  }
  direct_path_log()->info("P2P established with {}, switching data path", established.peer.to_string());
  if (transport_) transport_->shutdown();
  transport_ = std::move(established.transport);
  frames_ = std::move(established.frames);
  silent_frames_ = Sender<p2p::IncomingFrame>();
  if (flag_) flag_->store(true, std::memory_order_relaxed);
  up_since_ = clock_.now();
}

std::optional<p2p::IncomingFrame> DirectPath::take_frame() { return frames_.try_recv(); }

Awaitable<void> DirectPath::to_negotiation(std::string text) {
  if (!to_negotiation_) co_return;
  auto sending = to_negotiation_.send(std::move(text));
  (void)co_await std::move(sending);
}

void DirectPath::replace_frames() {
  auto [tx, rx] = channel<p2p::IncomingFrame>(1);
  frames_ = std::move(rx);  // the old receiver is closed and drained
  silent_frames_ = Sender<p2p::IncomingFrame>();
}

Awaitable<void> DirectPath::drop_transport() {
  auto transport = std::move(transport_);
  co_await transport->soft_down();
  if (flag_) flag_->store(false, std::memory_order_relaxed);
  replace_frames();
}

Awaitable<void> DirectPath::fall_back(std::string_view reason) {
  auto transport = transport_;
  co_await transport->soft_down();
  p2p::P2pSignal demote(p2p::P2pDemoted{"", std::string(reason)});
  auto json = demote.to_json();
  (void)send_relay_text_(json ? std::move(*json) : std::string());
  transport_.reset();
  if (flag_) flag_->store(false, std::memory_order_relaxed);
  replace_frames();
  const TimePoint now = clock_.now();
  const auto up_since = std::exchange(up_since_, std::nullopt);
  if (up_since && now - *up_since >= kLongDirectPath) fallback_count_ = 0;
  if (fallback_count_ < UINT32_MAX) ++fallback_count_;
  const std::uint64_t cooldown = fallback_cooldown_secs(fallback_count_);
  reoffer_deadline_ = now + std::chrono::seconds(cooldown);
  direct_path_log()->info("P2P fallback #{}: re-offer cooldown {}s", fallback_count_, cooldown);
  grace_deadline_.reset();
}

Awaitable<void> DirectPath::on_app_demoted() {
  if (transport_) co_await drop_transport();
  up_since_.reset();
  grace_deadline_.reset();
  reoffer_deadline_ = clock_.now() + kReofferAfterDemote;
  direct_path_log()->info("App demoted P2P (relay notice); media reverted to relay, re-offer in 120s");
}

Awaitable<void> DirectPath::on_app_left() {
  if (transport_) co_await drop_transport();
  up_since_.reset();
  grace_deadline_.reset();
}

void DirectPath::on_app_back() {
  reoffer_deadline_.reset();
  reoffer_wanted_ = true;
}

Awaitable<bool> DirectPath::send_server_frame(const Buffer& frame) {
  const FrameRoute route = route_frame(frame.view(), in_grace(clock_.now()));
  auto transport = transport_;
  auto sending = transport->send_packet(p2p::msg::kData, std::span<const std::uint8_t>(frame.data(), frame.size()),
                                        route.reliable);
  auto sent = co_await std::move(sending);
  if (!sent) direct_path_log()->debug("P2P send_payload failed: {}", sent.error());
  co_return route.relay;
}

Awaitable<bool> DirectPath::on_tick(bool awaiting_next_app) {
  bool fell_back = false;
  if (transport_) {
    const bool stopped = transport_->is_stopped();
    const std::uint64_t idle = whole_seconds(transport_->idle_for());
    const TimePoint now = clock_.now();
    const p2p::LinkQuality q = transport_->quality();
    const std::uint64_t dwell = up_since_ ? whole_seconds(now - *up_since_) : 0;
    const std::uint64_t relay = relay_ws_rtt_ms().value_or(0);
    if (stopped) {
      direct_path_log()->warn("P2P peer stopped (GOODBYE/timeout), reverting to relay");
      co_await fall_back("peer_stopped");
      fell_back = true;
    } else if (idle >= kDirectIdleLimitSecs) {
      direct_path_log()->warn("P2P soft-down idle {}s (threshold {}s), reverting to relay", idle, kDirectIdleLimitSecs);
      co_await fall_back("idle");
      fell_back = true;
    } else if (!grace_deadline_ && quality_degraded(q, dwell, relay)) {
      grace_deadline_ = now + kQualityGrace;
      direct_path_log()->warn("P2P quality degraded (misses={} losses={} rtt={}ms relay={}ms dwell={}s): 2s relay-mirror grace",
                  q.misses, q.losses, q.rtt_ms, relay, dwell);
    } else if (grace_deadline_ && now >= *grace_deadline_) {
      direct_path_log()->warn("P2P demote grace elapsed, reverting to relay");
      co_await fall_back("quality");
      fell_back = true;
    }
  }
  if (negotiation_finished_ && !awaiting_next_app && !transport_ && reoffer_deadline_ &&
      clock_.now() >= *reoffer_deadline_) {
    reoffer_wanted_ = true;
  }
  co_return fell_back;
}

}  // namespace korvel::core::tunnel
