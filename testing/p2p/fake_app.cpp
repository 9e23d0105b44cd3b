#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "testing/p2p/fake_app.hpp"

#include <utility>

#include "korvel-agent/p2p/p2p_candidates.hpp"
#include "korvel-agent/p2p/p2p_packet.hpp"
#include "korvel-agent/p2p/p2p_reassembly.hpp"
#include "korvel-agent/p2p/stun.hpp"

namespace korvel::testing {

using namespace std::chrono_literals;

struct FakeApp::State {
  core::Executor executor;
  std::shared_ptr<core::Clock> clock;
  std::function<std::uint64_t()> wall_ms;
  std::shared_ptr<p2p::DatagramSocket> socket;
  FakeAppOptions options;
  bool local_is_v6 = false;

  mutable std::mutex mutex;
  std::vector<p2p::P2pSignal> signals;
  std::optional<p2p::SocketAddr> agent;
  std::size_t probes = 0;
  std::atomic<std::size_t> punches{0};
  std::vector<FakeApp::Received> frames;
  std::atomic<std::uint32_t> next_seq{1};
  std::atomic<bool> heard{false};
};

namespace {

core::Awaitable<void> send_text(const core::Sender<std::string>& to_agent, const p2p::P2pSignal& signal) {
  auto text = signal.to_json();
  if (!text) co_return;
  (void)co_await to_agent.send(std::move(*text));
}

// Answers the agent's datagrams for the life of the app.
core::Awaitable<void> responder(std::shared_ptr<FakeApp::State> st) {
  std::vector<std::uint8_t> buf(65'536);
  p2p::Reassembly joiner;
  std::vector<std::uint8_t> joined;
  for (;;) {
    auto got = st->socket->try_recv_from(buf);
    if (!got) {
      co_await st->socket->readable();
      continue;
    }
    if (!*got) continue;
    const p2p::RecvFrom received = **got;
    auto packet = p2p::decode_packet({buf.data(), received.size});
    if (!packet) continue;
    if (packet->msg_type == p2p::msg::kMsgFrag) {
      auto whole = joiner.ingest(packet->payload, std::chrono::steady_clock::now());
      if (!whole) continue;
      joined = std::move(*whole);
      packet = p2p::decode_packet(joined);
      if (!packet || packet->msg_type != p2p::msg::kData) continue;
    }
    std::vector<std::uint8_t> reply;
    switch (packet->msg_type) {
      case p2p::msg::kPunch:
        reply = p2p::encode_packet(p2p::kPacketVersion, 0, p2p::msg::kPunchAck, packet->payload);
        [[fallthrough]];
      case p2p::msg::kPunchAck: {
        std::lock_guard lock(st->mutex);
        if (!st->agent) st->agent = received.from.canonical();
        st->heard = true;
        break;
      }
      case p2p::msg::kProbe:
        if (!st->options.reply_probes) break;
        reply = p2p::encode_packet(p2p::kPacketVersion, 0, p2p::msg::kProbeReply, packet->payload);
        {
          std::lock_guard lock(st->mutex);
          ++st->probes;
        }
        break;
      case p2p::msg::kData:
        reply = p2p::encode_packet(p2p::kPacketVersion, packet->seq, p2p::msg::kAck, {});
        if (!packet->payload.empty()) {
          std::lock_guard lock(st->mutex);
          st->frames.push_back({{packet->payload.begin(), packet->payload.end()}, std::chrono::steady_clock::now()});
        }
        break;
      default:
        break;
    }
    if (!reply.empty()) (void)co_await st->socket->send_to(reply, received.from);
  }
}

core::Awaitable<void> punch_all(std::shared_ptr<FakeApp::State> st, std::vector<p2p::SocketAddr> targets,
                                std::array<std::uint8_t, 8> id) {
  for (int burst = 0; burst < 3; ++burst) {
    for (const auto& t : targets) {
      const auto packet = p2p::encode_packet(p2p::kPacketVersion, 1, p2p::msg::kPunch, id);
      (void)co_await st->socket->send_to(packet, t.destination_for(st->local_is_v6));
      ++st->punches;
    }
    co_await core::sleep_for(*st->clock, 10ms);
  }
}

// Go rounds until the agent is heard: each announced, then punched at its moment.
core::Awaitable<void> go_rounds(std::shared_ptr<FakeApp::State> st, core::Sender<std::string> to_agent,
                                std::vector<p2p::SocketAddr> targets, std::string sid, std::string offer_sid) {
  const FakeAppOptions& o = st->options;
  const auto punch_id = p2p::session_id_8(offer_sid);
  for (int round = 1; round <= o.go_rounds && !st->heard; ++round) {
    const auto lead_ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.go_lead).count();
    const p2p::P2pSignal go =
        p2p::P2pGo{sid, st->wall_ms() + static_cast<std::uint64_t>(lead_ms), static_cast<std::uint8_t>(round)};
    co_await send_text(to_agent, go);
    co_await core::sleep_for(*st->clock, o.go_lead);
    if (o.punch) co_await punch_all(st, targets, punch_id);
    co_await core::sleep_for(*st->clock, o.round_gap);
  }
}

core::Awaitable<void> app_main(std::shared_ptr<FakeApp::State> st, core::Receiver<std::string> from_agent,
                               core::Sender<std::string> to_agent, core::CancellationToken stop) {
  const FakeAppOptions& o = st->options;
  std::vector<p2p::Endpoint> srflx = o.srflx;
  if (o.stun_server) {
    const p2p::stun::TransactionId id = p2p::random_12();
    auto query = p2p::stun::query_with_socket_attempts(*st->socket, *o.stun_server, id, 2, *st->clock);
    auto mine = co_await std::move(query);
    if (mine) srflx.insert(srflx.begin(), p2p::to_endpoint(*mine));
  }
  (void)core::spawn(st->executor, responder(st), stop);

  bool answered = false;
  for (;;) {
    auto text = co_await from_agent.recv();
    if (!text) co_return;
    auto parsed = p2p::P2pSignal::from_json(*text);
    if (!parsed || !*parsed) continue;
    {
      std::lock_guard lock(st->mutex);
      st->signals.push_back(**parsed);
    }
    const auto* offer = (*parsed)->get_if<p2p::P2pOffer>();
    if (!offer || answered) continue;
    answered = true;
    if (o.on_offer) o.on_offer(*offer);
    if (!o.answer) continue;
    const std::string sid = o.session_id.value_or(offer->p2p_session_id);
    const p2p::P2pSignal answer = p2p::P2pAnswer{sid, srflx, o.host, o.nat_type};
    co_await send_text(to_agent, answer);
    auto targets = p2p::endpoints_to_addrs(offer->agent_srflx, offer->agent_host);
    (void)core::spawn(st->executor, go_rounds(st, to_agent, std::move(targets), sid, offer->p2p_session_id), stop);
  }
}

}  // namespace

FakeApp::FakeApp(core::Executor executor, std::shared_ptr<core::Clock> clock, std::function<std::uint64_t()> wall_ms,
                 std::shared_ptr<p2p::DatagramSocket> socket, FakeAppOptions options)
    : st_(std::make_shared<State>()) {
  st_->executor = std::move(executor);
  st_->clock = std::move(clock);
  st_->wall_ms = std::move(wall_ms);
  st_->socket = std::move(socket);
  st_->options = std::move(options);
  const auto local = st_->socket->local_addr();
  st_->local_is_v6 = local && local->is_v6();
}

FakeApp::~FakeApp() { stop_.cancel(); }

void FakeApp::start(core::Receiver<std::string> from_agent, core::Sender<std::string> to_agent) {
  (void)core::spawn(st_->executor, app_main(st_, std::move(from_agent), std::move(to_agent), stop_), stop_);
}

std::vector<p2p::P2pSignal> FakeApp::signals() const {
  std::lock_guard lock(st_->mutex);
  return st_->signals;
}

std::optional<p2p::SocketAddr> FakeApp::agent_address() const {
  std::lock_guard lock(st_->mutex);
  return st_->agent;
}

std::size_t FakeApp::probes_answered() const {
  std::lock_guard lock(st_->mutex);
  return st_->probes;
}

std::size_t FakeApp::punches_sent() const { return st_->punches; }

std::vector<FakeApp::Received> FakeApp::take_frames() {
  std::lock_guard lock(st_->mutex);
  return std::exchange(st_->frames, {});
}

bool FakeApp::send_frame(std::span<const std::uint8_t> frame) {
  const auto to = agent_address();
  if (!to || frame.size() + p2p::kHeaderLen > p2p::kMaxDatagram) return false;
  const auto packet = p2p::encode_packet(p2p::kPacketVersion, st_->next_seq++, p2p::msg::kData, frame);
  const auto sent = st_->socket->try_send_to(packet, to->destination_for(st_->local_is_v6));
  return sent && *sent;
}

}  // namespace korvel::testing
