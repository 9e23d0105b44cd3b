// Two transports over real UDP sockets: on the host's loopback, across a dual-stack socket, and in a
// network namespace of the test's own whose loopback reorders and duplicates (tc netem).

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <tuple>

#include "korvel-agent/p2p/p2p_transport.hpp"
#include "korvel-agent/p2p/udp_socket.hpp"
#include "testing/log_capture.hpp"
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

  // Every reliable frame A sent was acknowledged: none waits for its acknowledgement any more, and none was
  // given up after its last resend. (Real time on a busy machine may still bring a resend before an
  // acknowledgement; the simulated link in virtual time shows that none is needed on a link without loss.)
  ::testing::AssertionResult all_acknowledged() {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (a->pending_count() > 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    if (a->pending_count() > 0) return ::testing::AssertionFailure() << a->pending_count() << " still unacknowledged";
    if (const auto dropped = transport_log.count("dropped after"); dropped > 0) {
      return ::testing::AssertionFailure() << dropped << " given up";
    }
    std::cout << "[ figures  ] resends by A: " << a->retransmissions() << "\n";
    return ::testing::AssertionSuccess();
  }
  // The ledger's verdict once B has handed over a frame for every DATA datagram that reached it (a resend
  // may still have been on its way when A's last acknowledgement came).
  std::string settled_check(const std::vector<TestFrame>& frames) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      while (auto f = b_frames.try_recv()) ledger.on_frame(*f, frames);
      const std::string verdict = ledger.check(frames);
      if (verdict.empty() || std::chrono::steady_clock::now() >= give_up) return verdict;
      std::this_thread::sleep_for(5ms);
    }
  }

  korvel::testing::LogCapture transport_log{"core::p2p_transport", spdlog::level::warn};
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
  EXPECT_TRUE(pair.all_acknowledged());
  EXPECT_EQ(pair.settled_check(frames), "");
  // Every frame once, and a second time only as the copy of a resend (this link duplicates nothing).
  const std::size_t seen = pair.ledger.frames_seen();
  EXPECT_GE(seen, frames.size());
  EXPECT_LE(seen - frames.size(), pair.a->retransmissions());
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
  const auto exchange_start = std::chrono::steady_clock::now();
  pair.exchange(frames);
  EXPECT_TRUE(pair.all_acknowledged()) << "B's acknowledgements came from the peer's mapped address";
  EXPECT_EQ(pair.settled_check(frames), "");
  // A took B's datagrams as the peer's: it last heard from it after the exchange started.
  const auto idle = pair.a->idle_for();
  EXPECT_LE(idle, std::chrono::steady_clock::now() - exchange_start);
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
  EXPECT_TRUE(pair.all_acknowledged());
  EXPECT_EQ(pair.settled_check(frames), "");
  if (!impairment.empty()) {
    const auto order = pair.ledger.delivery_order();
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "netem should have reordered frames";
  }
}

TEST(P2pUdpNamespace, OnAPlainLoopbackOfItsOwnEveryFrameArrivesOnce) { exactly_once_in_namespace("", 40); }

// Reordering and duplication without loss: fragments repeated or overtaken are absorbed and every reliable
// frame is acknowledged; a whole DATA datagram duplicated by the link is delivered as often as it arrives
// (the transport does not suppress duplicates).
TEST(P2pUdpNamespace, UnderNetemReorderingAndDuplicationEveryFrameArrivesExactlyOnce) {
  exactly_once_in_namespace("netem delay 10ms reorder 25% 50% duplicate 20%", 100);
}

}  // namespace
}  // namespace korvel::p2p
