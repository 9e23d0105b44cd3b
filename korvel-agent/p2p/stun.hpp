#pragma once

// A STUN client for server-reflexive addresses: Binding requests and success responses only (RFC 5389),
// sent and read over a socket of the direct path.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/p2p/datagram_socket.hpp"
#include "korvel-agent/p2p/socket_addr.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::p2p::stun {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrXorMappedAddressLegacy = 0x8020;

// The 20-byte Binding request with this transaction id and no attributes.
core::Expected<std::vector<std::uint8_t>> build_binding_request(const TransactionId& id);

// The mapped address of a Binding success response: the first XOR-MAPPED-ADDRESS of the message, else the
// first 0x8020 attribute (the same layout under its older number), else the first MAPPED-ADDRESS. With
// `expected`, a response for another transaction is refused.
core::Expected<SocketAddr> parse_binding_response(std::span<const std::uint8_t> bytes,
                                                  const std::optional<TransactionId>& expected);

// ::ffff:a.b.c.d becomes a.b.c.d with the same port; anything else is unchanged.
inline SocketAddr canonical_recv_addr(const SocketAddr& addr) { return addr.canonical(); }

// Asks `server` for this socket's mapped address: `attempts` sends (at least one), each waited on for 1 s
// on `clock`. Datagrams that are not this transaction's success response, or that come from another
// address than the server's, are skipped without ending the attempt early.
core::Awaitable<core::Expected<SocketAddr>> query_with_socket_attempts(DatagramSocket& socket, SocketAddr server,
                                                                       TransactionId id, unsigned attempts,
                                                                       core::Clock& clock);

}  // namespace korvel::p2p::stun
