#include "korvel-agent/wire/protocol.hpp"

#include <cstring>

#include <fmt/format.h>

namespace korvel::core {

Frame Frame::from_payload(std::uint8_t msg_type, ByteView payload) {
  return Frame{kVersionFrame, msg_type, Buffer::copy_of(payload, kSealHeadroom, kSealTailroom)};
}

Frame Frame::from_payload(std::uint8_t msg_type, Buffer&& payload) {
  return Frame{kVersionFrame, msg_type, std::move(payload)};
}

Result<void, Error> check_frame_header(ByteView header, std::size_t total) {
  if (total < kFrameHeaderSize) return unexpected(Error(fmt::format("frame too short: {} bytes", total)));
  if (header[0] != kVersionFrame) {
    return unexpected(Error(fmt::format("unsupported protocol version: {}", header[0])));
  }
  const std::uint64_t len = get_u32_be(header.data() + 2);
  if (len > kMaxFramePayload) return unexpected(Error(fmt::format("frame payload too large: {} bytes", len)));
  if (total < len + kFrameHeaderSize) {
    return unexpected(Error(fmt::format("frame truncated: expected {} bytes, got {}", len + kFrameHeaderSize, total)));
  }
  if (total > len + kFrameHeaderSize) {
    return unexpected(
        Error(fmt::format("frame has trailing bytes: expected {} bytes, got {}", len + kFrameHeaderSize, total)));
  }
  return {};
}

Expected<Frame> Frame::decode(ByteView bytes) {
  if (auto ok = check_frame_header(bytes, bytes.size()); !ok) return unexpected(std::move(ok).error());
  return Frame{kVersionFrame, bytes[1], Buffer::copy_of(bytes.subspan(kFrameHeaderSize))};
}

std::array<std::uint8_t, kFrameHeaderSize> Frame::header() const {
  std::array<std::uint8_t, kFrameHeaderSize> h{version, msg_type};
  put_u32_be(h.data() + 2, static_cast<std::uint32_t>(payload.size()));
  return h;
}

Buffer Frame::encode() const {
  Buffer out = Buffer::uninitialized(kFrameHeaderSize + payload.size());
  const auto h = header();
  std::memcpy(out.data(), h.data(), h.size());
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
  return out;
}

void FrameV2::write_header(std::uint8_t* out) const {
  out[0] = kVersionFrameV2;
  out[1] = msg_type;
  put_u64_be(out + 2, counter);
  put_u32_be(out + 10, static_cast<std::uint32_t>(ciphertext.size()));
  if (dedup_id) put_u64_be(out + 14, *dedup_id);
}

Buffer FrameV2::encode() const& {
  const std::size_t h = header_size();
  Buffer out = Buffer::uninitialized(h + ciphertext.size());
  write_header(out.data());
  if (!ciphertext.empty()) std::memcpy(out.data() + h, ciphertext.data(), ciphertext.size());
  return out;
}

Buffer FrameV2::encode() && {
  const std::size_t h = header_size();
  if (ciphertext.headroom() < h) return static_cast<const FrameV2&>(*this).encode();
  std::uint8_t header[kFrameV2DedupHeaderSize];
  write_header(header);
  std::memcpy(ciphertext.grow_front(h), header, h);
  return std::move(ciphertext);
}

Expected<FrameV2> FrameV2::decode(ByteView bytes) {
  auto view = FrameV2View::decode(bytes);
  if (!view) return unexpected(std::move(view).error());
  return FrameV2{view->counter, view->msg_type, view->dedup_id, Buffer::copy_of(view->ciphertext)};
}

Expected<FrameV2View> FrameV2View::decode(ByteView bytes) {
  const std::size_t total = bytes.size();
  if (total < kFrameV2HeaderSize) return unexpected(Error(fmt::format("v2 frame too short: {} bytes", total)));
  if (bytes[0] != kVersionFrameV2) return unexpected(Error(fmt::format("not a v2 frame: version={}", bytes[0])));
  const std::uint64_t n = get_u32_be(bytes.data() + 10);
  if (n > kMaxFramePayload) return unexpected(Error(fmt::format("v2 frame payload too large: {} bytes", n)));

  std::size_t body_at = 0;
  std::optional<std::uint64_t> dedup;
  if (total == n + kFrameV2HeaderSize) {
    body_at = kFrameV2HeaderSize;
  } else if (total == n + kFrameV2DedupHeaderSize) {
    body_at = kFrameV2DedupHeaderSize;
    dedup = get_u64_be(bytes.data() + 14);
  } else {
    return unexpected(Error(fmt::format("v2 frame size mismatch: expected {} (or {} with dedup id) bytes, got {}",
                                        n + kFrameV2HeaderSize, n + kFrameV2DedupHeaderSize, total)));
  }
  if (n < kAeadTagSize) {
    return unexpected(
        Error(fmt::format("v2 ciphertext too short to contain {}-byte Poly1305 tag: {} bytes", kAeadTagSize, n)));
  }
  return FrameV2View(get_u64_be(bytes.data() + 2), bytes[1], dedup, bytes.subspan(body_at));
}

Bytes envelope_encode(std::uint8_t message_number, ByteView message) {
  Bytes out(kEnvelopeHeaderSize + message.size());
  out[0] = kVersionEnvelope;
  out[1] = message_number;
  put_u32_be(out.data() + 2, static_cast<std::uint32_t>(message.size()));
  if (!message.empty()) std::memcpy(out.data() + kEnvelopeHeaderSize, message.data(), message.size());
  return out;
}

Result<Envelope, HandshakeError> envelope_decode(ByteView bytes) {
  if (bytes.size() < kEnvelopeHeaderSize) {
    return unexpected(HandshakeError::bad_message_length(kEnvelopeHeaderSize, bytes.size()));
  }
  if (bytes[0] != kVersionEnvelope) return unexpected(HandshakeError::bad_envelope_version(bytes[0]));
  const std::uint64_t expected = std::uint64_t{get_u32_be(bytes.data() + 2)} + kEnvelopeHeaderSize;
  if (bytes.size() != expected) return unexpected(HandshakeError::bad_message_length(expected, bytes.size()));
  return Envelope{bytes[1], bytes.subspan(kEnvelopeHeaderSize)};
}

}  // namespace korvel::core
