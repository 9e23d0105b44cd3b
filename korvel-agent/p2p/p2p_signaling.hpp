#pragma once

// The direct path's signals: small JSON objects carried as relay text frames between the negotiation and
// the app. One object per text, "type" first, then the variant's fields in a fixed order; the reader is
// strict about types and tolerant of extra keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel-agent/base/result.hpp"

namespace korvel::p2p {

// One candidate address: an IP literal (IPv6 without brackets or scope) and a port.
struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct P2pOffer {
  std::vector<Endpoint> agent_srflx;
  std::vector<Endpoint> agent_host;
  std::string nat_type;
  std::string p2p_session_id;
  std::optional<std::uint64_t> offer_unix_ms;
  std::optional<std::uint8_t> max_rounds;
  friend bool operator==(const P2pOffer&, const P2pOffer&) = default;
};

struct P2pAnswer {
  std::string p2p_session_id;
  std::vector<Endpoint> app_srflx;
  std::vector<Endpoint> app_host;
  std::string nat_type;
  friend bool operator==(const P2pAnswer&, const P2pAnswer&) = default;
};

struct P2pSyncReq {
  std::string p2p_session_id;
  std::uint64_t t_app_ms = 0;
  friend bool operator==(const P2pSyncReq&, const P2pSyncReq&) = default;
};

struct P2pSyncResp {
  std::string p2p_session_id;
  std::uint64_t t_app_ms = 0;
  std::uint64_t t_agent_ms = 0;
  friend bool operator==(const P2pSyncResp&, const P2pSyncResp&) = default;
};

struct P2pGo {
  std::string p2p_session_id;
  std::uint64_t punch_at_unix_ms = 0;
  std::uint8_t round = 0;
  friend bool operator==(const P2pGo&, const P2pGo&) = default;
};

struct P2pPunchReceived {
  std::string p2p_session_id;
  std::string peer_reflexive_addr;
  friend bool operator==(const P2pPunchReceived&, const P2pPunchReceived&) = default;
};

struct P2pEstablished {
  std::string p2p_session_id;
  std::string via;
  friend bool operator==(const P2pEstablished&, const P2pEstablished&) = default;
};

struct P2pDemoted {
  std::string p2p_session_id;
  std::string reason;
  friend bool operator==(const P2pDemoted&, const P2pDemoted&) = default;
};

struct P2pFailed {
  std::string p2p_session_id;
  std::string reason;
  friend bool operator==(const P2pFailed&, const P2pFailed&) = default;
};

// The nine signals, in their declaration order (the variant index).
struct P2pSignal {
  using Variant = std::variant<P2pOffer, P2pAnswer, P2pSyncReq, P2pSyncResp, P2pGo, P2pPunchReceived,
                               P2pEstablished, P2pDemoted, P2pFailed>;
  Variant value;

  template <class T>
  P2pSignal(T v) : value(std::move(v)) {}  // NOLINT: implicit from any variant

  // Compact JSON: "type" first, the fields in declaration order, no spaces, absent optional keys left out.
  // An error only when the JSON writer refuses a text (invalid UTF-8).
  core::Expected<std::string> to_json() const;
  // An error for text that is not JSON, an unknown "p2p_" type, a missing field or a value of the wrong
  // type; none for JSON that is no signal (no "type", or one without the "p2p_" prefix); else the signal.
  static core::Expected<std::optional<P2pSignal>> from_json(std::string_view text);

  // The "type" text of the variant.
  std::string_view type() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const P2pSignal&, const P2pSignal&) = default;
};

// Wall-clock milliseconds since 1970-01-01 UTC, rounded down; 0 for a clock set before 1970.
std::uint64_t unix_now_ms();

}  // namespace korvel::p2p
