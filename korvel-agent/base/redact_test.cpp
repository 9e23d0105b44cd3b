#include "korvel-agent/base/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::core::server {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(RedactLogText, MasksValuesAfterMarkers) {
  const Case cases[] = {
      {"query value between parameters", "GET /ws?token=abc123&mode=relay HTTP/1.1",
       "GET /ws?token=***&mode=relay HTTP/1.1\n"},
      {"any ASCII case, marker kept as written", "Token=AbC PASSWORD=hunter2 Secret=s PassWD=p AUTH=a",
       "Token=*** PASSWORD=*** Secret=*** PassWD=*** AUTH=***\n"},
      {"marker inside a longer key", "access_token=t1 x_auth=t2 oauth=t3", "access_token=*** x_auth=*** oauth=***\n"},
      {"value ends at white space", "password=hunter2 and more", "password=*** and more\n"},
      {"value ends at a tab or a Unicode space", "secret=a\tb secret=c\xE3\x80\x80" "d",
       "secret=***\tb secret=***\xE3\x80\x80" "d\n"},
      {"marker at the end of the line", "password=", "password=\n"},
      {"marker followed by a blank", "token= abc", "token= abc\n"},
      {"two values, each masked once", "token=a1 then token=b2", "token=*** then token=***\n"},
      {"apostrophe ends an unquoted value", "auth=abc'def", "auth=***'def\n"},
      {"non-ASCII value", "secret=p\xC3\xA4ss word", "secret=*** word\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_text(c.in), c.out) << c.name;
}

TEST(RedactLogText, QuotedValuesAndEmptyValues) {
  const Case cases[] = {
      {"quoted value masked up to its closing quote", "config token=\"abc def\" port=1",
       "config token=\"***\" port=1\n"},
      {"single quotes", "password='p w' x", "password='***' x\n"},
      {"unclosed quote masks the rest of the line", "secret=\"abc def", "secret=\"***\n"},
      {"empty quotes", "token=\"\" token=real", "token=\"\" token=***\n"},
      {"an empty value does not stop the scan", "token= x token=leak", "token= x token=***\n"},
      {"an empty value before a quote", "auth=' auth=z'", "auth='***'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_text(c.in), c.out) << c.name;
}

TEST(RedactLogText, BearerValues) {
  const Case cases[] = {
      {"header line", "Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: Bearer ***\n"},
      {"masked up to the next blank", "bearer abc rest", "bearer *** rest\n"},
      {"an ampersand does not end it", "BEARER a&b=c d", "BEARER *** d\n"},
      {"a quotation mark ends it", "\"Bearer abc\", next", "\"Bearer ***\", next\n"},
      {"at the end of the line the mask is appended", "Authorization: Bearer ", "Authorization: Bearer ***\n"},
      {"every bearer on the line", "bearer one then Bearer two", "bearer *** then Bearer ***\n"},
      {"quoted bearer value", "bearer \"abc def\"", "bearer \"***\"\n"},
      {"no blank, no marker", "bearer", "bearer\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_text(c.in), c.out) << c.name;
}

TEST(RedactLogText, PrefixedTokensAndLines) {
  const Case cases[] = {
      {"token after the first prefix", "using kv_at_Abc123_x9 now", "using kv_at_*** now\n"},
      {"stops at a hyphen or a full stop", "kv_rt_abc-def kv_at_x.y", "kv_rt_***-def kv_at_***.y\n"},
      {"other letter case is not a prefix", "KV_AT_abc Kv_rt_def", "KV_AT_abc Kv_rt_def\n"},
      {"a prefix with nothing after it still gets the mask", "kv_at_", "kv_at_***\n"},
      {"no final line feed", "a\nb", "a\nb\n"},
      {"CRLF becomes LF", "a token=x\r\nb\r\n", "a token=***\nb\n"},
      {"empty lines stay", "\n\nx\n", "\n\nx\n"},
      {"empty text", "", ""},
      {"a lone carriage return stays", "a\rb\n", "a\rb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_text(c.in), c.out) << c.name;
  EXPECT_EQ(redact_prefixed_token("xkv_at_abc kv_at_", "kv_at_"), "xkv_at_*** kv_at_***");
}

TEST(RedactLogText, WholeLogLines) {
  const std::string log =
      "2024-05-01T09:30:00.000001Z  INFO korvel_agent: Relay URL wss://r.example/ws?token=0123456789abcdef0123456789abcdef\n"
      "2024-05-01T09:30:00.000002Z DEBUG core::tunnel: POST /v1/agent-heartbeat Authorization: Bearer kv_at_SECRET1\n"
      "2024-05-01T09:30:00.000003Z  WARN core::server: unlock failed (password=\"pa ss\")\r\n";
  const std::string expected =
      "2024-05-01T09:30:00.000001Z  INFO korvel_agent: Relay URL wss://r.example/ws?token=***\n"
      "2024-05-01T09:30:00.000002Z DEBUG core::tunnel: POST /v1/agent-heartbeat Authorization: Bearer ***\n"
      "2024-05-01T09:30:00.000003Z  WARN core::server: unlock failed (password=\"***\")\n";
  EXPECT_EQ(redact_log_text(log), expected);
  for (const std::string secret : {"0123456789abcdef", "SECRET1", "pa ss"}) {
    EXPECT_EQ(redact_log_text(log).find(secret), std::string::npos) << secret;
  }
}

TEST(HostLabel, KeepsOnlyHostNameCharacters) {
  EXPECT_EQ(filter_host_label("build-mac.local_2"), "build-mac.local_2");
  EXPECT_EQ(filter_host_label("Anna's MacBook Pro"), "AnnasMacBookPro");
  EXPECT_EQ(filter_host_label("M\xC3\xBCller-Mac\n"), "Mller-Mac");
  EXPECT_EQ(filter_host_label(""), "");
}

}  // namespace
}  // namespace korvel::core::server
