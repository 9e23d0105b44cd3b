#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::p2p {

// A UDP socket address: IPv4 or IPv6 with port, and for IPv6 the flow information and scope id. Free of
// Asio so that it can travel through light headers; the socket adapter converts it.
struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0);
  // An IP literal (IPv6 without brackets, optionally "%scope" with a numeric scope) and a port.
  static std::optional<SocketAddr> parse(std::string_view ip, std::uint16_t port);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;

  // The form compared against the peer: an IPv4-mapped IPv6 address becomes the IPv4 address with the
  // same port; anything else is unchanged.
  SocketAddr canonical() const;
  // The form a socket of the given family sends to: on an IPv6 socket an IPv4 address becomes
  // ::ffff:a.b.c.d with the same port, flow information 0 and scope 0; anything else is unchanged.
  SocketAddr destination_for(bool socket_is_v6) const;

  // "1.2.3.4:5", "[::1]:5" (tests and error texts; log lines use redact_endpoint).
  std::string to_string() const;

  // Same family, address and port, and for IPv6 also flow information and scope id.
  friend bool operator==(const SocketAddr& a, const SocketAddr& b);
};

std::ostream& operator<<(std::ostream& os, const SocketAddr& addr);

}  // namespace korvel::p2p
