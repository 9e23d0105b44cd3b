// Two transports talking over the simulated link: reordering, duplication and loss, in virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "korvel-agent/p2p/p2p_transport.hpp"
#include "testing/log_capture.hpp"
#include "testing/p2p/delivery_check.hpp"
#include "testing/p2p/memory_network.hpp"
#include "testing/p2p/tap_socket.hpp"
#include "testing/p2p/transport_harness.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using korvel::testing::DeliveryLedger;
using korvel::testing::LinkModel;
using korvel::testing::MemoryNetwork;
using korvel::testing::TapSocket;
using korvel::testing::TestFrame;
using korvel::testing::TestRuntime;

// Sender A and receiver B on one simulated network, B's socket tapped.
struct Link {
  explicit Link(const LinkModel& model, std::uint64_t seed = 1) {
    net = MemoryNetwork::create(rt.executor(), rt.context().clock, seed);
    net->set_default_link(model);
    auto a_socket = net->bind(a_addr);
    TapSocket::Tap tap = [this](const SocketAddr&, std::span<const std::uint8_t> bytes) { ledger.on_datagram(bytes); };
    auto b_socket = std::make_shared<TapSocket>(net->bind(b_addr), std::move(tap));
    const auto ctx = korvel::testing::virtual_context(rt.executor(), rt.context().clock);
    std::tie(a, a_frames) = korvel::testing::open_transport(ctx, a_socket, b_addr);
    std::tie(b, b_frames) = korvel::testing::open_transport(ctx, b_socket, a_addr);
    a_io = a->spawn_io();
    b_io = b->spawn_io();
  }
  ~Link() {
    a->shutdown();
    b->shutdown();
    rt.run_ready();
  }

  // Sends every frame from A, one after the other, and lets the link settle; B's frames go to the ledger.
  void run(const std::vector<TestFrame>& frames, core::Duration settle) {
    auto sender = core::spawn(rt.executor(), korvel::testing::send_frames(a, frames));
    const auto end = rt.clock().now() + settle;
    while (rt.clock().now() < end) {
      rt.run_for(10ms);
      while (auto f = b_frames.try_recv()) ledger.on_frame(*f, frames);
    }
    EXPECT_TRUE(sender.is_finished());
  }

  TestRuntime rt;
  std::shared_ptr<MemoryNetwork> net;
  SocketAddr a_addr = SocketAddr::v4(10, 0, 0, 1, 4000);
  SocketAddr b_addr = SocketAddr::v4(10, 0, 0, 2, 5000);
  DeliveryLedger ledger;
  core::Receiver<IncomingFrame> a_frames, b_frames;
  std::shared_ptr<P2pTransport> a, b;
  core::JoinHandle<void> a_io, b_io;
};

// Without loss, every frame arrives once: fragments repeated or overtaken by the link are absorbed, and
// acknowledgements come back in time, so the sender adds no copy of its own. A whole DATA datagram that
// the link itself duplicates is delivered as often as it arrives: the transport does not suppress
// duplicates (the session's replay window does).
TEST(P2pLink, UnderReorderingAndDuplicationWithoutLossEveryFrameArrivesExactlyOnce) {
  Link link(LinkModel{.loss = 0.0, .duplicate = 0.2, .delay = 5ms, .jitter = 30ms});
  const auto frames = korvel::testing::mixed_frames(100);
  link.run(frames, 15s);
  EXPECT_EQ(link.ledger.check(frames), "");
  EXPECT_EQ(link.a->retransmissions(), 0u);
  EXPECT_EQ(link.a->pending_count(), 0u);
  EXPECT_GT(link.net->counters().duplicated, 50u);
  const auto order = link.ledger.delivery_order();
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "the link should have reordered frames";
}

TEST(P2pLink, UnderLossEveryReliableFrameArrivesThroughRetransmission) {
  Link link(LinkModel{.loss = 0.1, .duplicate = 0.0, .delay = 10ms, .jitter = 0ms}, 3);
  std::vector<TestFrame> frames;
  for (std::uint32_t i = 0; i < 80; ++i) frames.push_back(TestFrame{i, 0x82, 200, true});
  link.run(frames, 20s);
  std::map<std::uint32_t, int> seen;
  for (const auto i : link.ledger.delivery_order()) ++seen[i];
  for (const auto& f : frames) EXPECT_GE(seen[f.index], 1) << f.index;
  EXPECT_GT(link.a->retransmissions(), 0u);
  EXPECT_EQ(link.a->pending_count(), 0u);
  EXPECT_GT(link.a->quality().rtt_ms, 0u);
}

}  // namespace
}  // namespace korvel::p2p
