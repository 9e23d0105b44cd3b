#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::core {

// One resolved address: an IP literal (IPv6 without brackets) and a port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool is_v6() const { return ip.find(':') != std::string::npos; }
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Name resolution, injectable so tests can map names onto loopback listeners.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of `host` (a name, not an IP literal) in the resolver's order; an error carries the
  // resolver's text.
  virtual Awaitable<Expected<std::vector<SocketAddress>>> resolve(std::string host, std::uint16_t port) = 0;

  // The system resolver (getaddrinfo through Asio).
  static std::shared_ptr<HostResolver> system();
};

// `host` without brackets when it is an IPv4 or IPv6 literal.
std::optional<std::string> ip_literal(std::string_view host);

}  // namespace korvel::core
