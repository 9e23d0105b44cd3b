#include "korvel-agent/p2p/p2p_telemetry.hpp"

#include <algorithm>

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "korvel-agent/core/logging.hpp"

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

namespace korvel::p2p {

std::string sanitize_session(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (out.size() == 32) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
  }
  return out;
}

bool is_novel_peer(const SocketAddr& addr, std::span<const SocketAddr> known) {
  return std::none_of(known.begin(), known.end(), [&](const SocketAddr& k) { return k == addr; });
}

std::string Attempt::format_line() const {
  std::string s = sanitize_session(session);
  if (s.empty()) s = "na";
  return fmt::format(
      "P2P_TELEM session={} role={} result={} reason={} local_nat={} remote_nat={} cand_host={} cand_srflx={} "
      "ipv6={} upnp={} punch_replies={} peer_reflexive={} peer_reflexive_novel={} elapsed_ms={} via={}",
      s, role, result, reason, local_nat, remote_nat, cand_host, cand_srflx, ipv6 ? 1 : 0, upnp, punch_replies,
      peer_reflexive ? 1 : 0, peer_reflexive_novel ? 1 : 0, elapsed_ms, via);
}

void Attempt::emit() const {
  static const std::shared_ptr<spdlog::logger> logger = core::logger("core::p2p_telemetry");
  if (!logger->should_log(spdlog::level::info)) return;
  logger->info("{}", format_line());
}

AttemptBuilder::AttemptBuilder(std::string_view session, core::TimePoint started) : started_(started) {
  a_.session = std::string(session);
}

Attempt AttemptBuilder::finish(std::string_view result, std::string_view reason, core::TimePoint now) && {
  Attempt out = std::move(a_);
  out.result = result;
  out.reason = reason;
  const auto elapsed = now > started_ ? now - started_ : core::Duration::zero();
  out.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return out;
}

Attempt AttemptBuilder::ok(core::TimePoint now) && { return std::move(*this).finish("ok", "established", now); }

}  // namespace korvel::p2p
