// The sending side and the timers of the direct-path transport, against a scripted peer on an
// in-memory network in virtual time.

#include "korvel-agent/p2p/p2p_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "korvel-agent/p2p/p2p_reassembly.hpp"
#include "testing/log_capture.hpp"
#include "testing/p2p/transport_harness.hpp"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using korvel::testing::LogCapture;
using korvel::testing::NetDatagram;
using korvel::testing::TransportHarness;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// The datagrams of one packet type that the transport sent, in order.
std::vector<NetDatagram> sent_of_type(TransportHarness& h, std::uint8_t type) {
  std::vector<NetDatagram> out;
  for (auto& d : h.net->sent()) {
    if (!(d.from == h.options.local)) continue;
    const auto p = decode_packet(d.bytes);
    if (p && p->msg_type == type) out.push_back(std::move(d));
  }
  return out;
}

std::vector<long> times_ms(TransportHarness& h, const std::vector<NetDatagram>& ds) {
  std::vector<long> out;
  for (const auto& d : ds) out.push_back(h.ms_at(d.at));
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Sizes and fragments

TEST(P2pSend, PayloadSizesDecideBetweenOneDatagramFragmentsAndARefusal) {
  TransportHarness h;
  const struct {
    std::size_t payload;
    std::vector<std::size_t> datagram_sizes;  // empty: refused
  } cases[] = {
      {0, {8}},
      {1192, {1200}},
      {1193, {1200, 8 + 6 + 15}},
      {kMaxPayload, {}},  // filled in below: 222 fragments
      {kMaxPayload + 1, {}},
  };
  std::uint32_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    h.net->clear_sent();
    const Bytes payload = filled(c.payload);
    const auto before = h.transport->next_seq();
    const auto result = h.send(msg::kData, payload, false);
    const auto sent = h.net->sent();
    if (c.payload > kMaxPayload) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), "P2P payload too large: 262145 bytes (max 262144)");
      EXPECT_EQ(h.transport->next_seq(), before);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(h.transport->next_seq(), before + 1);
    for (const auto& d : sent) EXPECT_LE(d.bytes.size(), kMaxDatagram);
    if (!c.datagram_sizes.empty()) {
      std::vector<std::size_t> sizes;
      for (const auto& d : sent) sizes.push_back(d.bytes.size());
      EXPECT_EQ(sizes, c.datagram_sizes);
    } else {
      EXPECT_EQ(sent.size(), 222u);
    }
    // Whole or joined, the peer gets exactly the encoded packet with the next sequence number.
    const Bytes expected = encode_packet(2, seq++, msg::kData, payload);
    if (sent.size() == 1) {
      EXPECT_EQ(sent[0].bytes, expected);
      continue;
    }
    Reassembly joiner;
    std::optional<Bytes> whole;
    for (const auto& d : sent) {
      const auto p = decode_packet(d.bytes);
      ASSERT_TRUE(p && p->msg_type == msg::kMsgFrag && p->seq == 0);
      whole = joiner.ingest(p->payload, h.rt.clock().now());
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, expected);
  }
}

TEST(P2pSend, FragmentsPauseTwoMillisecondsBeforeEveryFourthAndEachSendGetsTheNextMessageId) {
  TransportHarness h;
  const struct {
    std::size_t fragments;
    std::vector<long> offsets_ms;
  } cases[] = {
      {4, {0, 0, 0, 0}},
      {5, {0, 0, 0, 0, 2}},
      {9, {0, 0, 0, 0, 2, 2, 2, 2, 4}},
  };
  std::uint32_t msg_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragments);
    h.net->clear_sent();
    const long start = h.now_ms();
    ASSERT_TRUE(h.send(msg::kData, filled(c.fragments * kFragChunk - kHeaderLen), false));
    const auto sent = h.net->sent();
    ASSERT_EQ(sent.size(), c.fragments);
    std::vector<long> offsets;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      offsets.push_back(h.ms_at(sent[i].at) - start);
      const auto frag = parse_fragment(decode_packet(sent[i].bytes)->payload);
      ASSERT_TRUE(frag);
      EXPECT_EQ(frag->msg_id, msg_id);
      EXPECT_EQ(frag->count, c.fragments);
      EXPECT_EQ(frag->index, i);
    }
    EXPECT_EQ(offsets, c.offsets_ms);
    ++msg_id;
  }
}

TEST(P2pSend, OnADualStackSocketIpv4DestinationsAreMappedAndMappedSourcesAreThePeer) {
  TransportHarness::Options options;
  options.dual_stack = true;
  TransportHarness h(options);
  EXPECT_TRUE(h.local_addr.is_v6());
  h.spawn();
  ASSERT_TRUE(h.send(msg::kData, {2, 0x81}, true));
  const SocketAddr mapped = *SocketAddr::parse("::ffff:10.0.0.2", 5000);
  const auto data = sent_of_type(h, msg::kData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].to, mapped);

  // The peer's answers arrive from ::ffff:10.0.0.2 and count as the peer's.
  h.peer.send(msg::kAck, decode_packet(data[0].bytes)->seq);
  h.peer.send(msg::kData, 77, {2, 0x02});
  h.rt.run_for(15s);
  EXPECT_EQ(h.transport->pending_count(), 0u);
  EXPECT_EQ(h.take_frames().size(), 1u);
  const auto acks = sent_of_type(h, msg::kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].to, mapped);
  const auto keepalives = sent_of_type(h, msg::kKeepalive);
  ASSERT_EQ(keepalives.size(), 1u);
  EXPECT_EQ(keepalives[0].to, mapped);
  for (const auto& d : h.net->sent()) {
    if (d.from == h.options.local) {
      EXPECT_EQ(d.to, mapped);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Reliability

TEST(P2pReliable, AnUnacknowledgedPacketIsSentSixTimesOnADoublingScheduleThenDropped) {
  TransportHarness h;
  LogCapture log("core::p2p_transport");
  h.spawn();
  ASSERT_TRUE(h.send(msg::kData, {2, 0x82, 1}, true));
  h.rt.run_for(4790ms);
  EXPECT_EQ(h.transport->pending_count(), 1u);
  EXPECT_EQ(log.count("dropped after"), 0u);
  h.rt.run_for(20ms);
  EXPECT_EQ(h.transport->pending_count(), 0u);

  const auto data = sent_of_type(h, msg::kData);
  EXPECT_THAT(times_ms(h, data), ElementsAre(0, 150, 300, 600, 1200, 2400));
  for (const auto& d : data) EXPECT_EQ(d.bytes, data[0].bytes) << "every resend is the packet as first sent";
  const auto seq = decode_packet(data[0].bytes)->seq;
  EXPECT_TRUE(log.contains(spdlog::level::warn, fmt::format("P2P reliable frame seq={} dropped after 5 retries", seq)));
  h.rt.run_for(10s);
  EXPECT_EQ(sent_of_type(h, msg::kData).size(), 6u);
}

TEST(P2pReliable, AnAcknowledgementStopsTheResends) {
  TransportHarness h;
  LogCapture log("core::p2p_transport");
  h.spawn();
  ASSERT_TRUE(h.send(msg::kData, {2, 0x82, 1}, true));
  h.rt.run_for(350ms);  // sent at 0, 150 and 300
  const auto data = sent_of_type(h, msg::kData);
  ASSERT_EQ(data.size(), 3u);
  h.peer.send(msg::kAck, decode_packet(data[0].bytes)->seq);
  h.rt.run_for(10s);
  EXPECT_EQ(sent_of_type(h, msg::kData).size(), 3u);
  EXPECT_EQ(h.transport->pending_count(), 0u);
  EXPECT_EQ(h.transport->retransmissions(), 2u);
  EXPECT_EQ(log.count("dropped after"), 0u);
}

// The acknowledgement of a fast peer can arrive before the send has returned: the packet must already be
// pending then, or it is resent (delivered twice) and finally reported dropped although it arrived.
TEST(P2pReliable, AnAcknowledgementThatOvertakesTheSendStillClearsThePacket) {
  TransportHarness h;
  LogCapture log("core::p2p_transport");
  h.peer.ack_on_arrival();
  h.spawn();
  for (const std::size_t size : {std::size_t{40}, std::size_t{6000}}) {
    ASSERT_TRUE(h.send(msg::kData, filled(size), true));
    EXPECT_EQ(h.transport->pending_count(), 0u);
  }
  h.rt.run_for(6s);
  EXPECT_EQ(sent_of_type(h, msg::kData).size(), 1u);
  EXPECT_EQ(sent_of_type(h, msg::kMsgFrag).size(), 6u);
  EXPECT_EQ(h.transport->retransmissions(), 0u);
  EXPECT_EQ(log.count("dropped after"), 0u);
}

TEST(P2pReliable, APacketWhoseSendFailedIsReportedAndNeverResent) {
  TransportHarness h;
  h.spawn();
  h.local_socket->fail_sends("Network is unreachable");
  const auto result = h.send(msg::kData, {2, 0x82}, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "send_to: Network is unreachable");
  EXPECT_EQ(h.transport->pending_count(), 0u);
  h.local_socket->fail_sends(std::nullopt);
  h.rt.run_for(6s);
  EXPECT_TRUE(sent_of_type(h, msg::kData).empty());
}

TEST(P2pReliable, NewPacketsFollowSetPeerWhileResendsKeepTheirFirstDestination) {
  TransportHarness h;
  const auto other = SocketAddr::v4(10, 0, 0, 3, 6000);
  auto other_socket = h.net->bind(other);
  h.spawn();
  ASSERT_TRUE(h.send(msg::kData, {2, 0x82, 1}, true));
  h.rt.run_for(100ms);
  h.transport->set_peer(other);
  EXPECT_EQ(h.transport->peer(), other);
  ASSERT_TRUE(h.send(msg::kData, {2, 0x82, 2}, true));
  h.rt.run_for(190ms);
  std::vector<std::pair<long, SocketAddr>> where;
  for (const auto& d : sent_of_type(h, msg::kData)) where.emplace_back(h.ms_at(d.at), d.to);
  EXPECT_THAT(where, ElementsAre(std::pair{0L, h.options.remote}, std::pair{100L, other},
                                 std::pair{150L, h.options.remote}, std::pair{250L, other}));
}

// ---------------------------------------------------------------------------------------------------------
// Keepalive and idle stop

TEST(P2pKeepalive, SentEveryFifteenSecondsAndTheTransportStopsAtSeventyFiveSecondsIdle) {
  TransportHarness h;
  LogCapture log("core::p2p_transport");
  h.spawn();
  h.rt.run_for(60s);
  EXPECT_THAT(times_ms(h, sent_of_type(h, msg::kKeepalive)), ElementsAre(15'000, 30'000, 45'000, 60'000));
  EXPECT_FALSE(h.transport->is_stopped());
  EXPECT_GE(h.transport->idle_for(), 60s);
  h.rt.run_for(15s);
  EXPECT_EQ(sent_of_type(h, msg::kKeepalive).size(), 5u);
  EXPECT_TRUE(h.transport->is_stopped());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "P2P keepalive timeout (idle 75s), signaling stop"));
  EXPECT_TRUE(h.io.is_finished()) << "all four tasks ended";
  for (const auto& d : sent_of_type(h, msg::kKeepalive)) EXPECT_EQ(d.bytes, encode_packet(2, 0, msg::kKeepalive, {}));
}

TEST(P2pKeepalive, AnyDatagramFromThePeerPutsTheStopOff) {
  TransportHarness h;
  LogCapture log("core::p2p_transport");
  h.spawn();
  h.rt.run_for(50s);
  h.peer.send_raw(Bytes{9, 9, 9});  // not even a packet: still the peer's
  h.rt.run_for(70s);                // keepalives at 60 .. 120: idle at most 70 s
  EXPECT_FALSE(h.transport->is_stopped());
  h.rt.run_for(15s);
  EXPECT_TRUE(h.transport->is_stopped());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "P2P keepalive timeout (idle 85s), signaling stop"));
}

// ---------------------------------------------------------------------------------------------------------
// Probes and quality

TEST(P2pProbe, WithNoAnswerMissesRiseEveryTwoSecondsAndLossesStayZero) {
  TransportHarness h;
  EXPECT_EQ(h.transport->quality(), (LinkQuality{0, 0, 0}));
  h.spawn();
  h.rt.run_ready();
  EXPECT_EQ(h.transport->quality(), (LinkQuality{0, 1, 0}));
  h.rt.run_for(2s);
  EXPECT_EQ(h.transport->quality(), (LinkQuality{0, 2, 0}));
  h.rt.run_for(2s);
  EXPECT_EQ(h.transport->quality(), (LinkQuality{0, 3, 0}));

  // A burst: six probes 20 ms apart, all carrying the burst's first stamp, each with its own number.
  const auto probes = sent_of_type(h, msg::kProbe);
  ASSERT_GE(probes.size(), 12u);
  EXPECT_THAT(times_ms(h, {probes.begin(), probes.begin() + 6}), ElementsAre(0, 20, 40, 60, 80, 100));
  const auto first = decode_packet(probes[0].bytes)->payload;
  ASSERT_EQ(first.size(), 8u);
  std::set<std::uint32_t> seqs;
  for (int i = 0; i < 6; ++i) {
    const auto p = decode_packet(probes[i].bytes);
    EXPECT_TRUE(std::equal(p->payload.begin(), p->payload.end(), first.begin(), first.end()));
    seqs.insert(p->seq);
  }
  EXPECT_EQ(seqs.size(), 6u);
}

TEST(P2pProbe, EachIntervalIsJudgedByHowManyRepliesCameIn) {
  TransportHarness h;
  h.spawn();
  const struct {
    int replies;
    LinkQuality after;  // rtt is checked apart
  } intervals[] = {
      {3, {0, 0, 0}}, {2, {0, 0, 1}}, {1, {0, 0, 2}}, {0, {0, 1, 0}}, {0, {0, 2, 0}},
      {6, {0, 0, 0}}, {1, {0, 0, 1}}, {4, {0, 0, 0}},
  };
  for (const auto& iv : intervals) {
    h.rt.run_for(150ms);  // the burst is out
    auto probes = h.peer.take_type(msg::kProbe);
    ASSERT_EQ(probes.size(), 6u);
    for (int i = 0; i < iv.replies; ++i) h.peer.send(msg::kProbeReply, 0, probes[i].payload());
    h.rt.run_for(1850ms);  // the next tick judges the interval
    const auto q = h.transport->quality();
    EXPECT_EQ(q.misses, iv.after.misses) << iv.replies;
    EXPECT_EQ(q.losses, iv.after.losses) << iv.replies;
  }
}

TEST(P2pProbe, RoundTripSamplesComeFromTheEchoedStampAndAreSmoothed) {
  TransportHarness h;
  h.spawn();
  // Reply to the first probe of each burst after a virtual delay; an empty reply counts but measures nothing.
  const struct {
    std::chrono::milliseconds delay;
    bool empty;
    std::uint32_t rtt;
  } bursts[] = {{20ms, false, 20}, {50ms, false, 29}, {10ms, true, 29}, {29ms, false, 29}, {1ms, false, 21}};
  for (const auto& b : bursts) {
    h.rt.run_for(b.delay);
    auto probes = h.peer.take_type(msg::kProbe);
    ASSERT_FALSE(probes.empty());
    // The newest probe belongs to the burst that began b.delay ago.
    h.peer.send(msg::kProbeReply, 0, b.empty ? Bytes{} : probes.back().payload());
    h.rt.run_for(2s - b.delay);
    EXPECT_EQ(h.transport->quality().rtt_ms, b.rtt) << b.delay.count();
    EXPECT_EQ(h.transport->quality().misses, 0u);
    EXPECT_EQ(h.transport->quality().losses, 1u + (&b - bursts));
  }
}

TEST(P2pRtt, SamplesRoundUpToMillisecondsAndTheAverageWeighsTheNewOneAtThirtyPercent) {
  const struct {
    std::uint64_t now_us, stamp_us;
    std::uint32_t sample;
  } samples[] = {{20'000, 0, 20}, {20'001, 0, 21}, {1, 0, 1}, {5, 5, 0}, {5, 9, 0}, {1'000'000, 999'999, 1}};
  for (const auto& s : samples) {
    EXPECT_EQ(rtt_sample_ms(s.now_us, s.stamp_us), s.sample) << s.now_us << " " << s.stamp_us;
  }

  const struct {
    std::vector<std::uint32_t> samples;
    std::vector<std::uint32_t> averages;
  } runs[] = {
      {{20, 20, 20}, {20, 20, 20}},
      {{20, 50}, {20, 29}},
      {{100, 0, 0}, {100, 70, 49}},
      {{1, 2}, {1, 1}},      // 1.3 rounds down
      {{1, 3}, {1, 2}},      // 1.6 rounds up
      {{10, 15}, {10, 12}},  // 11.5 rounds half away from zero
      {{0, 40}, {0, 40}},    // 0 still means no sample yet
  };
  for (const auto& r : runs) {
    std::uint32_t rtt = 0;
    std::vector<std::uint32_t> seen;
    for (const auto s : r.samples) seen.push_back(rtt = smooth_rtt(rtt, s));
    EXPECT_EQ(seen, r.averages) << ::testing::PrintToString(r.samples);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Stopping

TEST(P2pStop, SoftDownSendsOneGoodbyeWaitsFortyMillisecondsThenEndsEveryTask) {
  TransportHarness h;
  h.spawn();
  h.rt.run_for(1s);
  auto down = core::spawn(h.rt.executor(), [](std::shared_ptr<P2pTransport> t) -> core::Awaitable<void> {
    co_await t->soft_down();
  }(h.transport));
  h.rt.run_for(39ms);
  EXPECT_TRUE(h.transport->is_stopped());
  EXPECT_FALSE(down.is_finished());
  EXPECT_FALSE(h.io.is_finished());
  h.rt.run_for(1ms);
  EXPECT_TRUE(down.is_finished());
  EXPECT_TRUE(h.io.is_finished());

  auto goodbyes = h.peer.take_type(msg::kGoodbye);
  ASSERT_EQ(goodbyes.size(), 1u);
  EXPECT_TRUE(goodbyes[0].payload().empty());
  EXPECT_NE(goodbyes[0].seq(), 0u);

  h.soft_down();
  h.rt.run_for(10s);
  // No second goodbye, and nothing more leaves on its own; send_packet still sends.
  EXPECT_TRUE(h.peer.take_all().empty());
  ASSERT_TRUE(h.send(msg::kData, {2, 0x82}, true));
  h.rt.run_for(10s);
  EXPECT_EQ(h.peer.take_type(msg::kData).size(), 1u);
}

TEST(P2pStop, ShutdownSendsNothingAndEndsAllFourTasks) {
  TransportHarness h;
  h.spawn();
  h.rt.run_for(3s);
  h.peer.take_all();
  h.transport->shutdown();
  h.rt.run_ready();
  EXPECT_TRUE(h.transport->is_stopped());
  EXPECT_TRUE(h.io.is_finished());
  h.rt.run_for(100s);
  EXPECT_TRUE(h.peer.take_all().empty());
}

TEST(P2pCreate, AnUnreadableLocalAddressFailsAndDropsTheConfig) {
  korvel::testing::TestRuntime rt;
  auto net = korvel::testing::MemoryNetwork::create(rt.executor(), rt.context().clock);
  auto socket = net->bind(SocketAddr::v4(10, 0, 0, 1, 4000));
  socket->fail_local_addr();
  auto [frame_tx, frame_rx] = core::channel<IncomingFrame>(4);
  P2pTransportConfig config;
  config.peer = SocketAddr::v4(10, 0, 0, 2, 5000);
  config.frame_tx = std::move(frame_tx);
  auto created = P2pTransport::with_socket(korvel::testing::virtual_context(rt.executor(), rt.context().clock),
                                           socket, std::move(config));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().to_string(), "read local address: Bad file descriptor");
  EXPECT_TRUE(frame_rx.is_finished()) << "the frame channel closed with the dropped config";
}

}  // namespace
}  // namespace korvel::p2p
