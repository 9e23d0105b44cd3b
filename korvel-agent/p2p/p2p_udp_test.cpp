// Two transports over real UDP sockets: on the host's loopback, across a dual-stack socket, and in a
// network namespace of the test's own whose loopback reorders and duplicates (tc netem).

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <cstdio>
#include <cstring>
#include <thread>
#include <tuple>

#include "korvel-agent/p2p/p2p_transport.hpp"
#include "korvel-agent/p2p/udp_socket.hpp"
#include "testing/p2p/delivery_check.hpp"
#include "testing/p2p/netns.hpp"
#include "testing/p2p/tap_socket.hpp"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using korvel::testing::DeliveryLedger;
using korvel::testing::TapSocket;
using korvel::testing::TestFrame;

const SocketAddr kLoopback = SocketAddr::v4(127, 0, 0, 1, 0);

SocketAddr bound_addr(const UdpSocket& s) {
  auto a = s.local_addr();
  EXPECT_TRUE(a.has_value());
  return a ? *a : SocketAddr{};
}

// Two transports on a real runtime; B's socket is tapped into the ledger.
class RealPair {
 public:
  RealPair(std::shared_ptr<UdpSocket> a_socket, SocketAddr a_peer, std::shared_ptr<UdpSocket> b_socket,
           SocketAddr b_peer) {
    auto tapped = std::make_shared<TapSocket>(
        b_socket, [this](const SocketAddr&, std::span<const std::uint8_t> bytes) { ledger.on_datagram(bytes); });
    std::tie(a, a_frames) = korvel::testing::open_transport(TransportContext::from(rt.context()), a_socket, a_peer);
    std::tie(b, b_frames) = korvel::testing::open_transport(TransportContext::from(rt.context()), tapped, b_peer);
    a_io = a->spawn_io();
    b_io = b->spawn_io();
  }
  ~RealPair() {
    a->shutdown();
    b->shutdown();
    (void)a_io.join_blocking();
    (void)b_io.join_blocking();
  }

  // Sends the frames from A, one after the other, and collects B's frames until every frame has arrived
  // and nothing more came for half a second.
  void exchange(const std::vector<TestFrame>& frames, std::chrono::seconds limit = 30s) {
    auto sender = core::spawn(rt.executor(), korvel::testing::send_frames(a, frames));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto last_new = std::chrono::steady_clock::now();
    for (;;) {
      bool got = false;
      while (auto f = b_frames.try_recv()) {
        ledger.on_frame(*f, frames);
        got = true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (got) last_new = now;
      std::set<std::uint32_t> seen;
      for (const auto i : ledger.delivery_order()) seen.insert(i);
      if (sender.is_finished() && seen.size() == frames.size() && now - last_new > 500ms) break;
      if (now > deadline) {
        ADD_FAILURE() << "only " << seen.size() << " of " << frames.size() << " frames arrived";
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  core::Runtime rt{2, 1};
  DeliveryLedger ledger;
  core::Receiver<IncomingFrame> a_frames, b_frames;
  std::shared_ptr<P2pTransport> a, b;
  core::JoinHandle<void> a_io, b_io;
};

TEST(P2pUdp, OverLoopbackEveryFrameArrivesOnceAndEveryReliableOneIsAcknowledged) {
  core::Runtime io{1, 1};
  auto a = UdpSocket::bind(io.executor(), kLoopback);
  auto b = UdpSocket::bind(io.executor(), kLoopback);
  ASSERT_TRUE(a && b);
  const auto a_addr = bound_addr(**a), b_addr = bound_addr(**b);
  RealPair pair(*a, b_addr, *b, a_addr);
  const auto frames = korvel::testing::mixed_frames(60);
  pair.exchange(frames);
  EXPECT_EQ(pair.ledger.check(frames), "");
  EXPECT_EQ(pair.ledger.frames_seen(), frames.size());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pair.a->pending_count(), 0u);
  EXPECT_EQ(pair.a->retransmissions(), 0u);
}

// An IPv6 socket bound to the IPv4-mapped loopback talks to a plain IPv4 socket: it sends to the peer's
// mapped address and recognises the peer in the mapped source of its datagrams.
TEST(P2pUdp, ADualStackSocketReachesAnIpv4PeerAndKnowsItsMappedSource) {
  core::Runtime io{1, 1};
  auto a = UdpSocket::bind(io.executor(), *SocketAddr::parse("::ffff:127.0.0.1", 0));
  auto b = UdpSocket::bind(io.executor(), kLoopback);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b);
  ASSERT_TRUE(bound_addr(**a).is_v6());
  const auto a_port = bound_addr(**a).port;
  RealPair pair(*a, bound_addr(**b), *b, SocketAddr::v4(127, 0, 0, 1, a_port));
  const auto frames = korvel::testing::mixed_frames(10);
  pair.exchange(frames);
  EXPECT_EQ(pair.ledger.check(frames), "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pair.a->pending_count(), 0u) << "B's acknowledgements came from the peer's mapped address";
  EXPECT_LT(pair.a->idle_for(), 2s);
}

// ---------------------------------------------------------------------------------------------------------
// A network namespace of the test's own

using korvel::testing::run_command;

struct NamespaceSockets {
  std::shared_ptr<UdpSocket> a, b;
  std::string skip;  // why the namespace or its impairment could not be made
};

// In a thread of its own (namespaces belong to the thread), makes a new network namespace, brings its
// loopback up, applies `impairment` to it with tc when given, and binds two UDP sockets on its
// 127.0.0.1. The namespace goes away with the sockets.
NamespaceSockets sockets_in_new_namespace(const core::Executor& executor, const std::string& impairment) {
  NamespaceSockets out;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      out.skip = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
      return;
    }
    if (const auto up = run_command("ip link set lo up"); up.status != 0) {
      out.skip = "cannot bring up the namespace's loopback: " + up.output;
      return;
    }
    if (!impairment.empty()) {
      const auto tc = run_command("tc qdisc add dev lo root " + impairment);
      if (tc.status != 0) {
        out.skip = "tc netem is not available here (" + tc.output + ")";
        return;
      }
    }
    auto a = UdpSocket::bind(executor, kLoopback);
    auto b = UdpSocket::bind(executor, kLoopback);
    if (!a || !b) {
      out.skip = "cannot bind in the namespace";
      return;
    }
    out.a = *a;
    out.b = *b;
  }).join();
  return out;
}

void exactly_once_in_namespace(const std::string& impairment, std::size_t frames_count) {
  core::Runtime io{1, 1};
  auto ns = sockets_in_new_namespace(io.executor(), impairment);
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  const auto a_addr = bound_addr(*ns.a), b_addr = bound_addr(*ns.b);
  RealPair pair(ns.a, b_addr, ns.b, a_addr);
  const auto frames = korvel::testing::mixed_frames(frames_count);
  pair.exchange(frames, 60s);
  EXPECT_EQ(pair.ledger.check(frames), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pair.a->pending_count(), 0u);
  EXPECT_EQ(pair.a->retransmissions(), 0u) << "no loss: every acknowledgement came back in time";
  if (!impairment.empty()) {
    const auto order = pair.ledger.delivery_order();
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "netem should have reordered frames";
  }
}

TEST(P2pUdpNamespace, OnAPlainLoopbackOfItsOwnEveryFrameArrivesOnce) { exactly_once_in_namespace("", 40); }

// Reordering and duplication without loss: fragments repeated or overtaken are absorbed and no ACK comes
// too late for a resend; a whole DATA datagram duplicated by the link is delivered as often as it
// arrives (the transport does not suppress duplicates).
TEST(P2pUdpNamespace, UnderNetemReorderingAndDuplicationEveryFrameArrivesExactlyOnce) {
  exactly_once_in_namespace("netem delay 10ms reorder 25% 50% duplicate 20%", 100);
}

}  // namespace
}  // namespace korvel::p2p
