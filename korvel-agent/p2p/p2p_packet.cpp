#include "korvel-agent/p2p/p2p_packet.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace korvel::p2p {

void write_header(std::uint8_t* out, std::uint32_t seq, std::uint8_t msg_type, std::size_t payload_len) {
  const std::uint16_t len = payload_len >= kLengthToEnd ? kLengthToEnd : static_cast<std::uint16_t>(payload_len);
  out[0] = kPacketVersion;
  out[1] = static_cast<std::uint8_t>(seq >> 24);
  out[2] = static_cast<std::uint8_t>(seq >> 16);
  out[3] = static_cast<std::uint8_t>(seq >> 8);
  out[4] = static_cast<std::uint8_t>(seq);
  out[5] = msg_type;
  out[6] = static_cast<std::uint8_t>(len >> 8);
  out[7] = static_cast<std::uint8_t>(len);
}

std::vector<std::uint8_t> encode_packet(std::uint8_t version, std::uint32_t seq, std::uint8_t msg_type,
                                        std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kHeaderLen + payload.size());
  write_header(out.data(), seq, msg_type, payload.size());
  out[0] = version;
  if (!payload.empty()) std::memcpy(out.data() + kHeaderLen, payload.data(), payload.size());
  return out;
}

core::Expected<DecodedPacket> decode_packet(std::span<const std::uint8_t> datagram) {
  return decode_packet(datagram.first(std::min(datagram.size(), kHeaderLen)),
                       datagram.size() > kHeaderLen ? datagram.subspan(kHeaderLen) : std::span<const std::uint8_t>());
}

core::Expected<DecodedPacket> decode_packet(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  const std::size_t n = head.size() + body.size();
  if (head.size() < kHeaderLen) {
    return core::unexpected(core::Error(fmt::format("UDP packet too short: {} bytes (need 8 header)", n)));
  }
  const std::uint8_t* d = head.data();
  if (d[0] != kPacketVersion) {
    return core::unexpected(core::Error(fmt::format("bad P2P version: 0x{:02x} (expected 0x02)", d[0])));
  }
  DecodedPacket p;
  p.version = d[0];
  p.seq = (std::uint32_t{d[1]} << 24) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 8) | d[4];
  p.msg_type = d[5];
  const std::size_t len = (std::size_t{d[6]} << 8) | d[7];
  const std::size_t end = len == kLengthToEnd ? n : kHeaderLen + len;
  if (n < end) {
    return core::unexpected(core::Error(
        fmt::format("UDP packet truncated: header says {} payload bytes, only {} available", len, n - kHeaderLen)));
  }
  p.payload = body.first(end - kHeaderLen);
  return p;
}

bool is_reliable_frame(std::uint8_t type) {
  return (type >= 0x01 && type <= 0x04) || type == 0x20 || type == 0x21 || type == 0x31 ||
         (type >= 0x81 && type <= 0x85) || type == 0x91 || (type >= 0xB0 && type <= 0xB5);
}

std::uint64_t process_elapsed_us() {
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000u + static_cast<std::uint64_t>(nanos.count()) / 1000u;
}

std::optional<FragmentHeader> parse_fragment(std::span<const std::uint8_t> payload) {
  if (payload.size() < kFragHeaderLen) return std::nullopt;
  FragmentHeader f;
  f.msg_id = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
             (std::uint32_t{payload[2]} << 8) | payload[3];
  f.count = payload[4];
  f.index = payload[5];
  if (f.count <= f.index) return std::nullopt;
  f.chunk = payload.subspan(kFragHeaderLen);
  return f;
}

}  // namespace korvel::p2p
