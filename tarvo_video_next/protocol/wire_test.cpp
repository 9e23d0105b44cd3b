#include "tarvo_video_next/protocol/wire.hpp"

#include <map>

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json_errors.hpp"

namespace tarvo {
namespace {

// A valid body of every type, its fields in schema order. (JSON text keeps this file quick to compile.)
const std::map<std::string, Json>& validBodies() {
  static const std::map<std::string, Json> bodies = [] {
    const std::string S = R"("session_id":"sess-1","generation":3,"route_epoch":2)";
    const std::string stream =
        R"({"target_id":"display-1","stream_epoch":1,"geometry_version":1,"width":1920,"height":1080,"codec":"h264"})";
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"prepare", S + R"(,"attempt_id":"a-1","attempt_seq":1,"path_id":"p-1")"},
        {"commit", S + R"(,"attempt_id":"a-1","attempt_seq":1,"path_id":"p-1","commit_id":"c-1",)"
                       R"("expected_owner_epoch":0)"},
        {"cancel_attempt", S + R"(,"attempt_id":"a-1","attempt_seq":2)"},
        {"select_target", S + R"(,"owner_epoch":4,"target_id":"display-1")"},
        {"retarget", S + R"(,"owner_epoch":4,"target_id":"window:42","width":800,"height":600,"geometry_version":2)"},
        {"reset_media", S + R"(,"owner_epoch":4)"},
        {"input", S + R"(,"owner_epoch":4,"target_id":"display-1","stream_epoch":1,"geometry_version":1,"seq":17,)"
                      R"("action":{"kind":"pointer_move","x":10,"y":-5})"},
        {"lease_refresh", S + R"(,"lease_ttl_s":5)"},
        {"session_revoke", S + R"(,"reason":"revoked")"},
        {"agent_hello", R"("agent_boot_id":"boot-1","mode":"native_bridge")"},
        {"candidate_ready", S + R"(,"attempt_id":"a-1","path_id":"p-1","current_owner_epoch":0)"},
        {"committed", R"("generation":3,"route_epoch":2,"agent_boot_id":"boot-1","session_id":"s-1",)"
                      R"("owner_epoch":5,"path_id":"p-1")"},
        {"attempt_cancelled", R"("attempt_id":"a-1")"},
        {"stream_configured", S + R"(,"owner_epoch":5,"stream":)" + stream},
        {"input_accepted", S + R"(,"seq":17)"},
        {"input_duplicate", S + R"(,"seq":17)"},
        {"lease_refreshed", S + R"(,"lease_ttl_s":5)"},
        {"session_invalidated", S + R"(,"reason":"lease_expired")"},
        {"error", R"("code":"stale_owner","message":"owner moved on")"},
    };
    std::map<std::string, Json> m;
    for (const auto& [type, fields] : texts) m[type] = parseJson("{" + fields + "}");
    return m;
  }();
  return bodies;
}

// The error text of building the envelope, or "" when it is valid.
std::string buildError(const std::string& type, const Json& body, const std::string& requestId = "req-1") {
  try {
    WireEnvelope(requestId, type, body);
    return "";
  } catch (const FormatException& e) {
    return e.what();
  }
}

std::string decodeError(std::string_view text) {
  try {
    WireEnvelope::decode(text);
    return "";
  } catch (const FormatException& e) {
    return e.what();
  }
}

std::string envelopeText(const std::string& type, const Json& body, const std::string& requestId = "req-1") {
  Json j;
  j["protocol"] = "tarvo.video";
  j["version"] = 2;
  j["request_id"] = requestId;
  j["message"] = Json{{"type", type}, {"body", body}};
  return dumpJson(j);
}

TEST(WireEnvelope, EveryTypeRoundTripsAndRefusesOneExtraOrOneMissingField) {
  ASSERT_EQ(validBodies().size(), 19u);
  for (const auto& [type, body] : validBodies()) {
    SCOPED_TRACE(type);
    const WireEnvelope e("req-1", type, body);
    const std::string text = e.encode();
    EXPECT_EQ(text, envelopeText(type, body));
    const WireEnvelope back = WireEnvelope::decode(text);
    EXPECT_EQ(back.requestId(), "req-1");
    EXPECT_EQ(back.type(), type);
    EXPECT_EQ(back.body(), body);

    Json extra = body;
    extra["extra"] = 1;
    EXPECT_EQ(buildError(type, extra), "missing or unknown fields");
    EXPECT_EQ(decodeError(envelopeText(type, extra)), "missing or unknown fields");
    for (const auto& [key, value] : body.items()) {
      Json missing = body;
      missing.erase(key);
      EXPECT_EQ(buildError(type, missing), "missing or unknown fields") << key;
    }
  }
}

// One row per value: the type whose body carries it, the field, the value, and the error ("" = accepted).
struct ValueCase {
  const char* type;
  const char* field;
  Json value;
  const char* error;
};

TEST(WireEnvelope, ValueKinds) {
  const std::string id96(96, 'a');
  const std::vector<ValueCase> cases = {
      // id
      {"select_target", "target_id", id96, ""},
      {"select_target", "target_id", "A-z_0:9.x", ""},
      {"select_target", "target_id", std::string(97, 'a'), "invalid identifier"},
      {"select_target", "target_id", "", "invalid identifier"},
      {"select_target", "target_id", "a/b", "invalid identifier"},
      {"select_target", "target_id", "a b", "invalid identifier"},
      {"select_target", "target_id", "caf\u00e9", "invalid identifier"},
      {"select_target", "target_id", 7, "invalid identifier"},
      // uint
      {"input_accepted", "seq", 0, ""},
      {"input_accepted", "generation", 9007199254740991LL, ""},
      {"input_accepted", "generation", 9007199254740992LL, "integer outside protocol range"},
      {"input_accepted", "generation", -1, "integer outside protocol range"},
      {"input_accepted", "generation", 3.0, "integer outside protocol range"},
      {"input_accepted", "generation", "3", "integer outside protocol range"},
      {"input_accepted", "seq", std::uint64_t{18446744073709551615ULL}, "integer outside protocol range"},
      // string
      {"error", "message", "", ""},
      {"error", "message", 5, "expected string"},
      {"error", "message", nullptr, "expected string"},
      // mode
      {"agent_hello", "mode", "local_harness", ""},
      {"agent_hello", "mode", "Native_bridge", "unknown agent mode"},
      // error code
      {"error", "code", "stale_route", ""},
      {"error", "code", "unsupported_protocol", ""},
      {"error", "code", "teapot", "unknown error code"},
      {"error", "code", 1, "unknown error code"},
      // reason
      {"session_revoke", "reason", "closed", ""},
      {"session_revoke", "reason", "expired", "unknown session invalidation reason"},
  };
  for (const auto& c : cases) {
    Json body = validBodies().at(c.type);
    body[c.field] = c.value;
    EXPECT_EQ(buildError(c.type, body), c.error) << c.type << "." << c.field << " = " << c.value.dump();
    EXPECT_EQ(decodeError(envelopeText(c.type, body)), c.error) << c.type << "." << c.field << " = " << c.value.dump();
  }
}

TEST(WireEnvelope, StreamDescriptor) {
  const Json good = validBodies().at("stream_configured")["stream"];
  auto with = [&](const char* key, Json v) {
    Json s = good;
    s[key] = std::move(v);
    return s;
  };
  Json missing = good;
  missing.erase("codec");
  const std::vector<std::pair<Json, const char*>> cases = {
      {good, ""},
      {with("width", 4294967295LL), ""},
      {with("width", 4294967296LL), "integer outside protocol range"},
      {with("height", -1), "integer outside protocol range"},
      {with("height", 1080.0), "integer outside protocol range"},
      {with("codec", "vp8"), "unsupported video codec"},
      {with("codec", 264), "unsupported video codec"},
      {with("target_id", "no way"), "invalid identifier"},
      {with("stream_epoch", 9007199254740992LL), "integer outside protocol range"},
      {with("extra", true), "missing or unknown fields"},
      {missing, "missing or unknown fields"},
      {Json::array(), "expected object"},
      {"display-1", "expected object"},
      // The key set first, then the fields in order: target_id before codec.
      {[&] {
         Json s = with("target_id", "");
         s["codec"] = "vp9";
         return s;
       }(),
       "invalid identifier"},
  };
  for (const auto& [stream, error] : cases) {
    Json body = validBodies().at("stream_configured");
    body["stream"] = stream;
    EXPECT_EQ(buildError("stream_configured", body), error) << stream.dump();
  }
}

TEST(WireEnvelope, InputActions) {
  std::string emoji1024;
  for (int i = 0; i < 1024; ++i) emoji1024 += "\U0001F600";  // one code point, two UTF-16 units each
  const std::vector<std::pair<std::string, const char*>> cases = {
      {R"({"kind":"pointer_move","x":2147483647,"y":-2147483648})", ""},
      {R"({"kind":"pointer_move","x":2147483648,"y":0})", "integer outside protocol range"},
      {R"({"kind":"pointer_move","x":1.5,"y":0})", "integer outside protocol range"},
      {R"({"kind":"pointer_move","x":1})", "missing or unknown fields"},
      {R"({"kind":"button","button":"middle","pressed":false})", ""},
      {R"({"kind":"button","button":"back","pressed":true})", "invalid mouse button"},
      {R"({"kind":"button","button":"left","pressed":1})", "invalid mouse button"},
      {R"({"kind":"scroll","dx":2000,"dy":-2000})", ""},
      {R"({"kind":"scroll","dx":2001,"dy":0})", "integer outside protocol range"},
      {R"({"kind":"key","code":127,"pressed":true})", ""},
      {R"({"kind":"key","code":128,"pressed":true})", "integer outside protocol range"},
      {R"({"kind":"key","code":4,"pressed":"yes"})", "invalid key"},
      {R"({"kind":"text","text":")" + emoji1024 + R"("})", ""},
      {R"({"kind":"text","text":")" + emoji1024 + R"(a"})", "invalid text"},
      {R"({"kind":"text","text":""})", "invalid text"},
      {R"({"kind":"text","text":5})", "invalid text"},
      {R"({"kind":"release_all"})", ""},
      {R"({"kind":"release_all","x":1})", "missing or unknown fields"},
      {R"({"kind":"swipe"})", "unknown input action"},
      {R"({"x":1,"y":1})", "unknown input action"},
      {R"({"kind":1})", "unknown input action"},
      {R"(["release_all"])", "expected object"},
      {R"("release_all")", "expected object"},
  };
  for (const auto& [action, error] : cases) {
    Json body = validBodies().at("input");
    body["action"] = parseJson(action);
    EXPECT_EQ(buildError("input", body), error) << action.substr(0, 80);
  }
}

TEST(WireEnvelope, ValidationOrder) {
  // The request id first, then the type, then the key set, then the fields in schema order.
  Json body = validBodies().at("select_target");
  EXPECT_EQ(buildError("select_target", body, ""), "invalid identifier");
  EXPECT_EQ(buildError("nonsense", Json::object(), "bad id"), "invalid identifier");
  EXPECT_EQ(buildError("nonsense", Json::object()), "unknown message type: nonsense");
  body["session_id"] = "bad id";
  body["target_id"] = "bad id too";
  body["owner_epoch"] = -1;
  EXPECT_EQ(buildError("select_target", body), "invalid identifier");
  body["session_id"] = "s";
  EXPECT_EQ(buildError("select_target", body), "integer outside protocol range");
  body["extra"] = 1;
  EXPECT_EQ(buildError("select_target", body), "missing or unknown fields");
}

TEST(WireEnvelope, DecodeChecksInOrder) {
  const Json body = validBodies().at("input_accepted");
  auto frame = [&](const std::function<void(Json&)>& edit) {
    Json j = parseJson(envelopeText("input_accepted", body));
    edit(j);
    return dumpJson(j);
  };
  struct Case {
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"[1,2]", "expected object"},
      {"\"tarvo.video\"", "expected object"},
      {frame([](Json& j) { j["version"] = "2"; }), "unsupported protocol or version"},
      {frame([](Json& j) { j["version"] = 2.0; }), "unsupported protocol or version"},
      {frame([](Json& j) { j["version"] = 1; }), "unsupported protocol or version"},
      {frame([](Json& j) { j["protocol"] = "tarvo.audio"; }), "unsupported protocol or version"},
      {frame([](Json& j) { j.erase("protocol"); }), "unsupported protocol or version"},
      // The protocol check comes before the key set.
      {R"({"protocol":"tarvo.video","version":2})", "missing or unknown fields"},
      {R"({"version":2})", "unsupported protocol or version"},
      {frame([](Json& j) { j["extra"] = 1; }), "missing or unknown fields"},
      {frame([](Json& j) { j.erase("request_id"); }), "missing or unknown fields"},
      {frame([](Json& j) { j["message"] = "input_accepted"; }), "expected object"},
      {frame([](Json& j) { j["message"]["extra"] = 1; }), "missing or unknown fields"},
      {frame([](Json& j) { j["message"].erase("body"); }), "missing or unknown fields"},
      {frame([](Json& j) { j["message"]["type"] = 7; }), "invalid envelope identifiers"},
      {frame([](Json& j) { j["request_id"] = 7; }), "invalid envelope identifiers"},
      {frame([](Json& j) { j["message"]["body"] = Json::array(); }), "expected object"},
      {frame([](Json& j) { j["request_id"] = "has space"; }), "invalid identifier"},
      {frame([](Json& j) { j["message"]["type"] = "hello"; }), "unknown message type: hello"},
      {"{\"protocol\":", "Invalid JSON"},
      {"{\"protocol\":\"tarvo.video\",\"protocol\":\"tarvo.video\",\"version\":2}", "Duplicate JSON key"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.text), c.error) << c.text;
  // A repeated key deep in the body is the reader's error too.
  std::string dup = envelopeText("input_accepted", body);
  dup.replace(dup.find("\"seq\":17"), 8, "\"seq\":17,\"seq\":18");
  EXPECT_THROW(WireEnvelope::decode(dup), DuplicateKeyError);
}

TEST(WireEnvelope, SixtyFourKiBLimit) {
  // An error envelope padded to an exact UTF-8 size; the padding uses a two-byte character to count bytes.
  auto errorOfSize = [](std::size_t bytes) {
    const std::string empty = envelopeText("error", Json{{"code", "conflict"}, {"message", ""}});
    std::string pad;
    std::size_t need = bytes - empty.size();
    if (need % 2 == 1) {
      pad += "x";
      --need;
    }
    for (std::size_t i = 0; i < need / 2; ++i) pad += "\u00e9";
    return envelopeText("error", Json{{"code", "conflict"}, {"message", pad}});
  };
  const std::string exact = errorOfSize(65536);
  ASSERT_EQ(exact.size(), 65536u);
  const auto e = WireEnvelope::decode(exact);
  EXPECT_EQ(e.encode(), exact);

  const std::string over = errorOfSize(65537);
  ASSERT_EQ(over.size(), 65537u);
  EXPECT_EQ(decodeError(over), "control message exceeds 64 KiB");
  // Refused before parsing: an oversized text that is not JSON gets the size error, not the reader's.
  EXPECT_EQ(decodeError(std::string(65537, '{')), "control message exceeds 64 KiB");

  // Encoding measures its output: escapes grow a message that looked small enough.
  const WireEnvelope quotes("req-1", "error", Json{{"code", "conflict"}, {"message", std::string(40000, '"')}});
  try {
    quotes.encode();
    ADD_FAILURE() << "encoded";
  } catch (const FormatException& ex) {
    EXPECT_STREQ(ex.what(), "control message exceeds 64 KiB");
  }
}

TEST(WireEnvelope, IdentifierCheck) {
  EXPECT_TRUE(wire::isIdentifier("a"));
  EXPECT_TRUE(wire::isIdentifier("Zz09_:.-"));
  for (const std::string& bad : std::vector<std::string>{"", "a+b", "a\nb", std::string("a\0b", 3), "\xC3\xA9", "a$", "[x]"}) {
    EXPECT_FALSE(wire::isIdentifier(bad)) << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace tarvo
