#pragma once

// Masking of secrets in the log text the agent sends to its app, and the address form of log lines.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel::core::server {

inline constexpr std::string_view kRedactionMask = "***";
// Tokens the agent may meet with these prefixes lose the characters after the prefix.
inline constexpr std::array<std::string_view, 2> kRedactedTokenPrefixes{"kv_at_", "kv_rt_"};

// A copy of `text` with secrets masked, line by line: the values after "token=", "password=", "secret=",
// "passwd=" and "auth=" (any ASCII case; a value ends at white space, a quotation mark, an apostrophe or an
// ampersand; a quoted value runs to its closing quote), the value after every "bearer " (an ampersand does
// not end it), and the token characters after the fixed prefixes. Every line of the result ends with a line
// feed; carriage returns before line feeds are dropped.
std::string redact_log_text(std::string_view text);

// Every occurrence of `prefix` in `text` keeps the prefix and loses the run of ASCII letters, digits and
// underscores after it, which becomes "***".
std::string redact_prefixed_token(std::string_view text, std::string_view prefix);

// Only the ASCII letters, digits, hyphens, full stops and underscores of `text`, in order.
std::string filter_host_label(std::string_view text);

}  // namespace korvel::core::server

namespace korvel::core {

// A socket address reduced to "family/scope/port" words ("ipv4/private/ephemeral"), so that log lines never
// show an address in full. The address is given as its bytes in network order. Scopes: loopback,
// unspecified, link_local, private, multicast, public; IPv4-mapped and IPv4-compatible IPv6 addresses are
// not unwrapped and read as ipv6/public. Ports: none (0), system (below 1024), ephemeral.
std::string redact_endpoint(std::span<const std::uint8_t, 4> ipv4, std::uint16_t port);
std::string redact_endpoint(std::span<const std::uint8_t, 16> ipv6, std::uint16_t port);

}  // namespace korvel::core
