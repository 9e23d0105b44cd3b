#include "tarvo_video_next/protocol/wire.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

// ---- the schema ----

enum class Kind : std::uint8_t { id, uint, string, mode, error, reason, stream, action };

struct Field {
  std::string_view name;
  Kind kind = Kind::id;
};

constexpr std::size_t kMaxFields = 10;

struct MessageSchema {
  std::string_view type;
  std::array<Field, kMaxFields> fields{};
  std::size_t count = 0;
};

// `session` puts the three session fields first: session_id, generation, route_epoch.
constexpr MessageSchema message(std::string_view type, bool session, std::initializer_list<Field> rest) {
  MessageSchema m{type, {}, 0};
  if (session) {
    m.fields[m.count++] = Field{"session_id", Kind::id};
    m.fields[m.count++] = Field{"generation", Kind::uint};
    m.fields[m.count++] = Field{"route_epoch", Kind::uint};
  }
  for (const Field& f : rest) m.fields[m.count++] = f;
  return m;
}

constexpr bool S = true;
constexpr bool noS = false;

constexpr std::array kSchema{
    message("prepare", S, {{"attempt_id", Kind::id}, {"attempt_seq", Kind::uint}, {"path_id", Kind::id}}),
    message("commit", S,
            {{"attempt_id", Kind::id},
             {"attempt_seq", Kind::uint},
             {"path_id", Kind::id},
             {"commit_id", Kind::id},
             {"expected_owner_epoch", Kind::uint}}),
    message("cancel_attempt", S, {{"attempt_id", Kind::id}, {"attempt_seq", Kind::uint}}),
    message("select_target", S, {{"owner_epoch", Kind::uint}, {"target_id", Kind::id}}),
    message("retarget", S,
            {{"owner_epoch", Kind::uint},
             {"target_id", Kind::id},
             {"width", Kind::uint},
             {"height", Kind::uint},
             {"geometry_version", Kind::uint}}),
    message("reset_media", S, {{"owner_epoch", Kind::uint}}),
    message("input", S,
            {{"owner_epoch", Kind::uint},
             {"target_id", Kind::id},
             {"stream_epoch", Kind::uint},
             {"geometry_version", Kind::uint},
             {"seq", Kind::uint},
             {"action", Kind::action}}),
    message("lease_refresh", S, {{"lease_ttl_s", Kind::uint}}),
    message("session_revoke", S, {{"reason", Kind::reason}}),
    message("agent_hello", noS, {{"agent_boot_id", Kind::id}, {"mode", Kind::mode}}),
    message("candidate_ready", S,
            {{"attempt_id", Kind::id}, {"path_id", Kind::id}, {"current_owner_epoch", Kind::uint}}),
    message("committed", noS,
            {{"generation", Kind::uint},
             {"route_epoch", Kind::uint},
             {"agent_boot_id", Kind::id},
             {"session_id", Kind::id},
             {"owner_epoch", Kind::uint},
             {"path_id", Kind::id}}),
    message("attempt_cancelled", noS, {{"attempt_id", Kind::id}}),
    message("stream_configured", S, {{"owner_epoch", Kind::uint}, {"stream", Kind::stream}}),
    message("input_accepted", S, {{"seq", Kind::uint}}),
    message("input_duplicate", S, {{"seq", Kind::uint}}),
    message("lease_refreshed", S, {{"lease_ttl_s", Kind::uint}}),
    message("session_invalidated", S, {{"reason", Kind::reason}}),
    message("error", noS, {{"code", Kind::error}, {"message", Kind::string}}),
};
static_assert(kSchema.size() == 19);

constexpr std::array<std::string_view, 17> kErrorCodes{
    "unsupported_protocol", "invalid_message", "resource_limit", "candidate_expired", "candidate_missing",
    "conflict",             "stale_owner",     "unauthorized",   "not_committed",     "target_missing",
    "stale_geometry",       "stale_stream",    "invalid_input",  "out_of_order",      "cancelled",
    "lease_expired",        "stale_route"};
constexpr std::array<std::string_view, 4> kReasons{"revoked", "lease_expired", "route_changed", "closed"};
constexpr std::array<std::string_view, 2> kModes{"local_harness", "native_bridge"};

constexpr std::int64_t kMaxUint = 9007199254740991;  // 2^53 - 1

const MessageSchema* schemaOf(std::string_view type) {
  for (const auto& m : kSchema) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// ---- value checks ----

[[noreturn]] void fail(const char* text) { throw FormatException(text); }

template <std::size_t N>
bool oneOf(const Json& v, const std::array<std::string_view, N>& set) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (const auto& candidate : set) {
    if (s == candidate) return true;
  }
  return false;
}

// An integer (never a real) within [lo, hi].
bool integerIn(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return hi >= 0 && u <= static_cast<std::uint64_t>(hi) && (lo <= 0 || u >= static_cast<std::uint64_t>(lo));
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= lo && i <= hi;
  }
  return false;
}

void checkId(const Json& v) {
  if (!v.is_string() || !wire::isIdentifier(v.get_ref<const std::string&>())) fail("invalid identifier");
}

void checkUint(const Json& v) {
  if (!integerIn(v, 0, kMaxUint)) fail("integer outside protocol range");
}

void checkInteger(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (!integerIn(v, lo, hi)) fail("integer outside protocol range");
}

// Fills `values` in the order of `names` from `object`; false unless the key sets are equal.
template <std::size_t N>
bool matchKeys(const Json& object, const std::array<std::string_view, N>& names, std::size_t count,
               std::array<const Json*, N>& values) {
  if (object.size() != count) return false;
  values.fill(nullptr);
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    std::size_t i = 0;
    while (i < count && names[i] != key) ++i;
    if (i == count || values[i] != nullptr) return false;
    values[i] = &it.value();
  }
  return true;
}

void checkStream(const Json& v) {
  static constexpr std::array<std::string_view, 6> kKeys{"target_id", "stream_epoch", "geometry_version",
                                                         "width",     "height",       "codec"};
  if (!v.is_object()) fail("expected object");
  std::array<const Json*, 6> f{};
  if (!matchKeys(v, kKeys, kKeys.size(), f)) fail("missing or unknown fields");
  checkId(*f[0]);
  checkUint(*f[1]);
  checkUint(*f[2]);
  checkInteger(*f[3], 0, 4294967295LL);
  checkInteger(*f[4], 0, 4294967295LL);
  if (!f[5]->is_string() || f[5]->get_ref<const std::string&>() != "h264") fail("unsupported video codec");
}

void checkAction(const Json& v) {
  if (!v.is_object()) fail("expected object");
  const auto kindIt = v.find("kind");
  if (kindIt == v.end() || !kindIt->is_string()) fail("unknown input action");
  const std::string& kind = kindIt->get_ref<const std::string&>();
  std::array<std::string_view, 3> keys{"kind", "", ""};
  std::size_t count = 3;
  if (kind == "pointer_move") {
    keys = {"kind", "x", "y"};
  } else if (kind == "button") {
    keys = {"kind", "button", "pressed"};
  } else if (kind == "scroll") {
    keys = {"kind", "dx", "dy"};
  } else if (kind == "key") {
    keys = {"kind", "code", "pressed"};
  } else if (kind == "text") {
    keys = {"kind", "text", ""};
    count = 2;
  } else if (kind == "release_all") {
    count = 1;
  } else {
    fail("unknown input action");
  }
  std::array<const Json*, 3> f{};
  if (!matchKeys(v, keys, count, f)) fail("missing or unknown fields");
  if (kind == "pointer_move") {
    checkInteger(*f[1], -2147483648LL, 2147483647LL);
    checkInteger(*f[2], -2147483648LL, 2147483647LL);
  } else if (kind == "button") {
    static constexpr std::array<std::string_view, 3> kButtons{"left", "right", "middle"};
    if (!oneOf(*f[1], kButtons) || !f[2]->is_boolean()) fail("invalid mouse button");
  } else if (kind == "scroll") {
    checkInteger(*f[1], -2000, 2000);
    checkInteger(*f[2], -2000, 2000);
  } else if (kind == "key") {
    checkInteger(*f[1], 0, 127);
    if (!f[2]->is_boolean()) fail("invalid key");
  } else if (kind == "text") {
    if (!f[1]->is_string()) fail("invalid text");
    const auto points = text::codePoints(f[1]->get_ref<const std::string&>());
    if (points < 1 || points > 1024) fail("invalid text");
  }
}

void checkField(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::id: return checkId(v);
    case Kind::uint: return checkUint(v);
    case Kind::string:
      if (!v.is_string()) fail("expected string");
      return;
    case Kind::mode:
      if (!oneOf(v, kModes)) fail("unknown agent mode");
      return;
    case Kind::error:
      if (!oneOf(v, kErrorCodes)) fail("unknown error code");
      return;
    case Kind::reason:
      if (!oneOf(v, kReasons)) fail("unknown session invalidation reason");
      return;
    case Kind::stream: return checkStream(v);
    case Kind::action: return checkAction(v);
  }
  throw StateError("invalid local schema");
}

void validate(const std::string& requestId, const std::string& type, const Json& body) {
  if (!wire::isIdentifier(requestId)) fail("invalid identifier");
  const MessageSchema* schema = schemaOf(type);
  if (schema == nullptr) throw FormatException("unknown message type: " + type);
  if (!body.is_object()) fail("expected object");
  std::array<std::string_view, kMaxFields> names{};
  for (std::size_t i = 0; i < schema->count; ++i) names[i] = schema->fields[i].name;
  std::array<const Json*, kMaxFields> values{};
  if (!matchKeys(body, names, schema->count, values)) fail("missing or unknown fields");
  for (std::size_t i = 0; i < schema->count; ++i) checkField(*values[i], schema->fields[i].kind);
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

namespace wire {

bool isIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 96) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace wire

WireEnvelope::WireEnvelope(std::string requestId, std::string type, Json body)
    : requestId_(std::move(requestId)), type_(std::move(type)), body_(std::make_shared<const Json>(std::move(body))) {
  validate(requestId_, type_, *body_);
}

std::string WireEnvelope::encode() const {
  validate(requestId_, type_, *body_);
  // The request id and the type are identifiers, so they need no escaping.
  const std::string body = dumpJson(*body_);
  std::string out;
  out.reserve(body.size() + requestId_.size() + type_.size() + 80);
  out += R"({"protocol":"tarvo.video","version":2,"request_id":")";
  out += requestId_;
  out += R"(","message":{"type":")";
  out += type_;
  out += R"(","body":)";
  out += body;
  out += "}}";
  if (out.size() > kMaxEnvelopeBytes) fail("control message exceeds 64 KiB");
  return out;
}

WireEnvelope WireEnvelope::decode(std::string_view text) {
  if (text.size() > kMaxEnvelopeBytes) fail("control message exceeds 64 KiB");
  Json root = parseJson(text, DuplicateKeys::refuse);
  if (!root.is_object()) fail("expected object");
  const Json* protocol = member(root, "protocol");
  const Json* version = member(root, "version");
  if (protocol == nullptr || !protocol->is_string() || protocol->get_ref<const std::string&>() != kWireProtocol ||
      version == nullptr || !integerIn(*version, kWireVersion, kWireVersion)) {
    fail("unsupported protocol or version");
  }
  Json* requestId = nullptr;
  Json* message = nullptr;
  if (root.size() == 4) {
    const auto r = root.find("request_id");
    const auto m = root.find("message");
    if (r != root.end() && m != root.end()) {
      requestId = &*r;
      message = &*m;
    }
  }
  if (requestId == nullptr || message == nullptr) fail("missing or unknown fields");
  if (!message->is_object()) fail("expected object");
  const auto type = message->find("type");
  const auto body = message->find("body");
  if (message->size() != 2 || type == message->end() || body == message->end()) fail("missing or unknown fields");
  if (!type->is_string() || !requestId->is_string()) fail("invalid envelope identifiers");
  if (!body->is_object()) fail("expected object");
  return WireEnvelope(std::move(requestId->get_ref<std::string&>()), std::move(type->get_ref<std::string&>()),
                      std::move(*body));
}

}  // namespace tarvo
