#pragma once

#include <string>

#include "korvel-agent/p2p/socket_addr.hpp"

namespace korvel::p2p {

// A socket address reduced to "family/scope/port" words ("ipv4/private/ephemeral"), so that direct-path
// log lines never show an address in full. IPv4-mapped and IPv4-compatible IPv6 addresses are not
// unwrapped: they read as ipv6/public.
std::string redact_endpoint(const SocketAddr& addr);

}  // namespace korvel::p2p
