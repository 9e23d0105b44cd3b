#include "korvel-agent/wire/transport_crypto.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace korvel::core {

std::string TransportError::message() const {
  switch (kind) {
    case Kind::Replay:
      return fmt::format("replay or stale packet: seq={}, window_start={}", seq, window_start);
    case Kind::AuthenticationFailed:
      return "AEAD authentication failed (tampering, wrong key, or replay)";
    case Kind::InvalidInnerFrame:
      return fmt::format("plaintext was not a valid v1 frame: {}", inner.to_string());
    case Kind::RekeyFailed:
      return "re-key key derivation failed";
  }
  return {};
}

EpochKeys::EpochKeys(const SessionKeys& k) : keys{k.tcp_i_to_r, k.tcp_r_to_i, k.udp_i_to_r, k.udp_r_to_i} {}

EpochKeys::~EpochKeys() {
  for (auto& key : keys) secure_wipe(key);
}

bool EpochKeys::advance_to(std::uint32_t target, const Key32& handshake_hash) {
  while (epoch < target) {
    const std::uint32_t next = epoch + 1;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto derived = derive_one(keys[i], handshake_hash, next, kRekeyLabels[i]);
      if (!derived) return false;
      keys[i] = *derived;
      secure_wipe(*derived);
    }
    epoch = next;
  }
  return true;
}

FrameAad::FrameAad(std::uint8_t msg_type, std::uint64_t counter, std::optional<std::uint64_t> dedup_id) {
  bytes[0] = kVersionFrameV2;
  bytes[1] = msg_type;
  put_u64_be(bytes.data() + 2, counter);
  if (dedup_id) {
    put_u64_be(bytes.data() + 10, *dedup_id);
    size = 18;
  }
}

SendChannel::SendChannel(const SessionKeys& keys, KeySlot slot, std::uint64_t rekey_interval,
                         std::uint64_t first_counter)
    : keys_(keys),
      handshake_hash_(keys.handshake_hash),
      rekey_interval_(rekey_interval ? rekey_interval : kRekeyInterval),
      counter_(first_counter),
      key_index_(static_cast<std::uint8_t>(slot)) {}

Result<void, TransportError> SendChannel::step_epoch() {
  const auto target = static_cast<std::uint32_t>(counter_ / rekey_interval_);
  if (keys_.epoch < target && !keys_.advance_to(target, handshake_hash_)) {
    return unexpected(TransportError::rekey_failed());
  }
  return {};
}

Result<FrameV2, TransportError> SendChannel::encrypt_frame(const Frame& frame) {
  return encrypt(frame.msg_type, frame.payload);
}

Result<FrameV2, TransportError> SendChannel::encrypt(std::uint8_t msg_type, ByteView payload,
                                                     std::optional<std::uint64_t> dedup_id) {
  if (auto ok = step_epoch(); !ok) return unexpected(ok.error());
  std::array<std::uint8_t, kFrameHeaderSize> header{kVersionFrame, msg_type};
  put_u32_be(header.data() + 2, static_cast<std::uint32_t>(payload.size()));

  FrameV2 out;
  out.counter = counter_;
  out.msg_type = msg_type;
  out.dedup_id = dedup_id;
  out.ciphertext = Buffer::uninitialized(kFrameHeaderSize + payload.size() + kAeadTagSize, kFrameV2DedupHeaderSize);
  const FrameAad aad(msg_type, counter_, dedup_id);
  const ByteView parts[] = {header, payload};
  if (!aead_seal(keys_.keys[key_index_], session_nonce(counter_), aad.view(), parts, out.ciphertext.span())) {
    return unexpected(TransportError::authentication_failed());
  }
  ++counter_;
  return out;
}

Result<FrameV2, TransportError> SendChannel::encrypt_frame(Frame&& frame) {
  Buffer& body = frame.payload;
  if (body.headroom() < kFrameHeaderSize + kFrameV2HeaderSize || body.tailroom() < kAeadTagSize) {
    return encrypt(frame.msg_type, body);
  }
  if (auto ok = step_epoch(); !ok) return unexpected(ok.error());
  const std::uint32_t payload_size = static_cast<std::uint32_t>(body.size());
  std::uint8_t* plain = body.grow_front(kFrameHeaderSize);
  plain[0] = kVersionFrame;
  plain[1] = frame.msg_type;
  put_u32_be(plain + 2, payload_size);
  const std::size_t plain_size = body.size();
  body.grow_back(kAeadTagSize);
  const FrameAad aad(frame.msg_type, counter_, std::nullopt);
  const ByteView parts[] = {ByteView(plain, plain_size)};
  if (!aead_seal(keys_.keys[key_index_], session_nonce(counter_), aad.view(), parts, body.span())) {
    return unexpected(TransportError::authentication_failed());
  }
  FrameV2 out;
  out.counter = counter_;
  out.msg_type = frame.msg_type;
  out.ciphertext = std::move(body);
  ++counter_;
  return out;
}

RecvChannel::RecvChannel(const SessionKeys& keys, KeySlot slot, std::uint64_t rekey_interval)
    : keys_(keys),
      handshake_hash_(keys.handshake_hash),
      rekey_interval_(rekey_interval ? rekey_interval : kRekeyInterval),
      key_index_(static_cast<std::uint8_t>(slot)) {}

bool RecvChannel::is_replay(std::uint64_t c) const {
  if (!seen_any_ || c > highest_) return false;
  const std::uint64_t age = highest_ - c;
  return age >= 64 || (window_ >> age & 1) != 0;
}

Result<void, TransportError> RecvChannel::open(const FrameV2View& frame,
                                               std::span<const std::span<std::uint8_t>> out) {
  const std::uint64_t c = frame.counter;
  if (is_replay(c)) return unexpected(TransportError::replay(c, window_start()));

  const auto target = static_cast<std::uint32_t>(c / rekey_interval_);
  if (std::uint64_t{target} > std::uint64_t{keys_.epoch} + 8) {
    return unexpected(TransportError::authentication_failed());
  }
  // Keys of a later epoch are tried on a copy; the channel adopts them only if the frame opens.
  std::optional<EpochKeys> ahead;
  if (target > keys_.epoch) {
    ahead.emplace(keys_);
    if (!ahead->advance_to(target, handshake_hash_)) return unexpected(TransportError::rekey_failed());
  }
  const Key32& key = (ahead ? ahead->keys : keys_.keys)[key_index_];
  const FrameAad aad(frame.msg_type, c, frame.dedup_id);
  if (!aead_open(key, session_nonce(c), aad.view(), frame.ciphertext, out)) {
    return unexpected(TransportError::authentication_failed());
  }
  if (ahead) keys_ = *ahead;

  if (!seen_any_) {
    highest_ = c;
    window_ = 1;
    seen_any_ = true;
  } else if (c > highest_) {
    const std::uint64_t shift = c - highest_;
    window_ = shift >= 64 ? 1 : (window_ << shift) | 1;
    highest_ = c;
  } else {
    if (is_replay(c)) return unexpected(TransportError::replay(c, window_start()));
    window_ |= std::uint64_t{1} << (highest_ - c);
  }
  return {};
}

namespace {

Result<Frame, TransportError> inner_frame(ByteView header, std::size_t plain_size, Buffer&& payload) {
  if (auto ok = check_frame_header(header, plain_size); !ok) {
    return unexpected(TransportError::invalid_inner_frame(std::move(ok).error()));
  }
  return Frame{kVersionFrame, header[1], std::move(payload)};
}

}  // namespace

Result<Frame, TransportError> RecvChannel::decrypt_frame(const FrameV2& frame) {
  return decrypt_frame(FrameV2View(frame));
}

Result<Frame, TransportError> RecvChannel::decrypt_frame(const FrameV2View& frame) {
  if (frame.ciphertext.size() < kAeadTagSize) return unexpected(TransportError::authentication_failed());
  const std::size_t plain_size = frame.ciphertext.size() - kAeadTagSize;
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  const std::size_t header_size = std::min(plain_size, kFrameHeaderSize);
  Buffer payload = Buffer::uninitialized(plain_size - header_size);
  const std::span<std::uint8_t> parts[] = {std::span(header.data(), header_size), payload.span()};
  if (auto ok = open(frame, parts); !ok) return unexpected(ok.error());
  return inner_frame(ByteView(header.data(), header_size), plain_size, std::move(payload));
}

Result<Frame, TransportError> RecvChannel::decrypt_frame(FrameV2&& frame) {
  Buffer& body = frame.ciphertext;
  if (body.size() < kAeadTagSize) return unexpected(TransportError::authentication_failed());
  const std::size_t plain_size = body.size() - kAeadTagSize;
  const std::span<std::uint8_t> parts[] = {std::span(body.data(), plain_size)};
  if (auto ok = open(FrameV2View(frame), parts); !ok) return unexpected(ok.error());
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  const std::size_t header_size = std::min(plain_size, kFrameHeaderSize);
  std::memcpy(header.data(), body.data(), header_size);
  body.drop_back(kAeadTagSize);
  body.drop_front(header_size);
  return inner_frame(ByteView(header.data(), header_size), plain_size, std::move(body));
}

}  // namespace korvel::core
