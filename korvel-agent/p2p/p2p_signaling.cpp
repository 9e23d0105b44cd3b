#include "korvel-agent/p2p/p2p_signaling.hpp"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

namespace korvel::p2p {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kPrefix = "p2p_";

// ---------------------------------------------------------------------------------------------------------
// Writing

ordered_json endpoints_json(const std::vector<Endpoint>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& e : list) {
    ordered_json item = ordered_json::object();
    item["ip"] = e.ip;
    item["port"] = e.port;
    out.push_back(std::move(item));
  }
  return out;
}

struct Writer {
  ordered_json& o;
  void operator()(const P2pOffer& s) const {
    o["agent_srflx"] = endpoints_json(s.agent_srflx);
    o["agent_host"] = endpoints_json(s.agent_host);
    o["nat_type"] = s.nat_type;
    o["p2p_session_id"] = s.p2p_session_id;
    if (s.offer_unix_ms) o["offer_unix_ms"] = *s.offer_unix_ms;
    if (s.max_rounds) o["max_rounds"] = *s.max_rounds;
  }
  void operator()(const P2pAnswer& s) const {
    o["p2p_session_id"] = s.p2p_session_id;
    o["app_srflx"] = endpoints_json(s.app_srflx);
    o["app_host"] = endpoints_json(s.app_host);
    o["nat_type"] = s.nat_type;
  }
  void operator()(const P2pSyncReq& s) const {
    o["p2p_session_id"] = s.p2p_session_id;
    o["t_app_ms"] = s.t_app_ms;
  }
  void operator()(const P2pSyncResp& s) const {
    o["p2p_session_id"] = s.p2p_session_id;
    o["t_app_ms"] = s.t_app_ms;
    o["t_agent_ms"] = s.t_agent_ms;
  }
  void operator()(const P2pGo& s) const {
    o["p2p_session_id"] = s.p2p_session_id;
    o["punch_at_unix_ms"] = s.punch_at_unix_ms;
    o["round"] = s.round;
  }
  void operator()(const P2pPunchReceived& s) const {
    o["p2p_session_id"] = s.p2p_session_id;
    o["peer_reflexive_addr"] = s.peer_reflexive_addr;
  }
  void operator()(const P2pEstablished& s) const {
    o["p2p_session_id"] = s.p2p_session_id;
    o["via"] = s.via;
  }
  void operator()(const P2pDemoted& s) const {
    o["p2p_session_id"] = s.p2p_session_id;
    o["reason"] = s.reason;
  }
  void operator()(const P2pFailed& s) const {
    o["p2p_session_id"] = s.p2p_session_id;
    o["reason"] = s.reason;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Reading

struct ReadError {
  std::string message;
};

class Fields {
 public:
  Fields(const json& object, std::string_view type) : o_(object), type_(type) {}

  std::string text(const char* key) const {
    const json& v = required(key);
    if (!v.is_string()) fail(key, "expected a string");
    return v.get<std::string>();
  }
  template <class T>
  T integer(const char* key) const {
    return integer_value<T>(key, required(key));
  }
  template <class T>
  std::optional<T> optional_integer(const char* key) const {
    const auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return std::nullopt;
    return integer_value<T>(key, *it);
  }
  std::vector<Endpoint> endpoints(const char* key) const {
    const json& v = required(key);
    if (!v.is_array()) fail(key, "expected an array of endpoints");
    std::vector<Endpoint> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(endpoint(key, item));
    return out;
  }

 private:
  const json& required(const char* key) const {
    const auto it = o_.find(key);
    if (it == o_.end()) throw ReadError{std::string(type_) + ": missing field `" + key + "`"};
    return *it;
  }
  [[noreturn]] void fail(std::string_view key, std::string_view what) const {
    throw ReadError{std::string(type_) + ": field `" + std::string(key) + "`: " + std::string(what)};
  }
  template <class T>
  T integer_value(std::string_view key, const json& v) const {
    // Only non-negative integers written without fraction or exponent parse as unsigned.
    if (!v.is_number_unsigned()) fail(key, "expected a non-negative integer");
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      fail(key, "integer out of range 0.." + std::to_string(std::numeric_limits<T>::max()));
    }
    return static_cast<T>(n);
  }
  Endpoint endpoint(std::string_view key, const json& item) const {
    const json* ip = nullptr;
    const json* port = nullptr;
    if (item.is_object()) {
      const auto i = item.find("ip");
      const auto p = item.find("port");
      if (i == item.end()) fail(key, "endpoint without `ip`");
      if (p == item.end()) fail(key, "endpoint without `port`");
      ip = &*i;
      port = &*p;
    } else if (item.is_array()) {
      if (item.size() != 2) fail(key, "an endpoint array must have 2 elements");
      ip = &item[0];
      port = &item[1];
    } else {
      fail(key, "expected an endpoint object or [ip, port]");
    }
    if (!ip->is_string()) fail(key, "endpoint `ip` must be a string");
    Endpoint e;
    e.ip = ip->get<std::string>();
    e.port = integer_value<std::uint16_t>("port", *port);
    return e;
  }

  const json& o_;
  std::string_view type_;
};

P2pSignal read_variant(std::string_view type, const Fields& f) {
  if (type == "p2p_offer") {
    P2pOffer s;
    s.agent_srflx = f.endpoints("agent_srflx");
    s.agent_host = f.endpoints("agent_host");
    s.nat_type = f.text("nat_type");
    s.p2p_session_id = f.text("p2p_session_id");
    s.offer_unix_ms = f.optional_integer<std::uint64_t>("offer_unix_ms");
    s.max_rounds = f.optional_integer<std::uint8_t>("max_rounds");
    return s;
  }
  if (type == "p2p_answer") {
    P2pAnswer s;
    s.p2p_session_id = f.text("p2p_session_id");
    s.app_srflx = f.endpoints("app_srflx");
    s.app_host = f.endpoints("app_host");
    s.nat_type = f.text("nat_type");
    return s;
  }
  if (type == "p2p_sync_req") {
    P2pSyncReq s;
    s.p2p_session_id = f.text("p2p_session_id");
    s.t_app_ms = f.integer<std::uint64_t>("t_app_ms");
    return s;
  }
  if (type == "p2p_sync_resp") {
    P2pSyncResp s;
    s.p2p_session_id = f.text("p2p_session_id");
    s.t_app_ms = f.integer<std::uint64_t>("t_app_ms");
    s.t_agent_ms = f.integer<std::uint64_t>("t_agent_ms");
    return s;
  }
  if (type == "p2p_go") {
    P2pGo s;
    s.p2p_session_id = f.text("p2p_session_id");
    s.punch_at_unix_ms = f.integer<std::uint64_t>("punch_at_unix_ms");
    s.round = f.integer<std::uint8_t>("round");
    return s;
  }
  if (type == "p2p_punch_received") {
    P2pPunchReceived s;
    s.p2p_session_id = f.text("p2p_session_id");
    s.peer_reflexive_addr = f.text("peer_reflexive_addr");
    return s;
  }
  if (type == "p2p_established") {
    P2pEstablished s;
    s.p2p_session_id = f.text("p2p_session_id");
    s.via = f.text("via");
    return s;
  }
  if (type == "p2p_demoted") {
    P2pDemoted s;
    s.p2p_session_id = f.text("p2p_session_id");
    s.reason = f.text("reason");
    return s;
  }
  if (type == "p2p_failed") {
    P2pFailed s;
    s.p2p_session_id = f.text("p2p_session_id");
    s.reason = f.text("reason");
    return s;
  }
  throw ReadError{"unknown variant `" + std::string(type) + "`"};
}

}  // namespace

std::string_view P2pSignal::type() const {
  static constexpr std::string_view kTypes[] = {"p2p_offer",          "p2p_answer",      "p2p_sync_req",
                                                "p2p_sync_resp",      "p2p_go",          "p2p_punch_received",
                                                "p2p_established",    "p2p_demoted",     "p2p_failed"};
  return kTypes[value.index()];
}

core::Expected<std::string> P2pSignal::to_json() const {
  ordered_json o = ordered_json::object();
  o["type"] = std::string(type());
  std::visit(Writer{o}, value);
  try {
    std::string out;
    out.reserve(128);
    out = o.dump();
    return out;
  } catch (const std::exception& e) {
    return core::unexpected(core::Error(e.what()));
  }
}

core::Expected<std::optional<P2pSignal>> P2pSignal::from_json(std::string_view text) {
  // A key given twice keeps its later value.
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return core::unexpected(core::Error(std::string("JSON parse: ") + e.what()));
  }
  if (!doc.is_object()) return std::optional<P2pSignal>();
  const auto type_it = doc.find("type");
  if (type_it == doc.end() || !type_it->is_string()) return std::optional<P2pSignal>();
  const auto& type = type_it->get_ref<const std::string&>();
  if (!std::string_view(type).starts_with(kPrefix)) return std::optional<P2pSignal>();
  try {
    return std::optional<P2pSignal>(read_variant(type, Fields(doc, type)));
  } catch (const ReadError& e) {
    return core::unexpected(core::Error(e.message));
  } catch (const json::exception& e) {
    return core::unexpected(core::Error(e.what()));
  }
}

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace korvel::p2p
