#include "korvel-agent/base/redact.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace korvel::core::server {

namespace {

constexpr std::array<std::string_view, 5> kValueMarkers{"token=", "password=", "secret=", "passwd=", "auth="};
constexpr std::string_view kBearer = "bearer ";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The next occurrence of `marker` (lower case) at or after `from`, comparing with ASCII case folded.
std::size_t find_folded(std::string_view line, std::string_view marker, std::size_t from) {
  if (marker.size() > line.size()) return std::string_view::npos;
  for (std::size_t i = from; i + marker.size() <= line.size(); ++i) {
    std::size_t k = 0;
    while (k < marker.size() && ascii_lower(line[i + k]) == marker[k]) ++k;
    if (k == marker.size()) return i;
  }
  return std::string_view::npos;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The end of an unquoted value starting at `start`: the first white space (Unicode), quotation mark or
// apostrophe, and, when `amp_ends` is set, ampersand.
std::size_t value_end(std::string_view line, std::size_t start, bool amp_ends) {
  std::size_t pos = start;
  while (pos < line.size()) {
    const char c = line[pos];
    if (is_quote(c) || (amp_ends && c == '&')) return pos;
    std::size_t next = pos;
    if (common::is_unicode_space(common::next_code_point(line, next))) return pos;
    pos = next;
  }
  return pos;
}

// Masks the value at `start`. A quoted value is masked inside its quotes, up to the closing quote (or the
// end of the line). Returns where the search for the next marker goes on.
std::size_t mask_value(std::string& line, std::size_t start, bool amp_ends, bool mask_empty) {
  if (start < line.size() && is_quote(line[start])) {
    const std::size_t inner = start + 1;
    const std::size_t close = line.find(line[start], inner);
    const std::size_t end = close == std::string::npos ? line.size() : close;
    if (end == inner) return inner;  // nothing between the quotes
    line.replace(inner, end - inner, kRedactionMask);
    return inner + kRedactionMask.size();
  }
  const std::size_t end = value_end(line, start, amp_ends);
  if (end == start && !mask_empty) return start;
  line.replace(start, end - start, kRedactionMask);
  return start + kRedactionMask.size();
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string redact_line(std::string_view input) {
  std::string line(input);
  for (const std::string_view marker : kValueMarkers) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = find_folded(line, marker, pos);
      if (at == std::string::npos) break;
      pos = mask_value(line, at + marker.size(), true, false);
    }
  }
  // Every bearer value, an empty one too (the mask then follows the marker).
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = find_folded(line, kBearer, pos);
    if (at == std::string::npos) break;
    pos = mask_value(line, at + kBearer.size(), false, true);
  }
  for (const std::string_view prefix : kRedactedTokenPrefixes) line = redact_prefixed_token(line, prefix);
  return line;
}

}  // namespace

std::string redact_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += redact_line(line);
    out += '\n';
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::string redact_prefixed_token(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  if (prefix.empty()) return std::string(text);
  for (;;) {
    const std::size_t at = text.find(prefix);
    if (at == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, at);
    out += prefix;
    out += kRedactionMask;
    std::size_t end = at + prefix.size();
    while (end < text.size() && is_token_char(text[end])) ++end;
    text.remove_prefix(end);
  }
}

std::string filter_host_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += c;
    }
  }
  return out;
}

}  // namespace korvel::core::server

namespace korvel::core {

namespace {

const char* v4_scope(std::span<const std::uint8_t, 4> ip) {
  const auto a = ip[0];
  const auto b = ip[1];
  if (a == 127) return "loopback";
  if (a == 0 && b == 0 && ip[2] == 0 && ip[3] == 0) return "unspecified";
  if (a == 169 && b == 254) return "link_local";
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168)) return "private";
  if (a >= 224 && a <= 239) return "multicast";
  return "public";
}

const char* v6_scope(std::span<const std::uint8_t, 16> ip) {
  const bool zero_head = std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && ip[15] == 0) return "unspecified";
  if (zero_head && ip[15] == 1) return "loopback";
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return "link_local";
  if ((ip[0] & 0xfe) == 0xfc) return "private";
  if (ip[0] == 0xff) return "multicast";
  return "public";
}

std::string endpoint_words(std::string_view family, std::string_view scope, std::uint16_t port) {
  std::string out(family);
  out += '/';
  out += scope;
  out += '/';
  out += port == 0 ? "none" : port < 1024 ? "system" : "ephemeral";
  return out;
}

}  // namespace

std::string redact_endpoint(std::span<const std::uint8_t, 4> ipv4, std::uint16_t port) {
  return endpoint_words("ipv4", v4_scope(ipv4), port);
}

std::string redact_endpoint(std::span<const std::uint8_t, 16> ipv6, std::uint16_t port) {
  return endpoint_words("ipv6", v6_scope(ipv6), port);
}

}  // namespace korvel::core
