#include "tarvo_video_next/foundation/text.hpp"

#include <gtest/gtest.h>

namespace tarvo::text {
namespace {

TEST(Text, CountsUnitsCodePointsAndBytes) {
  struct Case {
    const char* text;
    std::size_t utf16, points, bytes;
  } cases[] = {
      {"", 0, 0, 0},
      {"abc", 3, 3, 3},
      {"\xC3\xA9", 1, 1, 2},                   // é
      {"\xE8\xAE\xBE\xE5\xA4\x87", 2, 2, 6},   // 设备
      {"\xF0\x9F\x98\x80", 2, 1, 4},           // an emoji outside the BMP: two UTF-16 units
      {"a\xF0\x9F\x98\x80z", 4, 3, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Units(c.text), c.utf16) << c.text;
    EXPECT_EQ(codePoints(c.text), c.points) << c.text;
    EXPECT_EQ(utf8Bytes(c.text), c.bytes) << c.text;
  }
}

TEST(Text, ValidatesUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // a lone continuation byte
      {"\xFF", false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(isValidUtf8(s), ok) << testing::PrintToString(s);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  name  ", "name"},
      {"\t\n\v\f\r name \r\n", "name"},
      {"\xC2\x85name\xC2\xA0", "name"},              // U+0085, U+00A0
      {"\xE3\x80\x80name\xE2\x80\xAF", "name"},      // U+3000 ideographic space, U+202F
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE1\x9A\x80", "x"},  // U+2028, U+2029, U+1680
      {"\xEF\xBB\xBFname", "\xEF\xBB\xBFname"},      // U+FEFF is not White_Space
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},      // nor is U+200B
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << testing::PrintToString(in);
}

TEST(Text, EncodesUriComponents) {
  EXPECT_EQ(encodeUriComponent("dev-1_a.b~c"), "dev-1_a.b~c");
  EXPECT_EQ(encodeUriComponent("a/b"), "a%2Fb");
  EXPECT_EQ(encodeUriComponent("a b?c#d&e=f%"), "a%20b%3Fc%23d%26e%3Df%25");
  EXPECT_EQ(encodeUriComponent("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encodeUriComponent("!*'()"), "!*'()");
}

}  // namespace
}  // namespace tarvo::text
