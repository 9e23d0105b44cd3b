#include "korvel-agent/p2p/p2p_telemetry.hpp"

#include <algorithm>

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/base/redact.hpp"

namespace korvel::p2p {

std::string redact_endpoint(const SocketAddr& addr) {
  const std::span<const std::uint8_t, 16> ip(addr.ip);
  return addr.is_v4() ? core::redact_endpoint(ip.first<4>(), addr.port) : core::redact_endpoint(ip, addr.port);
}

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
