#include "korvel-agent/platform-macos/text.hpp"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

TEST(Text, LossyUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xE2\x9C\xB3 ok", "\xE2\x9C\xB3 ok"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated sequence is one replacement; the byte that broke it starts over.
      {"\xE2\x9C" "a", "\xEF\xBF\xBD" "a"},
      {"\xE2\x9C", "\xEF\xBF\xBD"},
      // Overlong forms and surrogates are invalid.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x9A\x80", "\xF0\x9F\x9A\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
}

TEST(Text, Decimals) {
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_u64("18446744073709551616"));
  EXPECT_FALSE(parse_u64("-1"));
  EXPECT_FALSE(parse_u64("+"));
  EXPECT_FALSE(parse_u64("++1"));
  EXPECT_FALSE(parse_u64(" 1"));
  EXPECT_FALSE(parse_u64("1 "));
  EXPECT_FALSE(parse_u64("0x10"));
  EXPECT_EQ(parse_i32("-7"), -7);
  EXPECT_EQ(parse_i32("+7"), 7);
  EXPECT_FALSE(parse_i32("+-7"));
  EXPECT_FALSE(parse_i32("2147483648"));
  EXPECT_EQ(parse_u32("4294967295"), UINT32_MAX);
}

TEST(Text, WhiteSpace) {
  EXPECT_EQ(trim("\u3000 a b\u00A0\t\r\n"), "a b");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x \u2029"), "  x");
  EXPECT_EQ(split_whitespace("  a\u2003b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("a✳🚀")), "a✳🚀");
}

}  // namespace
}  // namespace korvel::platform
