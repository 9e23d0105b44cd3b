#include "tarvo_video_next/rtc/ice_servers.hpp"

#include <string_view>

#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

constexpr std::size_t kMaxUrlBytes = 512;
constexpr std::size_t kMaxServers = 16;

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "host", "host:port", "[v6]" or "[v6]:port" with the scheme's default port; nothing when it does not read.
std::optional<std::string> hostAndPort(std::string_view s, int defaultPort) {
  std::string_view host;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (const char c : s.substr(1, close - 1)) {
      if (!isIpv6Char(c)) return std::nullopt;
    }
    host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    const auto colon = s.find(':');
    host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
    if (host.empty() || host.front() == '-' || host.front() == '.') return std::nullopt;
    for (const char c : host) {
      if (!isHostChar(c)) return std::nullopt;
    }
  }
  int port = defaultPort;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    port = 0;
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
  }
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

std::vector<IceServer> readIceServers(const Json& list) {
  std::vector<IceServer> out;
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    if (out.size() == kMaxServers) break;
    if (!entry.is_object()) continue;
    IceServer server;
    const Json* urls = json::find(entry, "urls");
    if (urls != nullptr && urls->is_string()) {
      server.urls.push_back(urls->get<std::string>());
    } else if (urls != nullptr && urls->is_array()) {
      for (const Json& url : *urls) {
        if (url.is_string()) server.urls.push_back(url.get<std::string>());
      }
    }
    if (server.urls.empty()) continue;
    const Json* username = json::find(entry, "username");
    const Json* credential = json::find(entry, "credential");
    if ((username != nullptr && !username->is_string()) || (credential != nullptr && !credential->is_string())) continue;
    if (username != nullptr) server.username = username->get<std::string>();
    if (credential != nullptr) server.credential = credential->get<std::string>();
    out.push_back(std::move(server));
  }
  return out;
}

IceServerAddresses iceServerAddresses(const std::vector<IceServer>& servers) {
  IceServerAddresses out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (url.size() > kMaxUrlBytes) continue;
      const std::string_view u(url);
      const auto colon = u.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view scheme = u.substr(0, colon);
      std::string_view rest = u.substr(colon + 1);
      if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
      if (scheme == "stun" || scheme == "stuns") {
        if (rest.find('?') != std::string_view::npos) continue;
        const auto address = hostAndPort(rest, scheme == "stun" ? 3478 : 5349);
        if (address && !out.stun && scheme == "stun") out.stun = "stun://" + *address;
        continue;
      }
      if (scheme != "turn" && scheme != "turns") continue;
      if (!server.username || !server.credential) continue;
      std::string_view query;
      if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        if (query != "transport=udp" && query != "transport=tcp") continue;
      }
      const auto address = hostAndPort(rest, scheme == "turn" ? 3478 : 5349);
      if (!address) continue;
      std::string written = std::string(scheme) + "://" + text::encodeUriComponent(*server.username) + ":" +
                            text::encodeUriComponent(*server.credential) + "@" + *address;
      if (!query.empty()) written += "?" + std::string(query);
      out.turn.push_back(std::move(written));
    }
  }
  return out;
}

std::string withoutUriCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    const std::size_t authority = scheme + 3;
    // The authority ends where a path, query, fragment, quote or space begins.
    std::size_t end = authority;
    while (end < text.size() && std::string_view("/?#\"' \t\r\n<>").find(text[end]) == std::string_view::npos) ++end;
    const auto userinfo = text.substr(authority, end - authority).rfind('@');
    out.append(text.substr(at, authority - at));
    if (userinfo != std::string_view::npos) {
      out += "***";
      out.append(text.substr(authority + userinfo, end - authority - userinfo));
    } else {
      out.append(text.substr(authority, end - authority));
    }
    at = end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

}  // namespace tarvo
