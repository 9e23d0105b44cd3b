#pragma once

// The one summary line of a direct-path negotiation attempt ("P2P_TELEM ..."), the builder that collects
// its facts while the attempt runs, and the address helpers of the direct path's log lines.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel-agent/p2p/socket_addr.hpp"
#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::p2p {

// The log-line form of a direct-path address: "family/scope/port" words ("ipv4/private/ephemeral"), as
// core::redact_endpoint gives them.
std::string redact_endpoint(const SocketAddr& addr);

// The ASCII hexadecimal digits of `text`, in order, at most 32; everything else is skipped.
std::string sanitize_session(std::string_view text);

// True when no address of `known` equals `addr` (same family, address and port; for IPv6 also flow label
// and scope id; an IPv4 address never equals an IPv6 one, mapped forms included).
bool is_novel_peer(const SocketAddr& addr, std::span<const SocketAddr> known);

// The finished record of one attempt.
struct Attempt {
  std::string session;
  std::string_view role = "agent";
  std::string_view local_nat = "unknown";
  std::string_view remote_nat = "unknown";
  std::string_view upnp = "na";
  std::string_view via = "na";
  bool ipv6 = false;
  bool peer_reflexive = false;
  bool peer_reflexive_novel = false;
  std::uint8_t cand_host = 0;
  std::uint8_t cand_srflx = 0;
  std::uint8_t punch_replies = 0;
  std::string_view result;
  std::string_view reason;
  std::uint64_t elapsed_ms = 0;

  // "P2P_TELEM session=... via=...", no trailing newline.
  std::string format_line() const;
  // Logs the line at info under "core::p2p_telemetry" when that level is on; otherwise does nothing,
  // not even the formatting.
  void emit() const;
};

// The facts of one attempt as they become known. Owned by the negotiation task.
class AttemptBuilder {
 public:
  AttemptBuilder(std::string_view session, core::TimePoint started);

  // Finishes the record at `now`: result, reason and the whole milliseconds since the start.
  Attempt finish(std::string_view result, std::string_view reason, core::TimePoint now) &&;
  // finish("ok", "established").
  Attempt ok(core::TimePoint now) &&;

  // Texts must be static ("cone", "symmetric", "unknown", "skip", "primary", "birthday").
  void set_local_nat(std::string_view nat) { a_.local_nat = nat; }
  void set_remote_nat(std::string_view nat) { a_.remote_nat = nat; }
  void set_upnp(std::string_view upnp) { a_.upnp = upnp; }
  void set_via(std::string_view via) { a_.via = via; }
  void set_ipv6(bool v) { a_.ipv6 = v; }
  void set_peer_reflexive(bool v) { a_.peer_reflexive = v; }
  void set_peer_reflexive_novel(bool v) { a_.peer_reflexive_novel = v; }
  void set_cand_host(std::size_t n) { a_.cand_host = static_cast<std::uint8_t>(n); }
  void set_cand_srflx(std::size_t n) { a_.cand_srflx = static_cast<std::uint8_t>(n); }
  void set_punch_replies(std::uint8_t n) { a_.punch_replies = n; }

  const Attempt& current() const { return a_; }

 private:
  Attempt a_;
  core::TimePoint started_;
};

}  // namespace korvel::p2p
