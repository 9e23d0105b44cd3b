#include "testing/p2p/transport_harness.hpp"

#include <gtest/gtest.h>

namespace korvel::testing {

namespace {
core::Awaitable<core::Expected<void>> send_on(std::shared_ptr<p2p::P2pTransport> t, std::uint8_t msg_type,
                                              std::vector<std::uint8_t> payload, bool reliable) {
  auto sent = co_await t->send_packet(msg_type, payload, reliable);
  co_return sent;
}

core::Awaitable<void> soft_down_on(std::shared_ptr<p2p::P2pTransport> t) { co_await t->soft_down(); }
}  // namespace

p2p::TransportContext virtual_context(const core::Executor& executor, const std::shared_ptr<core::Clock>& clock) {
  const auto origin = clock->now() - std::chrono::seconds(1);
  return p2p::TransportContext{executor, clock, [clock, origin] {
                                 return static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::microseconds>(clock->now() - origin)
                                         .count());
                               }};
}

TransportHarness::TransportHarness(Options opts)
    : options(opts),
      net(MemoryNetwork::create(rt.executor(), rt.context().clock)),
      local_socket(net->bind(opts.local, opts.dual_stack)),
      remote_socket(net->bind(opts.remote)),
      peer(remote_socket, opts.local),
      start(rt.clock().now()) {
  auto [frame_tx, frame_rx] = core::channel<p2p::IncomingFrame>(opts.frame_capacity);
  auto [punch_tx, punch_receiver] = core::oneshot<p2p::SocketAddr>();
  frames = std::move(frame_rx);
  punch_rx.emplace(std::move(punch_receiver));
  p2p::P2pTransportConfig config;
  config.peer = opts.remote;
  config.punch_tx.emplace(std::move(punch_tx));
  config.frame_tx = std::move(frame_tx);
  config.punch_id = opts.punch_id;
  auto created = p2p::P2pTransport::with_socket(virtual_context(rt.executor(), rt.context().clock), local_socket,
                                                std::move(config));
  EXPECT_TRUE(created.has_value());
  if (created) {
    transport = created->transport;
    local_addr = created->local;
  }
}

TransportHarness::~TransportHarness() {
  if (transport) transport->shutdown();
  rt.run_ready();
}

void TransportHarness::spawn() { io = transport->spawn_io(); }

core::Expected<void> TransportHarness::send(std::uint8_t msg_type, std::vector<std::uint8_t> payload, bool reliable) {
  auto done = rt.run(send_on(transport, msg_type, std::move(payload), reliable));
  if (!done || !done->has_value()) {
    ADD_FAILURE() << "send_packet did not finish";
    return core::unexpected(core::Error("send_packet did not finish"));
  }
  return std::move(**done);
}

core::JoinHandle<core::Expected<void>> TransportHarness::start_send(std::uint8_t msg_type,
                                                                    std::vector<std::uint8_t> payload, bool reliable) {
  return core::spawn(rt.executor(), send_on(transport, msg_type, std::move(payload), reliable));
}

void TransportHarness::soft_down() {
  auto done = rt.run(soft_down_on(transport));
  EXPECT_TRUE(done.has_value());
}

std::vector<p2p::IncomingFrame> TransportHarness::take_frames() {
  std::vector<p2p::IncomingFrame> out;
  while (auto f = frames.try_recv()) out.push_back(std::move(*f));
  return out;
}

long TransportHarness::ms_at(core::TimePoint t) const {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

}  // namespace korvel::testing
