#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/crypto.hpp"
#include "korvel-agent/wire/handshake_error.hpp"

namespace korvel::core {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kMaxFramePayload = 10'485'760;  // 0xA00000
// The most a FrameV2 can carry: the ciphertext limit less the inner header and the tag.
inline constexpr std::size_t kMaxV2Payload = kMaxFramePayload - kFrameHeaderSize - kAeadTagSize;
inline constexpr std::size_t kFrameV2HeaderSize = 14;
inline constexpr std::size_t kFrameV2DedupHeaderSize = 22;
inline constexpr std::size_t kEnvelopeHeaderSize = 6;

// Room a payload buffer keeps so that it can be framed and sealed in place: the v2 header (with a dedup
// id) and the inner v1 header in front, the tag behind.
inline constexpr std::size_t kSealHeadroom = 22 + 6;
inline constexpr std::size_t kSealTailroom = 16;

inline constexpr std::uint8_t kVersionFrame = 1;
inline constexpr std::uint8_t kVersionFrameV2 = 2;
inline constexpr std::uint8_t kVersionEnvelope = 3;

// Version 1, plaintext: version, type, u32 big-endian length, MessagePack payload.
struct Frame {
  std::uint8_t version = kVersionFrame;
  std::uint8_t msg_type = 0;
  Buffer payload;

  static Frame from_payload(std::uint8_t msg_type, ByteView payload);
  static Frame from_payload(std::uint8_t msg_type, Buffer&& payload);
  static Expected<Frame> decode(ByteView bytes);

  std::array<std::uint8_t, kFrameHeaderSize> header() const;
  Buffer encode() const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Checks a v1 frame's 6-byte header against the unit's total length, with the decoder's errors
// (`header` holds at least 6 bytes whenever `total` does).
Result<void, Error> check_frame_header(ByteView header, std::size_t total);

// Version 2, encrypted; the ciphertext is a whole sealed v1 frame with its 16-byte tag.
struct FrameV2 {
  std::uint64_t counter = 0;
  std::uint8_t msg_type = 0;
  std::optional<std::uint64_t> dedup_id;
  Buffer ciphertext;

  static Expected<FrameV2> decode(ByteView bytes);
  // The wire unit. The rvalue form writes the header into the ciphertext's headroom when it has room,
  // so the ciphertext is not copied.
  Buffer encode() const&;
  Buffer encode() &&;

  // The clear header alone (14 or 22 bytes), for writers that send header and ciphertext as two buffers.
  std::size_t header_size() const { return dedup_id ? kFrameV2DedupHeaderSize : kFrameV2HeaderSize; }
  void write_header(std::uint8_t* out) const;

  friend bool operator==(const FrameV2&, const FrameV2&) = default;
};

// A decoded v2 unit that still points into the bytes it was decoded from.
struct FrameV2View {
  std::uint64_t counter = 0;
  std::uint8_t msg_type = 0;
  std::optional<std::uint64_t> dedup_id;
  ByteView ciphertext;

  // Same checks and errors as FrameV2::decode, without copying the ciphertext.
  static Expected<FrameV2View> decode(ByteView bytes);
  FrameV2View() = default;
  FrameV2View(std::uint64_t c, std::uint8_t t, std::optional<std::uint64_t> d, ByteView ct)
      : counter(c), msg_type(t), dedup_id(d), ciphertext(ct) {}
  explicit FrameV2View(const FrameV2& f)
      : counter(f.counter), msg_type(f.msg_type), dedup_id(f.dedup_id), ciphertext(f.ciphertext.view()) {}
};

// Version 3: one Noise handshake message.
Bytes envelope_encode(std::uint8_t message_number, ByteView message);

struct Envelope {
  std::uint8_t message_number = 0;
  ByteView message;  // a view into the decoded input
};
Result<Envelope, HandshakeError> envelope_decode(ByteView bytes);

// Big-endian helpers shared by the wire codecs.
inline void put_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void put_u64_be(std::uint8_t* p, std::uint64_t v) {
  put_u32_be(p, static_cast<std::uint32_t>(v >> 32));
  put_u32_be(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint32_t get_u32_be(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t get_u64_be(const std::uint8_t* p) {
  return std::uint64_t{get_u32_be(p)} << 32 | get_u32_be(p + 4);
}

}  // namespace korvel::core
