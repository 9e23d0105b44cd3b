#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "testing/p2p/negotiation_harness.hpp"

#include <gtest/gtest.h>

#include "korvel-agent/p2p/p2p_packet.hpp"

namespace korvel::testing {

using namespace std::chrono_literals;

const p2p::SocketAddr NegotiationHarness::kAgentIp = p2p::SocketAddr::v4(10, 0, 0, 1, 0);
const p2p::SocketAddr NegotiationHarness::kAppAddr = p2p::SocketAddr::v4(192, 0, 2, 10, 5000);

p2p::SocketAddr NegotiationHarness::cone_map(const p2p::SocketAddr& source) {
  if (source.is_v4() && source.ip[0] == 10) return p2p::SocketAddr::v4(203, 0, 113, 1, source.port);
  return source;
}

NegotiationHarness::NegotiationHarness(Options opts)
    : options(std::move(opts)),
      net(MemoryNetwork::create(rt.executor(), rt.context().clock)),
      resolver(std::make_shared<MapResolver>()),
      dead(std::make_shared<p2p::DeadStun>()),
      started(rt.clock().now()) {
  env.stun.v4.clear();
  for (std::size_t i = 0; i < options.stun.size(); ++i) {
    const auto addr = p2p::SocketAddr::v4(198, 51, 100, static_cast<std::uint8_t>(i + 1), 3478);
    auto stun_options = options.stun[i];
    if (!stun_options.map && !stun_options.mapped) stun_options.map = cone_map;
    auto main = net->bind(addr);
    auto other = net->bind(p2p::SocketAddr::v4(198, 51, 100, static_cast<std::uint8_t>(i + 1), 3479));
    stun.push_back(std::make_unique<FakeStunServer>(rt.executor(), main, std::move(stun_options), other));
    env.stun.v4.push_back(p2p::StunServer{addr.to_string().substr(0, addr.to_string().find(':')), 3478});
  }
  env.stun.v6 = {p2p::StunHost{"stun.own.test", 3478}, p2p::StunHost{"stun.public.test", 19302}};
  env.rt = rt.context();
  env.elapsed_us = [clock = rt.context().clock, origin = started - 1s] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(clock->now() - origin).count());
  };
  env.wall_ms = [this] { return wall_ms(); };
  env.resolver = resolver;
  env.dead_stun = dead;
  env.route = p2p::RouteProbe{"127.0.0.1", "::1", 80};
  env.birthday_setting = [b = options.birthday] { return b; };
  env.bind = [this]() -> core::Awaitable<core::Expected<p2p::BoundSocket>> {
    if (options.binds_before_failure && binds_ >= *options.binds_before_failure) {
      co_return core::unexpected(core::Error("Too many open files").context("bind UDP socket"));
    }
    auto addr = kAgentIp;
    addr.port = static_cast<std::uint16_t>(40000 + binds_++);
    auto socket = net->bind(addr, options.dual_stack_sockets);
    agent_sockets.push_back(socket);
    auto local = socket->local_addr();
    if (options.unreadable_local_addr && binds_ == 1) socket->fail_local_addr();
    co_return p2p::BoundSocket{socket, *local};
  };
  app_socket = net->bind(kAppAddr);
  auto [agent_out_tx, agent_out_rx] = core::channel<std::string>(16);
  auto [agent_in_tx, agent_in_rx] = core::channel<std::string>(16);
  agent_tx_ = std::move(agent_out_tx);
  from_agent = std::move(agent_out_rx);
  to_agent = std::move(agent_in_tx);
  agent_rx_ = std::move(agent_in_rx);
}

NegotiationHarness::~NegotiationHarness() {
  app.reset();
  stun.clear();
  rt.run_ready();
}

void NegotiationHarness::start(std::string session_id) {
  negotiation = p2p::Negotiation::with_session(std::move(session_id), state, env);
  task = core::spawn(rt.executor(), p2p::Negotiation::run(negotiation, std::move(agent_tx_), std::move(agent_rx_)));
  rt.run_ready();
}

FakeApp& NegotiationHarness::attach_app(FakeAppOptions opts) {
  if (!opts.stun_server && !stun.empty()) opts.stun_server = stun.front()->address();
  app = std::make_unique<FakeApp>(rt.executor(), rt.context().clock, [this] { return wall_ms(); }, app_socket,
                                  std::move(opts));
  app->start(std::move(from_agent), to_agent);
  return *app;
}

std::vector<std::string> NegotiationHarness::take_texts() {
  std::vector<std::string> out;
  while (auto t = from_agent.try_recv()) out.push_back(std::move(*t));
  return out;
}

std::vector<p2p::P2pSignal> NegotiationHarness::take_signals() {
  std::vector<p2p::P2pSignal> out;
  for (const auto& t : take_texts()) {
    auto s = p2p::P2pSignal::from_json(t);
    EXPECT_TRUE(s && *s) << t;
    if (s && *s) out.push_back(**s);
  }
  return out;
}

void NegotiationHarness::send_text(const std::string& text) {
  EXPECT_TRUE(to_agent.try_send(text).has_value());
  rt.run_ready();
}

void NegotiationHarness::send(const p2p::P2pSignal& signal) { send_text(*signal.to_json()); }

std::optional<p2p::Outcome> NegotiationHarness::finish(core::Duration limit) {
  const auto end = rt.clock().now() + limit;
  for (;;) {
    rt.run_ready();
    if (task.is_finished()) {
      rt.run_ready();  // let the app read what was sent last
      auto r = task.join_blocking();
      if (!r) {
        ADD_FAILURE() << r.error().to_string();
        return std::nullopt;
      }
      return std::move(*r);
    }
    const auto next = rt.clock().next_deadline();
    if (!next || *next > end) return std::nullopt;
    rt.clock().advance_to(*next);
  }
}

std::uint64_t NegotiationHarness::wall_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      const_cast<TestRuntime&>(rt).clock().now() - started);
  return kWallStart + static_cast<std::uint64_t>(ms.count());
}

long NegotiationHarness::elapsed_ms() const {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(const_cast<TestRuntime&>(rt).clock().now() - started)
          .count());
}

std::vector<NetDatagram> NegotiationHarness::agent_datagrams(std::uint8_t msg_type) const {
  std::vector<NetDatagram> out;
  for (auto& d : net->sent()) {
    if (!d.from.is_v4() || d.from.ip[0] != 10) continue;
    const auto packet = p2p::decode_packet(d.bytes);
    if (packet && packet->msg_type == msg_type) out.push_back(d);
  }
  return out;
}

}  // namespace korvel::testing
