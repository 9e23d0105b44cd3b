// The direct path's datagram decoder and fragment reassembly, fed a stream of datagrams as a peer would
// send them. Input: records of [time step: 1 byte, x10 ms][length: 2 bytes big-endian][datagram].

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "korvel-agent/p2p/p2p_packet.hpp"
#include "korvel-agent/p2p/p2p_reassembly.hpp"

namespace p2p = korvel::p2p;

namespace {

void check_decoded(std::span<const std::uint8_t> datagram, const p2p::DecodedPacket& p) {
  // The payload lies inside the datagram, after the header.
  if (p.payload.data() < datagram.data() + p2p::kHeaderLen && !p.payload.empty()) __builtin_trap();
  if (p.payload.data() + p.payload.size() > datagram.data() + datagram.size()) __builtin_trap();
  // A packet whose length field is explicit encodes back to the bytes it was read from.
  const std::size_t len = (std::size_t{datagram[6]} << 8) | datagram[7];
  if (len != p2p::kLengthToEnd) {
    const auto again = p2p::encode_packet(p.version, p.seq, p.msg_type, p.payload);
    if (again.size() > datagram.size() || std::memcmp(again.data(), datagram.data(), again.size()) != 0) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  p2p::Reassembly fragments;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    now += std::chrono::milliseconds(10 * data[pos]);
    const std::size_t len = std::min<std::size_t>((std::size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    // A copy of its own, so that reading past it is caught.
    std::vector<std::uint8_t> datagram(data + pos + 3, data + pos + 3 + len);
    pos += 3 + len;

    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> packet = datagram;
    for (;;) {
      const auto decoded = p2p::decode_packet(packet);
      if (!decoded) break;
      check_decoded(packet, *decoded);
      if (decoded->msg_type != p2p::msg::kMsgFrag) break;
      p2p::Reassembly::Joined parts;
      const bool complete = fragments.ingest_parts(decoded->payload, now, parts);
      if (fragments.sets() > p2p::kMaxFragmentSets) __builtin_trap();
      if (fragments.bytes_held() > p2p::kMaxFragmentSets * p2p::kMaxReassembly) __builtin_trap();
      if (!complete) break;
      joined.assign(parts.head.begin(), parts.head.begin() + static_cast<std::ptrdiff_t>(parts.head_len));
      joined.insert(joined.end(), parts.rest.begin(), parts.rest.end());
      if (joined.size() > p2p::kMaxReassembly) __builtin_trap();
      // The packet in its two pieces, header apart, decodes as the packet in one.
      const auto apart = p2p::decode_packet(parts.head_bytes(), parts.rest);
      const auto whole = p2p::decode_packet(joined);
      if (apart.has_value() != whole.has_value()) __builtin_trap();
      if (apart && (apart->msg_type != whole->msg_type || apart->seq != whole->seq ||
                    apart->payload.size() != whole->payload.size() ||
                    !std::equal(apart->payload.begin(), apart->payload.end(), whole->payload.begin()))) {
        __builtin_trap();
      }
      packet = joined;
    }
  }
  return 0;
}
