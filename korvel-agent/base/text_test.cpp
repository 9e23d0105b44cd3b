#include "korvel-agent/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::core {
namespace {

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},                 // U+1F600
      {"\xC3", false},                            // cut short
      {"\xC0\x80", false},                        // overlong NUL
      {"\xE0\x80\xAF", false},                    // overlong '/'
      {"\xED\xA0\x80", false},                    // surrogate
      {"\xF4\x90\x80\x80", false},                // past U+10FFFF
      {"\x80", false},                            // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  iTerm2  ", "iTerm2"},
      {"\t\n\r\v\fTerminal\n", "Terminal"},
      {"\xE3\x80\x80Ghostty\xC2\xA0", "Ghostty"},        // U+3000 and U+00A0
      {"\xE2\x80\xAFWave\xE2\x80\xA8", "Wave"},          // U+202F and U+2028
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"\xE2\x80\x8Bzero-width\xE2\x80\x8B", "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // U+200B is no space
      {"x\xC3", "x\xC3"},                                  // a cut sequence stays
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace korvel::core
