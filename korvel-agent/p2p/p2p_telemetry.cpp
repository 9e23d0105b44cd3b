#include "korvel-agent/p2p/p2p_telemetry.hpp"

#include <algorithm>

namespace korvel::p2p {

namespace {

const char* v4_scope(const std::array<std::uint8_t, 16>& ip) {
  const auto a = ip[0];
  const auto b = ip[1];
  if (a == 127) return "loopback";
  if (a == 0 && b == 0 && ip[2] == 0 && ip[3] == 0) return "unspecified";
  if (a == 169 && b == 254) return "link_local";
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168)) return "private";
  if (a >= 224 && a <= 239) return "multicast";
  return "public";
}

const char* v6_scope(const std::array<std::uint8_t, 16>& ip) {
  const bool zero_head = std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && ip[15] == 0) return "unspecified";
  if (zero_head && ip[15] == 1) return "loopback";
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return "link_local";
  if ((ip[0] & 0xfe) == 0xfc) return "private";
  if (ip[0] == 0xff) return "multicast";
  return "public";
}

const char* port_word(std::uint16_t port) {
  if (port == 0) return "none";
  return port < 1024 ? "system" : "ephemeral";
}

}  // namespace

std::string redact_endpoint(const SocketAddr& addr) {
  std::string out = addr.is_v4() ? "ipv4/" : "ipv6/";
  out += addr.is_v4() ? v4_scope(addr.ip) : v6_scope(addr.ip);
  out += '/';
  out += port_word(addr.port);
  return out;
}

}  // namespace korvel::p2p
