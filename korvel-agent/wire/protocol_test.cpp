#include "korvel-agent/wire/protocol.hpp"

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

Bytes v1(std::uint8_t version, std::uint8_t type, std::uint32_t len, std::size_t actual_payload) {
  Bytes b(6 + actual_payload, 0xab);
  b[0] = version;
  b[1] = type;
  put_u32_be(b.data() + 2, len);
  return b;
}

Bytes v2(std::uint32_t n, std::size_t actual_ct, bool dedup, std::uint8_t version = 2) {
  const std::size_t h = dedup ? 22 : 14;
  Bytes b(h + actual_ct, 0xcd);
  b[0] = version;
  b[1] = 0x90;
  put_u64_be(b.data() + 2, 0x0102030405060708ull);
  put_u32_be(b.data() + 10, n);
  if (dedup) put_u64_be(b.data() + 14, 0x1112131415161718ull);
  return b;
}

struct DecodeCase {
  const char* name;
  Bytes input;
  const char* error;  // nullptr: decodes
};

TEST(FrameDecode, ChecksInOrderWithExactTexts) {
  const DecodeCase cases[] = {
      {"empty payload", v1(1, 0x10, 0, 0), nullptr},
      {"five bytes", Bytes(5, 1), "frame too short: 5 bytes"},
      {"version 2", v1(2, 0x10, 0, 0), "unsupported protocol version: 2"},
      {"limit passes", v1(1, 0x10, 10'485'760, 0), "frame truncated: expected 10485766 bytes, got 6"},
      {"over limit before truncation", v1(1, 0x10, 10'485'761, 0), "frame payload too large: 10485761 bytes"},
      {"truncated", v1(1, 0x10, 5, 4), "frame truncated: expected 11 bytes, got 10"},
      {"trailing", v1(1, 0x10, 5, 6), "frame has trailing bytes: expected 11 bytes, got 12"},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(c.input);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
    }
  }
}

TEST(FrameDecode, RoundTripsPayloadAndType) {
  const Frame f = Frame::from_payload(0x21, Buffer{1, 2, 3});
  const Buffer wire = f.encode();
  EXPECT_EQ(wire.to_vector(), (Bytes{1, 0x21, 0, 0, 0, 3, 1, 2, 3}));
  auto back = Frame::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(FrameV2Decode, ChecksInOrderWithExactTexts) {
  const DecodeCase cases[] = {
      {"thirteen bytes", Bytes(13, 2), "v2 frame too short: 13 bytes"},
      {"version 3", v2(16, 16, false, 3), "not a v2 frame: version=3"},
      {"too large", v2(10'485'761, 0, false), "v2 frame payload too large: 10485761 bytes"},
      {"smallest", v2(16, 16, false), nullptr},
      {"tag short", v2(15, 15, false), "v2 ciphertext too short to contain 16-byte Poly1305 tag: 15 bytes"},
      {"tag short with dedup", v2(15, 15, true), "v2 ciphertext too short to contain 16-byte Poly1305 tag: 15 bytes"},
      {"with dedup", v2(20, 20, true), nullptr},
      {"size mismatch", v2(20, 23, false), "v2 frame size mismatch: expected 34 (or 42 with dedup id) bytes, got 37"},
  };
  for (const auto& c : cases) {
    auto r = FrameV2::decode(c.input);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
    }
  }
}

TEST(FrameV2Decode, ReadsDedupIdBigEndianAndRoundTrips) {
  auto with = FrameV2::decode(v2(20, 20, true));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->counter, 0x0102030405060708ull);
  EXPECT_EQ(with->msg_type, 0x90);
  EXPECT_EQ(with->dedup_id, 0x1112131415161718ull);
  EXPECT_EQ(with->ciphertext.size(), 20u);
  EXPECT_EQ(with->encode().to_vector(), v2(20, 20, true));

  auto without = FrameV2::decode(v2(16, 16, false));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->dedup_id);
  EXPECT_EQ(FrameV2::decode(without->encode()).value(), *without);
  // The rvalue form gives the same bytes.
  EXPECT_EQ(FrameV2(*without).encode().to_vector(), v2(16, 16, false));
}

TEST(Envelope, EncodesAndChecksLength) {
  const Bytes msg(32, 7);
  const Bytes wire = envelope_encode(1, msg);
  ASSERT_EQ(wire.size(), 38u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), (Bytes{3, 1, 0, 0, 0, 32}));
  auto ok = envelope_decode(wire);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->message_number, 1);
  EXPECT_EQ(Bytes(ok->message.begin(), ok->message.end()), msg);

  Bytes longer = wire;
  longer.push_back(0);
  EXPECT_EQ(envelope_decode(longer).error(), HandshakeError::bad_message_length(38, 39));
  EXPECT_EQ(envelope_decode(Bytes{3, 1}).error(), HandshakeError::bad_message_length(6, 2));
  Bytes v2_byte = wire;
  v2_byte[0] = 2;
  EXPECT_EQ(envelope_decode(v2_byte).error().message(), "handshake envelope has bad version: 0x2");
}

TEST(HandshakeErrorText, MessagesAndDebugForms) {
  EXPECT_EQ(HandshakeError::bad_message_length(32, 31).message(), "message length mismatch: expected 32, got 31");
  EXPECT_EQ(HandshakeError::bad_message_length(32, 31).debug(), "BadMessageLength { expected: 32, actual: 31 }");
  EXPECT_EQ(HandshakeError::bad_envelope_version(0xab).message(), "handshake envelope has bad version: 0xab");
  EXPECT_EQ(HandshakeError::bad_envelope_version(0xab).debug(), "BadEnvelopeVersion(171)");
  EXPECT_EQ(HandshakeError::bad_decrypted_length(5).message(), "decrypt produced unexpected length: 5");
}

}  // namespace
}  // namespace korvel::core
