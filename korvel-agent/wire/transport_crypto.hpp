#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/handshake.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "korvel-agent/wire/rekey.hpp"

namespace korvel::core {

struct TransportError {
  enum class Kind : std::uint8_t { Replay, AuthenticationFailed, InvalidInnerFrame, RekeyFailed };

  Kind kind = Kind::AuthenticationFailed;
  std::uint64_t seq = 0;           // Replay
  std::uint64_t window_start = 0;  // Replay
  Error inner;                     // InvalidInnerFrame

  static TransportError replay(std::uint64_t seq, std::uint64_t window_start) {
    return {Kind::Replay, seq, window_start, {}};
  }
  static TransportError authentication_failed() { return {Kind::AuthenticationFailed, 0, 0, {}}; }
  static TransportError invalid_inner_frame(Error e) { return {Kind::InvalidInnerFrame, 0, 0, std::move(e)}; }
  static TransportError rekey_failed() { return {Kind::RekeyFailed, 0, 0, {}}; }

  std::string message() const;
};

// Key slots in SessionKeys order.
enum class KeySlot : std::uint8_t { TcpIToR = 0, TcpRToI = 1, UdpIToR = 2, UdpRToI = 3 };

// All four path keys at one epoch; a channel seals or opens with one of them but moves all four.
struct EpochKeys {
  std::array<Key32, 4> keys{};
  std::uint32_t epoch = 0;

  explicit EpochKeys(const SessionKeys& k);
  EpochKeys(const EpochKeys&) = default;
  EpochKeys& operator=(const EpochKeys&) = default;
  ~EpochKeys();
  // Steps one epoch at a time up to `target`; false if a derivation failed (keys then unspecified).
  bool advance_to(std::uint32_t target, const Key32& handshake_hash);
};

// The associated data of a frame: 2, type, counter big-endian, then the dedup id when present.
struct FrameAad {
  std::array<std::uint8_t, 18> bytes{};
  std::size_t size = 10;
  FrameAad(std::uint8_t msg_type, std::uint64_t counter, std::optional<std::uint64_t> dedup_id);
  ByteView view() const { return {bytes.data(), size}; }
};

class SendChannel {
 public:
  SendChannel(const SessionKeys& keys, KeySlot slot, std::uint64_t rekey_interval = kRekeyInterval,
              std::uint64_t first_counter = 0);

  // Seals the v1 encoding of `frame`; the counter advances on success.
  Result<FrameV2, TransportError> encrypt_frame(const Frame& frame);
  // Seals in place when the payload buffer has room for the headers and the tag (kSealHeadroom,
  // kSealTailroom); otherwise as above.
  Result<FrameV2, TransportError> encrypt_frame(Frame&& frame);
  // The same from a type byte and a payload, without building a Frame first. Only the app's frames that
  // travel over both paths carry a dedup id; it is bound into the associated data.
  Result<FrameV2, TransportError> encrypt(std::uint8_t msg_type, ByteView payload,
                                          std::optional<std::uint64_t> dedup_id = std::nullopt);

  std::uint64_t counter() const { return counter_; }
  std::uint32_t epoch() const { return keys_.epoch; }

 private:
  Result<void, TransportError> step_epoch();

  EpochKeys keys_;
  Key32 handshake_hash_;
  std::uint64_t rekey_interval_;
  std::uint64_t counter_;
  std::uint8_t key_index_;
};

class RecvChannel {
 public:
  RecvChannel(const SessionKeys& keys, KeySlot slot, std::uint64_t rekey_interval = kRekeyInterval);

  Result<Frame, TransportError> decrypt_frame(const FrameV2& frame);
  Result<Frame, TransportError> decrypt_frame(const FrameV2View& frame);
  // Opens in place; the returned payload is the frame's own buffer.
  Result<Frame, TransportError> decrypt_frame(FrameV2&& frame);

  std::uint64_t highest() const { return highest_; }
  std::uint64_t window() const { return window_; }
  bool seen_any() const { return seen_any_; }
  std::uint32_t epoch() const { return keys_.epoch; }

 private:
  bool is_replay(std::uint64_t c) const;
  // Replay check, keys of the frame's epoch, open into `out`, then key and window update.
  Result<void, TransportError> open(const FrameV2View& frame, std::span<const std::span<std::uint8_t>> out);
  std::uint64_t window_start() const { return highest_ < 64 ? 0 : highest_ - 64; }

  EpochKeys keys_;
  Key32 handshake_hash_;
  std::uint64_t rekey_interval_;
  std::uint64_t highest_ = 0;
  std::uint64_t window_ = 0;
  bool seen_any_ = false;
  std::uint8_t key_index_;
};

}  // namespace korvel::core
