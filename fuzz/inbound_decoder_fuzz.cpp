// The session's inbound decoder on whatever a peer may send: raw units, and units sealed with the app's real
// keys on either path (so decryption, path fallback and the dedup set are reached).
#include <cstddef>
#include <cstdint>

#include "korvel-agent/wire/session_codec.hpp"

namespace {

using namespace korvel::core;

SessionKeys fixed_keys() {
  SessionKeys k;
  for (int i = 0; i < 32; ++i) {
    k.tcp_i_to_r[i] = static_cast<std::uint8_t>(i);
    k.tcp_r_to_i[i] = static_cast<std::uint8_t>(i + 1);
    k.udp_i_to_r[i] = static_cast<std::uint8_t>(i + 2);
    k.udp_r_to_i[i] = static_cast<std::uint8_t>(i + 3);
    k.handshake_hash[i] = static_cast<std::uint8_t>(i + 4);
  }
  return k;
}

}  // namespace

// First byte: bit 0 raises the direct-path flag, bit 1 seals the rest as an app frame (type byte, then payload),
// bit 2 seals it on the "udp" path, bit 3 turns dedup on and gives the frame a dedup id, bit 4 sends it twice.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const SessionKeys keys = fixed_keys();
  const std::uint8_t mode = data[0];
  ByteView rest(data + 1, size - 1);
  auto flag = make_p2p_crypto_flag();
  flag->store(mode & 1);
  auto decoder = InboundDecoder::encrypted(RecvChannel(keys, KeySlot::TcpIToR), RecvChannel(keys, KeySlot::UdpIToR), flag);
  if (mode & 8) decoder.enable_dedup();

  Buffer unit;
  if ((mode & 2) && !rest.empty()) {
    SendChannel app(keys, (mode & 4) ? KeySlot::UdpIToR : KeySlot::TcpIToR);
    auto sealed = app.encrypt(rest[0], rest.subspan(1), (mode & 8) ? std::optional<std::uint64_t>(size) : std::nullopt);
    if (!sealed) __builtin_trap();  // the app's own sealing never fails
    unit = std::move(*sealed).encode();
  } else {
    unit = Buffer::copy_of(rest);
  }
  const auto first = decoder.decode_inbound(unit);
  if (mode & 2) {
    // A genuine frame always opens, with the type and payload it was sealed with.
    if (!rest.empty() && (!first || first->duplicate() || first->frame->msg_type != rest[0])) __builtin_trap();
  }
  if (mode & 16) {
    const auto second = decoder.decode_inbound(unit);
    // The same sealed unit never passes twice: a replay, or a duplicate when it carries a dedup id.
    if ((mode & 2) && !rest.empty() && second && !second->duplicate()) __builtin_trap();
  }
  return 0;
}
