#include "korvel-agent/p2p/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <ostream>

namespace korvel::p2p {

namespace {
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr s;
  s.family = Family::V4;
  s.ip[0] = a;
  s.ip[1] = b;
  s.ip[2] = c;
  s.ip[3] = d;
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port, std::uint32_t flowinfo,
                          std::uint32_t scope_id) {
  SocketAddr s;
  s.family = Family::V6;
  s.ip = bytes;
  s.port = port;
  s.flowinfo = flowinfo;
  s.scope_id = scope_id;
  return s;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view ip, std::uint16_t port) {
  std::uint32_t scope = 0;
  if (const auto pct = ip.find('%'); pct != std::string_view::npos) {
    const auto digits = ip.substr(pct + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    ip = ip.substr(0, pct);
  }
  const std::string text(ip);
  SocketAddr s;
  s.port = port;
  if (scope == 0 && inet_pton(AF_INET, text.c_str(), s.ip.data()) == 1) {
    s.family = Family::V4;
    return s;
  }
  if (inet_pton(AF_INET6, text.c_str(), s.ip.data()) == 1) {
    s.family = Family::V6;
    s.scope_id = scope;
    return s;
  }
  return std::nullopt;
}

bool SocketAddr::is_v4_mapped() const {
  return is_v6() && std::memcmp(ip.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

SocketAddr SocketAddr::canonical() const {
  if (!is_v4_mapped()) return *this;
  return v4(ip[12], ip[13], ip[14], ip[15], port);
}

SocketAddr SocketAddr::destination_for(bool socket_is_v6) const {
  if (!socket_is_v6 || !is_v4()) return *this;
  std::array<std::uint8_t, 16> mapped{};
  std::memcpy(mapped.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(mapped.data() + 12, ip.data(), 4);
  return v6(mapped, port, 0, 0);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  std::string out = "[" + std::string(buf);
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.family != b.family || a.port != b.port) return false;
  if (a.is_v4()) return std::memcmp(a.ip.data(), b.ip.data(), 4) == 0;
  return a.ip == b.ip && a.flowinfo == b.flowinfo && a.scope_id == b.scope_id;
}

std::ostream& operator<<(std::ostream& os, const SocketAddr& addr) { return os << addr.to_string(); }

}  // namespace korvel::p2p
