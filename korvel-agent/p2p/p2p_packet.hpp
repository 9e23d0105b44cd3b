#pragma once

// The direct path's datagram format: an 8-byte header (version 2, sequence number, packet type, payload
// length, all big-endian) and a payload. Every datagram between the agent and the app on the direct path
// is one such packet; packets larger than 1200 bytes travel as MSG_FRAG fragments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel-agent/base/result.hpp"

namespace korvel::p2p {

namespace msg {
inline constexpr std::uint8_t kData = 1;
inline constexpr std::uint8_t kAck = 2;
inline constexpr std::uint8_t kPunch = 3;
inline constexpr std::uint8_t kKeepalive = 4;
inline constexpr std::uint8_t kProbe = 5;
inline constexpr std::uint8_t kProbeReply = 6;
inline constexpr std::uint8_t kGoodbye = 7;
inline constexpr std::uint8_t kPunchAck = 8;
inline constexpr std::uint8_t kMsgFrag = 9;
}  // namespace msg

inline constexpr std::uint8_t kPacketVersion = 2;
inline constexpr std::size_t kHeaderLen = 8;
inline constexpr std::uint16_t kLengthToEnd = 0xFFFF;
inline constexpr std::size_t kMaxPayload = 262'144;        // largest payload send_packet accepts
inline constexpr std::size_t kMaxDatagram = 1200;          // largest packet sent as one datagram
inline constexpr std::size_t kFragHeaderLen = 6;           // msg_id, count, index
inline constexpr std::size_t kFragChunk = 1186;            // 1200 - 8 - 6
inline constexpr std::size_t kRecvBuffer = 65'507;         // one datagram as read from the socket
inline constexpr std::size_t kMaxReassembly = 263'176;     // bytes one fragment set may hold
inline constexpr std::size_t kMaxFragmentSets = 64;

// A decoded packet; `payload` points into the datagram it was decoded from.
struct DecodedPacket {
  std::span<const std::uint8_t> payload;
  std::uint32_t seq = 0;
  std::uint8_t version = 0;
  std::uint8_t msg_type = 0;
};

// Header and payload in one new buffer. Payloads over 0xFFFF bytes (and one of exactly 0xFFFF) carry the
// length 0xFFFF, which reads as "to the end of the datagram". Never fails.
std::vector<std::uint8_t> encode_packet(std::uint8_t version, std::uint32_t seq, std::uint8_t msg_type,
                                        std::span<const std::uint8_t> payload);
// Writes the 8-byte header for a payload of `payload_len` bytes at `out`.
void write_header(std::uint8_t* out, std::uint32_t seq, std::uint8_t msg_type, std::size_t payload_len);

// Reads one datagram. Bytes after the declared payload are ignored. Never reads outside `datagram`.
core::Expected<DecodedPacket> decode_packet(std::span<const std::uint8_t> datagram);
// The same for a packet held in two pieces: its first min(8, length) bytes in `head`, the rest in `body`.
core::Expected<DecodedPacket> decode_packet(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

// The session message types that travel with acknowledgement and retransmission.
bool is_reliable_frame(std::uint8_t type);

// Whole microseconds on a monotonic clock since the first call in this process (which sets the start
// for every thread). The stamp carried by probes.
std::uint64_t process_elapsed_us();

// The fragment header of a MSG_FRAG payload.
struct FragmentHeader {
  std::uint32_t msg_id = 0;
  std::uint8_t count = 0;
  std::uint8_t index = 0;
  std::span<const std::uint8_t> chunk;
};
// None when the payload is shorter than 6 bytes or its index is not below its count.
std::optional<FragmentHeader> parse_fragment(std::span<const std::uint8_t> payload);

// Number of MSG_FRAG datagrams a packet of `packet_len` bytes (> 1200) is split into.
inline std::size_t fragment_count(std::size_t packet_len) { return (packet_len + kFragChunk - 1) / kFragChunk; }

}  // namespace korvel::p2p
