#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::common {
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

// Every decoding step has one clear result, whatever the bytes: the code point and length of a sequence, or
// U+FFFD, what is wrong and how many bytes the invalid part takes; the decoder never reads past the end.
TEST(Utf8, EachSequenceDecodesToAClearResult) {
  using S = Utf8Status;
  struct Case {
    std::string bytes;
    S status;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      // Valid, at each length and at the edges of each range.
      {"A", S::Ok, U'A', 1},
      {std::string("\0", 1), S::Ok, 0, 1},
      {"\x7F", S::Ok, 0x7F, 1},
      {"\xC2\x80", S::Ok, 0x80, 2},
      {"\xDF\xBF", S::Ok, 0x7FF, 2},
      {"\xE0\xA0\x80", S::Ok, 0x800, 3},
      {"\xE2\x80\xA8", S::Ok, 0x2028, 3},
      {"\xED\x9F\xBF", S::Ok, 0xD7FF, 3},
      {"\xEE\x80\x80", S::Ok, 0xE000, 3},
      {"\xEF\xBF\xBF", S::Ok, 0xFFFF, 3},
      {"\xF0\x90\x80\x80", S::Ok, 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", S::Ok, 0x10FFFF, 4},
      {"\xC3\xA9rest", S::Ok, 0xE9, 2},
      // Overlong forms: the lead byte alone is the invalid part.
      {"\xC0\x80", S::Overlong, 0xFFFD, 1},
      {"\xC1\xBF", S::Overlong, 0xFFFD, 1},
      {"\xE0\x80\xAF", S::Overlong, 0xFFFD, 1},
      {"\xE0\x9F\xBF", S::Overlong, 0xFFFD, 1},
      {"\xF0\x8F\xBF\xBF", S::Overlong, 0xFFFD, 1},
      // Surrogates and values past U+10FFFF.
      {"\xED\xA0\x80", S::Surrogate, 0xFFFD, 1},
      {"\xED\xBF\xBF", S::Surrogate, 0xFFFD, 1},
      {"\xF4\x90\x80\x80", S::TooLarge, 0xFFFD, 1},
      {"\xF5\x80\x80\x80", S::TooLarge, 0xFFFD, 1},
      {"\xFF", S::TooLarge, 0xFFFD, 1},
      // Lone continuation bytes.
      {"\x80", S::LoneContinuation, 0xFFFD, 1},
      {"\xBF\x80", S::LoneContinuation, 0xFFFD, 1},
      // Truncated at the end of the text: the bytes there are the invalid part.
      {"\xC3", S::Truncated, 0xFFFD, 1},
      {"\xE2", S::Truncated, 0xFFFD, 1},
      {"\xE2\x80", S::Truncated, 0xFFFD, 2},
      {"\xF0\x9F\x98", S::Truncated, 0xFFFD, 3},
      // Broken by a byte that does not continue it: decoding resumes at that byte.
      {"\xE2\x80" "A", S::BadContinuation, 0xFFFD, 2},
      {"\xC3 ", S::BadContinuation, 0xFFFD, 1},
      {"\xF0\x9F\x98" "A", S::BadContinuation, 0xFFFD, 3},
  };
  for (const auto& c : cases) {
    const Utf8Step step = decode_utf8(c.bytes, 0);
    EXPECT_EQ(step.status, c.status) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(step.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(step.length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes.substr(0, step.length)), step.ok()) << ::testing::PrintToString(c.bytes);
  }
}

// Outside programs may end their output inside a character: trimming keeps such bytes instead of failing.
TEST(Text, TrimmingKeepsTruncatedAndInvalidSequences) {
  struct Case {
    std::string in;
    std::string start;
    std::string end;
  };
  const Case cases[] = {
      {"\xE2\x80", "\xE2\x80", "\xE2\x80"},                 // the start of U+2000..U+200A, cut short
      {" x\xE2\x80", "x\xE2\x80", " x\xE2\x80"},
      {"\xE2\x80 ", "\xE2\x80 ", "\xE2\x80"},
      {"\xE3\x80", "\xE3\x80", "\xE3\x80"},                 // U+3000 cut short
      {"\xC2", "\xC2", "\xC2"},                             // U+00A0 cut short
      {" \x80\x80\x80\x80 ", "\x80\x80\x80\x80 ", " \x80\x80\x80\x80"},
      {"\xE0\x80\xA0 a", "\xE0\x80\xA0 a", "\xE0\x80\xA0 a"},  // an overlong U+0020 is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space_start(c.in), c.start) << ::testing::PrintToString(c.in);
    EXPECT_EQ(trim_unicode_space_end(c.in), c.end) << ::testing::PrintToString(c.in);
  }
  EXPECT_EQ(decode_utf8_lossy("a\xE2\x80"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvel::common
