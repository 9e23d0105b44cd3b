// The receiving side of the direct-path transport: what it answers, what it delivers, reassembly and
// back-pressure, against a scripted peer on an in-memory network in virtual time.

#include "korvel-agent/p2p/p2p_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "testing/log_capture.hpp"
#include "testing/p2p/scripted_peer.hpp"
#include "testing/p2p/transport_harness.hpp"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using korvel::testing::LogCapture;
using korvel::testing::ScriptedPeer;
using korvel::testing::TransportHarness;
using Bytes = std::vector<std::uint8_t>;

const SocketAddr kStranger = SocketAddr::v4(10, 0, 0, 9, 7000);
const PunchId kPunchId{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};

Bytes ack(std::uint32_t seq) { return encode_packet(2, seq, msg::kAck, {}); }

TEST(P2pReceive, DataFromThePeerIsAcknowledgedAndDeliveredWithItsSessionType) {
  TransportHarness h;
  h.spawn();
  const struct {
    Bytes payload;
    bool delivered;
    bool is_v2;
    std::uint8_t kind;
  } cases[] = {
      {{}, false, false, 0},
      {{0x02}, true, false, 0},
      {{0x02, 0x81}, true, true, 0x81},
      {{0x01, 0x81}, true, false, 0},
      {{0x02, 0x90, 1, 2, 3}, true, true, 0x90},
  };
  std::uint32_t seq = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    h.peer.take_all();
    const auto before = h.rt.clock().now();
    h.rt.run_for(1s);
    h.peer.send(msg::kData, ++seq, c.payload);
    h.rt.run_ready();
    auto acks = h.peer.take_type(msg::kAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].bytes, ack(seq));
    auto frames = h.take_frames();
    ASSERT_EQ(frames.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    EXPECT_EQ(frames[0].bytes.to_vector(), c.payload);
    EXPECT_EQ(frames[0].is_v2, c.is_v2);
    if (c.is_v2) {
      EXPECT_EQ(frames[0].kind, c.kind);
    }
    EXPECT_EQ(frames[0].received, before + 1s);
  }
}

TEST(P2pReceive, AStrangersPacketsAreNeitherAnsweredNorDeliveredAndDoNotCountAsTraffic) {
  TransportHarness h;
  LogCapture log("core::p2p_transport");
  auto stranger_socket = h.net->bind(kStranger);
  ScriptedPeer stranger(stranger_socket, h.options.local);
  h.spawn();
  h.rt.run_for(10s);
  stranger.send(msg::kData, 1, {2, 0x81});
  stranger.send(msg::kProbe, 2, Bytes(8, 1));
  stranger.send(msg::kKeepalive, 0);
  stranger.send(msg::kGoodbye, 3);
  stranger.send(msg::kMsgFrag, 0, {0, 0, 0, 1, 2, 0, 9});
  h.rt.run_for(5s);
  EXPECT_TRUE(stranger.take_all().empty());
  EXPECT_TRUE(h.take_frames().empty());
  EXPECT_FALSE(h.transport->is_stopped());
  EXPECT_EQ(h.transport->fragment_sets(), 0u);
  EXPECT_EQ(h.transport->idle_for(), 15s);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "P2P MSG_FRAG from non-peer ipv4/private/ephemeral dropped"));
}

TEST(P2pReceive, UndecodableAndUnknownPacketsAreLoggedAndDropped) {
  TransportHarness h;
  LogCapture log("core::p2p_transport");
  h.spawn();
  h.peer.send_raw(Bytes{1, 0, 0, 0, 0, 1, 0, 0});
  h.peer.send_raw(Bytes{2, 0, 0});
  h.peer.send(0x00, 0);
  h.peer.send(0x0A, 5, {1});
  h.peer.send(0xFF, 0);
  h.rt.run_ready();
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "P2P decode error from ipv4/private/ephemeral: bad P2P version: 0x01 (expected 0x02)"));
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "P2P decode error from ipv4/private/ephemeral: "
                           "UDP packet too short: 3 bytes (need 8 header)"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "P2P unknown msg_type 0x00 from ipv4/private/ephemeral"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "P2P unknown msg_type 0x0a from ipv4/private/ephemeral"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "P2P unknown msg_type 0xff from ipv4/private/ephemeral"));
  EXPECT_TRUE(h.peer.take_type(msg::kAck).empty());
  EXPECT_FALSE(h.transport->is_stopped());
}

TEST(P2pReceive, ProbesOfThePeerAreEchoedAndAGoodbyeStopsEverything) {
  TransportHarness h;
  LogCapture log("core::p2p_transport");
  h.spawn();
  h.rt.run_for(1s);
  h.peer.take_all();
  h.peer.send(msg::kProbe, 12, {1, 2, 3, 4, 5, 6, 7, 8});
  h.peer.send(msg::kProbe, 13, {});
  h.rt.run_ready();
  auto replies = h.peer.take_all();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].bytes, encode_packet(2, 0, msg::kProbeReply, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(replies[1].bytes, encode_packet(2, 0, msg::kProbeReply, {}));

  h.peer.send(msg::kGoodbye, 14);
  h.rt.run_ready();
  EXPECT_TRUE(h.transport->is_stopped());
  EXPECT_TRUE(h.io.is_finished());
  EXPECT_TRUE(log.contains(spdlog::level::info, "P2P GOODBYE received from ipv4/private/ephemeral"));
}

// PUNCH and PUNCH_ACK may come from anyone; with a punch id they must carry it (a PUNCH_ACK may also be
// empty). The first one accepted tells the negotiation where it came from.
TEST(P2pReceive, PunchesAreCheckedAgainstThePunchIdAndTheFirstAcceptedOneIsReported) {
  const Bytes id(kPunchId.begin(), kPunchId.end());
  const Bytes wrong{1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* name;
    bool with_id;
    std::uint8_t type;
    Bytes payload;
    bool accepted;
  } cases[] = {
      {"PUNCH with the id", true, msg::kPunch, id, true},
      {"PUNCH with another id", true, msg::kPunch, wrong, false},
      {"empty PUNCH", true, msg::kPunch, {}, false},
      {"PUNCH with the id and more", true, msg::kPunch, [&] { auto b = id; b.push_back(0); return b; }(), false},
      {"PUNCH_ACK with the id", true, msg::kPunchAck, id, true},
      {"empty PUNCH_ACK", true, msg::kPunchAck, {}, true},
      {"PUNCH_ACK with another id", true, msg::kPunchAck, wrong, false},
      {"any PUNCH without an id", false, msg::kPunch, {9}, true},
      {"any PUNCH_ACK without an id", false, msg::kPunchAck, wrong, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportHarness::Options options;
    if (c.with_id) options.punch_id = kPunchId;
    TransportHarness h(options);
    LogCapture log("core::p2p_transport");
    auto stranger_socket = h.net->bind(kStranger);
    ScriptedPeer stranger(stranger_socket, h.options.local);
    h.spawn();
    stranger.send(c.type, 3, c.payload);
    h.rt.run_ready();
    auto got = stranger.take_all();
    EXPECT_EQ(h.punch_rx->is_done(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(h.punch_rx->try_recv(), kStranger);
    }
    const bool answered = c.accepted && c.type == msg::kPunch;
    ASSERT_EQ(got.size(), answered ? 1u : 0u);
    if (answered) {
      EXPECT_EQ(got[0].bytes, encode_packet(2, 0, msg::kPunchAck, c.payload));
    }
    if (!c.accepted) {
      EXPECT_TRUE(log.contains(spdlog::level::debug,
                               fmt::format("P2P {} from ipv4/private/ephemeral with wrong session id \u2014 ignored",
                                           c.type == msg::kPunch ? "PUNCH" : "PUNCH_ACK")));
    }
    EXPECT_EQ(h.transport->peer(), h.options.remote) << "a punch never changes the peer";
  }
}

TEST(P2pReceive, OnlyTheFirstAcceptedPunchResolvesTheNotifierButEveryPunchIsAnswered) {
  TransportHarness h({.punch_id = kPunchId});
  auto stranger_socket = h.net->bind(kStranger);
  ScriptedPeer stranger(stranger_socket, h.options.local);
  h.spawn();
  const Bytes id(kPunchId.begin(), kPunchId.end());
  stranger.send(msg::kPunch, 1, id);
  h.peer.send(msg::kPunch, 2, id);
  h.peer.send(msg::kPunchAck, 0, {});
  h.rt.run_ready();
  EXPECT_EQ(h.punch_rx->try_recv(), kStranger);
  EXPECT_EQ(stranger.take_all().size(), 1u);
  EXPECT_EQ(h.peer.take_type(msg::kPunchAck).size(), 1u);
}

TEST(P2pReceive, AFragmentedPacketIsJoinedInIndexOrderAndAcknowledgedOnceAfterItsLastFragment) {
  TransportHarness h;
  h.spawn();
  Bytes payload(5000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  payload[0] = 2;
  payload[1] = 0x84;
  const Bytes packet = encode_packet(2, 321, msg::kData, payload);
  std::vector<Bytes> frags;
  for (std::size_t i = 0, n = fragment_count(packet.size()); i < n; ++i) {
    Bytes f{0, 0, 0, 9, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)};
    f.insert(f.end(), packet.begin() + i * kFragChunk, packet.begin() + std::min(packet.size(), (i + 1) * kFragChunk));
    frags.push_back(encode_packet(2, 0, msg::kMsgFrag, f));
  }
  ASSERT_EQ(frags.size(), 5u);
  const std::vector<int> order{3, 0, 4, 0, 2, 3, 1};  // with repeats before completion
  for (std::size_t k = 0; k < order.size(); ++k) {
    h.peer.send_raw(frags[order[k]]);
    h.rt.run_ready();
    auto acks = h.peer.take_type(msg::kAck);
    if (k + 1 < order.size()) {
      EXPECT_TRUE(acks.empty());
      EXPECT_TRUE(h.take_frames().empty());
    } else {
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].bytes, ack(321));
    }
  }
  auto frames = h.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.to_vector(), payload);
  EXPECT_EQ(frames[0].kind, 0x84);
  EXPECT_EQ(h.transport->fragment_sets(), 0u);
  // A fragment repeated after completion opens a set that never completes and expires.
  h.peer.send_raw(frags[1]);
  h.rt.run_for(3s);
  h.peer.send(msg::kMsgFrag, 0, {0, 0, 0, 10, 2, 0});
  h.rt.run_ready();
  EXPECT_EQ(h.transport->fragment_sets(), 1u);
  EXPECT_TRUE(h.take_frames().empty());
}

TEST(P2pReceive, AJoinedDataPacketDeliversExactlyItsPayload) {
  // In order or not, and with bytes after the declared payload (which are ignored, as in a datagram).
  const struct {
    const char* what;
    bool in_order;
    std::size_t trailing;
  } cases[] = {{"in order", true, 0}, {"in order, trailing bytes", true, 700}, {"reversed, trailing bytes", false, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransportHarness h;
    h.spawn();
    Bytes payload(3000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Bytes packet = encode_packet(2, 55, msg::kData, payload);
    packet.insert(packet.end(), c.trailing, 0xEE);
    const std::size_t n = fragment_count(packet.size());
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = c.in_order ? k : n - 1 - k;
      Bytes f{0, 0, 0, 4, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)};
      f.insert(f.end(), packet.begin() + i * kFragChunk, packet.begin() + std::min(packet.size(), (i + 1) * kFragChunk));
      h.peer.send_raw(encode_packet(2, 0, msg::kMsgFrag, f));
      h.rt.run_ready();
    }
    const auto frames = h.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes.to_vector(), payload);
    EXPECT_EQ(h.peer.take_type(msg::kAck).size(), 1u);
  }
}

// While a packet is being joined, each datagram is read to where the packet's next chunk goes. Whatever comes
// between the fragments is handled as it would be on its own, and the packet still arrives whole.
TEST(P2pReceive, WhatComesBetweenTheFragmentsOfAPacketIsHandledAsAlwaysAndThePacketArrivesWhole) {
  TransportHarness h;
  auto stranger_socket = h.net->bind(kStranger);
  ScriptedPeer stranger(stranger_socket, h.options.local);
  h.spawn();
  const auto data_payload = [](std::size_t n, std::uint8_t kind, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    b[0] = 2;
    b[1] = kind;
    return b;
  };
  // Fragment `i` of `packet`, with bytes after its declared payload (which are not part of it).
  const auto fragment = [](std::uint8_t msg_id, const Bytes& packet, std::size_t i, std::uint8_t fill = 0) {
    const std::size_t n = fragment_count(packet.size());
    Bytes f{0, 0, 0, msg_id, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)};
    f.insert(f.end(), packet.begin() + i * kFragChunk, packet.begin() + std::min(packet.size(), (i + 1) * kFragChunk));
    if (fill != 0) std::fill(f.begin() + kFragHeaderLen, f.end(), fill);
    Bytes d = encode_packet(2, 0, msg::kMsgFrag, f);
    d.insert(d.end(), 5, 0xEE);
    return d;
  };
  const Bytes payload = data_payload(9000, 0x84, 1);
  const Bytes packet = encode_packet(2, 700, msg::kData, payload);
  const Bytes other_payload = data_payload(1500, 0x91, 2);
  const Bytes other = encode_packet(2, 701, msg::kData, other_payload);
  const Bytes largest = data_payload(kRecvBuffer - kHeaderLen, 0x90, 3);
  ASSERT_EQ(fragment_count(packet.size()), 8u);
  const std::vector<std::function<void(std::size_t)>> between = {
      [&](std::size_t) { h.peer.send(msg::kData, 900, Bytes{2, 0x90, 1}); },
      [&](std::size_t) { h.peer.send(msg::kData, 901, largest); },
      [&](std::size_t) { h.peer.send(msg::kAck, 5); },  // shorter than a fragment's headers
      [&](std::size_t i) { stranger.send_raw(fragment(9, packet, i + 1, 0x66)); },  // the next chunk, from a stranger
      [&](std::size_t) { h.peer.send_raw(fragment(8, other, 0)); },                 // another packet begins
      [&](std::size_t i) { h.peer.send_raw(fragment(9, packet, i)); },              // the chunk just taken, again
      [&](std::size_t) { h.peer.send(msg::kMsgFrag, 0, {0, 0, 0, 9, 8, 8}); },     // index past the count
  };
  for (std::size_t i = 0; i < 8; ++i) {
    h.peer.send_raw(fragment(9, packet, i));
    if (i < between.size()) between[i](i);
  }
  h.peer.send_raw(fragment(8, other, 1));
  h.rt.run_ready();

  const auto frames = h.take_frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].bytes.to_vector(), (Bytes{2, 0x90, 1}));
  EXPECT_EQ(frames[1].bytes.to_vector(), largest);
  EXPECT_EQ(frames[2].bytes.to_vector(), payload);
  EXPECT_EQ(frames[3].bytes.to_vector(), other_payload);
  const auto acks = h.peer.take_type(msg::kAck);
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[0].bytes, ack(900));
  EXPECT_EQ(acks[1].bytes, ack(901));
  EXPECT_EQ(acks[2].bytes, ack(700));
  EXPECT_EQ(acks[3].bytes, ack(701));
  EXPECT_TRUE(stranger.take_all().empty());
  EXPECT_EQ(h.transport->fragment_sets(), 0u);
  EXPECT_EQ(h.transport->fragment_bytes(), 0u);
}

// The reassembled packet is handled as a datagram of its own, so it may itself be a fragment; a deep
// nest of such packets is handled one level after the other, never by recursion.
TEST(P2pReceive, FragmentsNestedInsideFragmentsAreUnwrappedWithoutRecursion) {
  TransportHarness h;
  h.spawn();
  Bytes packet = encode_packet(2, 55, msg::kData, Bytes{2, 0x82, 7});
  for (int depth = 0; depth < 2000; ++depth) {
    Bytes f{0, 0, 0x10, 0, 1, 0};
    f.insert(f.end(), packet.begin(), packet.end());
    packet = encode_packet(2, 0, msg::kMsgFrag, f);
  }
  // Too large for one datagram: cut the outer packet into real fragments.
  std::vector<Bytes> frags;
  for (std::size_t i = 0, n = fragment_count(packet.size()); i < n; ++i) {
    Bytes f{0, 0, 0x20, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)};
    f.insert(f.end(), packet.begin() + i * kFragChunk, packet.begin() + std::min(packet.size(), (i + 1) * kFragChunk));
    frags.push_back(encode_packet(2, 0, msg::kMsgFrag, f));
  }
  for (const auto& f : frags) h.peer.send_raw(f);
  h.rt.run_ready();
  auto frames = h.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.to_vector(), (Bytes{2, 0x82, 7}));
  EXPECT_EQ(h.peer.take_type(msg::kAck).size(), 1u);
}

TEST(P2pReceive, AFullFrameChannelStopsReadingTheSocketUntilTheTunnelTakesAFrame) {
  constexpr std::size_t kCapacity = 32;
  TransportHarness::Options options;
  options.frame_capacity = kCapacity;
  TransportHarness h(options);
  h.spawn();
  h.rt.run_ready();
  const std::size_t reads_before = h.local_socket->reads();
  for (std::uint32_t seq = 1; seq <= kCapacity + 5; ++seq) h.peer.send(msg::kData, seq, {2, 0x90});
  h.rt.run_for(1s);
  // N + 1 acknowledged and read: N queued, the last one waiting for room.
  EXPECT_EQ(h.local_socket->reads() - reads_before, kCapacity + 1);
  EXPECT_EQ(h.peer.take_type(msg::kAck).size(), kCapacity + 1);
  EXPECT_EQ(h.frames.size(), kCapacity);
  EXPECT_EQ(h.local_socket->queued(), 4u);

  // The peer's keepalive waits behind the full channel too: no traffic is seen.
  h.peer.send(msg::kKeepalive, 0);
  h.rt.run_for(20s);
  EXPECT_EQ(h.local_socket->reads() - reads_before, kCapacity + 1);
  EXPECT_EQ(h.local_socket->queued(), 5u);
  EXPECT_EQ(h.transport->idle_for(), 21s);

  ASSERT_TRUE(h.frames.try_recv());
  h.rt.run_ready();
  EXPECT_EQ(h.local_socket->reads() - reads_before, kCapacity + 2);
  EXPECT_EQ(h.frames.size(), kCapacity);
  auto acks = h.peer.take_type(msg::kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seq(), kCapacity + 2);

  h.take_frames();
  h.rt.run_ready();
  EXPECT_EQ(h.local_socket->reads() - reads_before, kCapacity + 6);
  EXPECT_EQ(h.take_frames().size(), 4u);
  EXPECT_EQ(h.transport->idle_for(), 0s);
}

// Large packets queued back to back, with the tunnel's task on the same thread: each joined frame reaches
// the tunnel before the next packet's fragments are read, and all arrive whole, in order, acknowledged once.
TEST(P2pReceive, ATunnelOnTheSameThreadTakesEachLargeFrameBeforeTheNextIsJoined) {
  TransportHarness h;
  h.spawn();
  h.rt.run_ready();
  const std::size_t reads_before = h.local_socket->reads();
  constexpr std::uint32_t kPackets = 3;
  std::vector<Bytes> payloads;
  std::size_t frags_per_packet = 0;
  for (std::uint32_t k = 0; k < kPackets; ++k) {
    Bytes payload(100'000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + k);
    payload[0] = 2;
    payload[1] = 0x84;
    const Bytes packet = encode_packet(2, 500 + k, msg::kData, payload);
    frags_per_packet = fragment_count(packet.size());
    for (std::size_t i = 0; i < frags_per_packet; ++i) {
      Bytes f{0, 0, 0, static_cast<std::uint8_t>(20 + k), static_cast<std::uint8_t>(frags_per_packet),
              static_cast<std::uint8_t>(i)};
      f.insert(f.end(), packet.begin() + i * kFragChunk,
               packet.begin() + std::min(packet.size(), (i + 1) * kFragChunk));
      h.peer.send_raw(encode_packet(2, 0, msg::kMsgFrag, f));
    }
    payloads.push_back(payload);
  }
  struct Taken {
    Bytes bytes;
    std::size_t reads;  // datagrams the transport had read when the tunnel took the frame
  };
  std::vector<Taken> taken;
  auto tunnel = [&]() -> core::Awaitable<void> {
    while (taken.size() < kPackets) {
      auto frame = co_await h.frames.recv();
      if (!frame) co_return;
      Taken t{frame->bytes.to_vector(), h.local_socket->reads() - reads_before};
      taken.push_back(std::move(t));
    }
  };
  auto handle = core::spawn(h.rt.executor(), tunnel());
  h.rt.run_ready();
  ASSERT_TRUE(handle.is_finished());
  ASSERT_EQ(taken.size(), kPackets);
  for (std::uint32_t k = 0; k < kPackets; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(taken[k].bytes, payloads[k]);
    EXPECT_EQ(taken[k].reads, (k + 1) * frags_per_packet);
  }
  auto acks = h.peer.take_type(msg::kAck);
  ASSERT_EQ(acks.size(), kPackets);
  for (std::uint32_t k = 0; k < kPackets; ++k) EXPECT_EQ(acks[k].bytes, ack(500 + k));
}

// Small frames queued several channels deep, with the tunnel's task on the same thread: the channel fills again
// and again while the tunnel is only queued, and every frame still arrives once, in order, acknowledged once.
TEST(P2pReceive, ATunnelOnTheSameThreadTakesEveryFrameOfAChannelThatKeepsFilling) {
  constexpr std::size_t kCapacity = 4;
  constexpr std::uint32_t kFrames = 4 * kCapacity + 3;
  TransportHarness::Options options;
  options.frame_capacity = kCapacity;
  TransportHarness h(options);
  h.spawn();
  h.rt.run_ready();
  const auto payload = [](std::uint32_t seq) { return Bytes{2, 0x90, static_cast<std::uint8_t>(seq)}; };
  for (std::uint32_t seq = 1; seq <= kFrames; ++seq) h.peer.send(msg::kData, seq, payload(seq));
  std::vector<Bytes> taken;
  auto tunnel = [&]() -> core::Awaitable<void> {
    while (taken.size() < kFrames) {
      auto frame = co_await h.frames.recv();
      if (!frame) co_return;
      taken.push_back(frame->bytes.to_vector());
    }
  };
  auto handle = core::spawn(h.rt.executor(), tunnel());
  h.rt.run_ready();
  ASSERT_TRUE(handle.is_finished());
  ASSERT_EQ(taken.size(), kFrames);
  for (std::uint32_t seq = 1; seq <= kFrames; ++seq) EXPECT_EQ(taken[seq - 1], payload(seq));
  auto acks = h.peer.take_type(msg::kAck);
  ASSERT_EQ(acks.size(), kFrames);
  for (std::uint32_t seq = 1; seq <= kFrames; ++seq) EXPECT_EQ(acks[seq - 1].seq(), seq);
  EXPECT_EQ(h.local_socket->queued(), 0u);
}

TEST(P2pReceive, WhenTheTunnelIsGoneTheReceiveTaskEndsButTheTransportDoesNotStop) {
  TransportHarness h;
  h.spawn();
  h.frames = {};
  h.peer.send(msg::kData, 1, {2, 0x90});
  h.peer.send(msg::kData, 2, {2, 0x90});
  h.rt.run_for(1s);
  auto acks = h.peer.take_type(msg::kAck);
  ASSERT_EQ(acks.size(), 1u) << "acknowledged before the hand-over found the channel closed";
  EXPECT_EQ(acks[0].seq(), 1u);
  EXPECT_FALSE(h.transport->is_stopped());
  EXPECT_FALSE(h.io.is_finished());
  // Without reception the keepalive task stops the transport after 75 s.
  h.rt.run_for(75s);
  EXPECT_TRUE(h.transport->is_stopped());
  EXPECT_TRUE(h.io.is_finished());
}

TEST(P2pReceive, OnADualStackSocketAMappedSourceIsThePeer) {
  TransportHarness::Options options;
  options.dual_stack = true;
  TransportHarness h(options);
  h.spawn();
  h.rt.run_for(10s);
  h.peer.send(msg::kData, 9, {2, 0x83});
  h.rt.run_ready();
  EXPECT_EQ(h.take_frames().size(), 1u);
  EXPECT_EQ(h.transport->idle_for(), 0s);
  auto acks = h.peer.take_type(msg::kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].bytes, ack(9));
}

}  // namespace
}  // namespace korvel::p2p
