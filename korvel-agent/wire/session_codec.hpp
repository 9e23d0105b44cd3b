#pragma once

// A session's wire codecs: binary WebSocket message to `Frame` (decrypting with the path keys in the order
// the direct-path flag chooses, dropping dual-path duplicates) and `Frame` to binary message (sealed with
// the path the flag chooses).

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/p2p_crypto_flag.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "korvel-agent/wire/transport_crypto.hpp"

namespace korvel::core {

// The dedup ids of the app's recent dual-path frames: a set and the same ids oldest first, at most 512.
class FrameDedup {
 public:
  static constexpr std::size_t kCapacity = 512;

  // Records `id`; false when it was already recorded. Past the capacity the oldest id is forgotten.
  bool insert(std::uint64_t id);
  bool contains(std::uint64_t id) const { return ids_.contains(id); }
  std::size_t size() const { return order_.size(); }

 private:
  std::unordered_set<std::uint64_t> ids_;
  std::deque<std::uint64_t> order_;
};

// The read loop's decoder. Owned by one session.
class InboundDecoder {
 public:
  // The outcome of one message: a frame, or nothing when it was a duplicate already dispatched.
  struct Decoded {
    std::optional<Frame> frame;
    bool duplicate() const { return !frame; }
  };

  static InboundDecoder encrypted(std::optional<RecvChannel> tcp, std::optional<RecvChannel> udp,
                                  P2pCryptoFlag p2p_crypto_flag);
  // A decoder without channels: plain frames only.
  static InboundDecoder plaintext();

  Expected<Decoded> decode_inbound(ByteView message);

  // Starts recording dedup ids (after authentication, so that a forged id cannot suppress a genuine
  // frame). Until then frames with an id pass unchecked.
  void enable_dedup() { dedup_enabled_ = true; }
  const FrameDedup& dedup() const { return dedup_; }

 private:
  InboundDecoder(std::optional<RecvChannel> tcp, std::optional<RecvChannel> udp, P2pCryptoFlag flag)
      : tcp_(std::move(tcp)), udp_(std::move(udp)), p2p_(std::move(flag)) {}
  Expected<Frame> decrypt(const FrameV2View& frame);

  FrameDedup dedup_;
  bool dedup_enabled_ = false;
  std::optional<RecvChannel> tcp_;
  std::optional<RecvChannel> udp_;
  P2pCryptoFlag p2p_;
};

// The writer's encoder. Owned by one session's writer.
class OutboundCodec {
 public:
  OutboundCodec(P2pCryptoFlag p2p_crypto_flag, std::optional<SendChannel> tcp, std::optional<SendChannel> udp)
      : p2p_(std::move(p2p_crypto_flag)), tcp_(std::move(tcp)), udp_(std::move(udp)) {}

  // The wire bytes of `frame`: sealed with "udp" while the flag is raised (and the channel exists), else
  // with "tcp"; the plain v1 encoding without channels. Seals in place when the payload has room.
  Result<Buffer, TransportError> encode_outbound(Frame&& frame);

  const std::optional<SendChannel>& tcp() const { return tcp_; }
  const std::optional<SendChannel>& udp() const { return udp_; }

 private:
  P2pCryptoFlag p2p_;
  std::optional<SendChannel> tcp_;
  std::optional<SendChannel> udp_;
};

}  // namespace korvel::core
