#include "korvel-agent/wire/session_codec.hpp"

#include <fmt/format.h>

#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core {

bool FrameDedup::insert(std::uint64_t id) {
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  while (order_.size() > kCapacity) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

InboundDecoder InboundDecoder::encrypted(std::optional<RecvChannel> tcp, std::optional<RecvChannel> udp,
                                         P2pCryptoFlag p2p_crypto_flag) {
  return InboundDecoder(std::move(tcp), std::move(udp), std::move(p2p_crypto_flag));
}

InboundDecoder InboundDecoder::plaintext() { return InboundDecoder(std::nullopt, std::nullopt, nullptr); }

Expected<Frame> InboundDecoder::decrypt(const FrameV2View& frame) {
  const bool udp_first = p2p_ && p2p_->load(std::memory_order_relaxed);
  auto& preferred = udp_first ? udp_ : tcp_;
  auto& other = udp_first ? tcp_ : udp_;
  if (!preferred && !other) return unexpected(Error("received v2 encrypted frame but no recv channel configured"));
  if (!preferred) {
    auto opened = other->decrypt_frame(frame);
    if (!opened) return unexpected(Error(opened.error().message()).context("decrypt"));
    return std::move(opened).value();
  }
  auto opened = preferred->decrypt_frame(frame);
  if (opened) return std::move(opened).value();
  if (!other) return unexpected(Error("received v2 encrypted frame but no recv channel decrypted it"));
  auto second = other->decrypt_frame(frame);
  if (!second) return unexpected(Error(second.error().message()).context("decrypt"));
  return std::move(second).value();
}

Expected<InboundDecoder::Decoded> InboundDecoder::decode_inbound(ByteView message) {
  if (message.empty()) return unexpected(Error("empty wire frame"));
  switch (message[0]) {
    case kVersionFrame: {
      if (tcp_ || udp_) return unexpected(Error("plaintext Frame v1 rejected on encrypted session (hard cutover)"));
      auto frame = Frame::decode(message);
      if (!frame) return unexpected(std::move(frame).error());
      return Decoded{std::move(frame).value()};
    }
    case kVersionFrameV2: {
      auto v2 = FrameV2View::decode(message);
      if (!v2) return unexpected(std::move(v2).error());
      auto frame = decrypt(*v2);
      if (!frame) return unexpected(std::move(frame).error());
      if (dedup_enabled_ && v2->dedup_id && !dedup_.insert(*v2->dedup_id)) {
        // The copy already dispatched was handled; this one may carry a secret too.
        secure_wipe(frame->payload.data(), frame->payload.size());
        return Decoded{};
      }
      return Decoded{std::move(frame).value()};
    }
    default:
      return unexpected(Error(fmt::format("unsupported protocol version: {}", message[0])));
  }
}

Result<Buffer, TransportError> OutboundCodec::encode_outbound(Frame&& frame) {
  SendChannel* channel = nullptr;
  if (udp_ && p2p_ && p2p_->load(std::memory_order_relaxed)) {
    channel = &*udp_;
  } else if (tcp_) {
    channel = &*tcp_;
  }
  if (!channel) return frame.encode();
  auto sealed = channel->encrypt_frame(std::move(frame));
  if (!sealed) return unexpected(std::move(sealed).error());
  return std::move(sealed).value().encode();
}

}  // namespace korvel::core
