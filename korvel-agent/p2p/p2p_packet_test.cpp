#include "korvel-agent/p2p/p2p_packet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace korvel::p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint8_t version, std::uint32_t seq, std::uint8_t type, std::uint16_t len) {
  return {version, std::uint8_t(seq >> 24), std::uint8_t(seq >> 16), std::uint8_t(seq >> 8), std::uint8_t(seq), type,
          std::uint8_t(len >> 8), std::uint8_t(len)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PacketDecode, AcceptsWhatTheHeaderDeclaresAndRefusesTheRestWithItsText) {
  const struct {
    const char* name;
    Bytes datagram;
    std::optional<Bytes> payload;  // none: an error
    const char* error;
  } cases[] = {
      {"length 0", header(2, 7, 1, 0), Bytes{}, ""},
      {"length 0xFFFF, nothing after the header", header(2, 7, 1, 0xFFFF), Bytes{}, ""},
      {"length 0xFFFF runs to the end", concat(header(2, 7, 1, 0xFFFF), {1, 2, 3}), Bytes{1, 2, 3}, ""},
      {"trailing bytes ignored", concat(header(2, 7, 1, 5), Bytes(12, 9)), Bytes(5, 9), ""},
      {"exact length", concat(header(2, 7, 1, 3), {4, 5, 6}), Bytes{4, 5, 6}, ""},
      {"empty datagram", Bytes{}, std::nullopt, "UDP packet too short: 0 bytes (need 8 header)"},
      {"seven bytes", Bytes(7, 2), std::nullopt, "UDP packet too short: 7 bytes (need 8 header)"},
      {"version 1", header(1, 7, 1, 0), std::nullopt, "bad P2P version: 0x01 (expected 0x02)"},
      {"version 0xAB", header(0xAB, 7, 1, 0), std::nullopt, "bad P2P version: 0xab (expected 0x02)"},
      {"truncated", concat(header(2, 7, 1, 10), Bytes(5, 0)), std::nullopt,
       "UDP packet truncated: header says 10 payload bytes, only 5 available"},
      {"truncated to the header", header(2, 7, 1, 0xFFFE), std::nullopt,
       "UDP packet truncated: header says 65534 payload bytes, only 0 available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in two pieces, the header apart (as a packet joined from fragments is), it decodes alike.
    const std::size_t cut = std::min(c.datagram.size(), kHeaderLen);
    const Bytes head(c.datagram.begin(), c.datagram.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes body(c.datagram.begin() + static_cast<std::ptrdiff_t>(cut), c.datagram.end());
    const auto parts = decode_packet(head, body);
    ASSERT_EQ(parts.has_value(), c.payload.has_value());
    if (parts) {
      EXPECT_EQ(Bytes(parts->payload.begin(), parts->payload.end()), *c.payload);
      EXPECT_TRUE(parts->payload.empty() || parts->payload.data() == body.data());
    } else {
      EXPECT_EQ(parts.error().to_string(), c.error);
    }

    const auto decoded = decode_packet(c.datagram);
    if (!c.payload) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()), *c.payload);
    EXPECT_EQ(decoded->seq, 7u);
    EXPECT_EQ(decoded->msg_type, 1u);
    EXPECT_EQ(decoded->version, 2u);
    // The payload is a view into the datagram, inside its bounds.
    if (!decoded->payload.empty()) {
      EXPECT_GE(decoded->payload.data(), c.datagram.data() + kHeaderLen);
      EXPECT_LE(decoded->payload.data() + decoded->payload.size(), c.datagram.data() + c.datagram.size());
    }
  }
}

TEST(PacketEncode, WritesTheHeaderBigEndianAndTheLengthOrTheToTheEndMark) {
  const Bytes payload{0xAA, 0xBB};
  EXPECT_EQ(encode_packet(2, 0x01020304, 5, payload), concat(header(2, 0x01020304, 5, 2), payload));

  const struct {
    std::size_t size;
    std::uint16_t length_field;
  } cases[] = {{0, 0}, {65'534, 65'534}, {65'535, 0xFFFF}, {70'000, 0xFFFF}, {kMaxPayload, 0xFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes body(c.size);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    const auto packet = encode_packet(2, 9, 1, body);
    ASSERT_EQ(packet.size(), c.size + kHeaderLen);
    EXPECT_EQ((packet[6] << 8) | packet[7], c.length_field);
    const auto back = decode_packet(packet);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::equal(back->payload.begin(), back->payload.end(), body.begin(), body.end()));
  }
}

TEST(ReliableFrames, AreExactlyTheListedSessionTypes) {
  const std::set<int> reliable{0x01, 0x02, 0x03, 0x04, 0x20, 0x21, 0x31, 0x81, 0x82, 0x83,
                               0x84, 0x85, 0x91, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  for (int t = 0; t < 256; ++t) EXPECT_EQ(is_reliable_frame(static_cast<std::uint8_t>(t)), reliable.contains(t)) << t;
}

TEST(ProcessElapsed, NeverGoesBackwardsOnAnyThread) {
  std::uint64_t last = process_elapsed_us();
  for (int i = 0; i < 10'000; ++i) {
    const auto now = process_elapsed_us();
    ASSERT_GE(now, last);
    last = now;
  }
  // One start instant for every thread: another thread's reading falls between two of this one's.
  const std::uint64_t before = process_elapsed_us();
  std::uint64_t from_thread = 0;
  std::thread([&] { from_thread = process_elapsed_us(); }).join();
  const std::uint64_t after = process_elapsed_us();
  EXPECT_GE(before, last);
  EXPECT_GE(from_thread, before);
  EXPECT_LE(from_thread, after);
}

TEST(FragmentHeader, NeedsSixBytesAndAnIndexBelowTheCount) {
  const struct {
    Bytes payload;
    bool ok;
  } cases[] = {
      {{0, 0, 0, 1, 2, 0}, true},       {{0, 0, 0, 1, 2, 1, 7, 7}, true}, {{0, 0, 0, 1, 2, 2}, false},
      {{0, 0, 0, 1, 0, 0}, false},      {{0, 0, 0, 1, 2}, false},         {{}, false},
      {{1, 2, 3, 4, 255, 254, 9}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fragment(c.payload).has_value(), c.ok) << ::testing::PrintToString(c.payload);
  }
  const Bytes frag{0x01, 0x02, 0x03, 0x04, 3, 2, 0xEE};
  const auto f = parse_fragment(frag);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msg_id, 0x01020304u);
  EXPECT_EQ(f->count, 3);
  EXPECT_EQ(f->index, 2);
  EXPECT_EQ(Bytes(f->chunk.begin(), f->chunk.end()), Bytes{0xEE});
}

}  // namespace
}  // namespace korvel::p2p
