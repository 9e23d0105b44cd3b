#include "korvel-agent/platform-macos/window_title.hpp"

#include <array>

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

struct TitleCase {
  const char* title;
  bool claude;
  bool codex;
  bool grok;
  bool agy;
};

TEST(WindowTitle, ToolsSeenInTitles) {
  const TitleCase cases[] = {
      // The task glyph of a Claude session, unless a prompt or another tool follows it.
      {"✳ Refactor the parser", true, false, false, false},
      {"✳ user@host:~/src", false, false, false, false},
      {"✳ codex run", false, true, false, false},
      {"✱ grok build", false, false, true, false},
      {"✳", false, false, false, false},
      {"   ✳   Fix tests", true, false, false, false},
      // Prefixes behind spinners, short tags and stars.
      {"⠋ claude", true, false, false, false},
      {"[1] claude", true, false, false, false},
      {"(background job) claude", false, false, false, false},
      {"【3】 Claude Code", true, false, false, false},
      {"★ ✓ claude", true, false, false, false},
      {"🚀 codex", false, true, false, false},
      {"claude-desktop", false, false, false, false},
      {"claude's plan", true, false, false, false},
      {"CLAUDE", true, false, false, false},
      // Words anywhere, unless the title is a path prompt.
      {"notes about grok", false, false, true, false},
      {"user@host:~/grok", false, false, false, false},
      {"grokking", false, false, false, false},
      {"x-grok-cli", false, false, false, false},
      {"my grok-build output", false, false, true, false},
      {"review codex output", false, true, false, false},
      {"dev@mac:~/codex", false, false, false, false},
      {"~/src/codex", false, false, false, false},
      {"codex-cli", false, false, false, false},
      {"Codex · Terminal", false, true, false, false},
      {"google agy", false, false, false, true},
      {"google-agy run", false, false, false, true},
      {"(agy)", false, false, false, true},
      {"agyle", false, false, false, false},
      {"agy - ~/work", false, false, false, true},
      {"zsh", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(title_has_claude(c.title), c.claude);
    EXPECT_EQ(title_has_codex(c.title), c.codex);
    EXPECT_EQ(title_has_grok(c.title), c.grok);
    EXPECT_EQ(title_has_agy(c.title), c.agy);
  }
}

TEST(WindowTitle, ShortBracketGroupsAreStrippedRepeatedly) {
  constexpr std::array<std::string_view, 1> prefixes{"claude"};
  // Two groups and status glyphs between them.
  EXPECT_TRUE(title_starts_with_tool("(1) ⠙ [ab] claude", prefixes));
  // Exactly 8 bytes is short enough, 9 is not.
  EXPECT_TRUE(title_starts_with_tool("(123456) claude", prefixes));
  EXPECT_FALSE(title_starts_with_tool("(1234567) claude", prefixes));
  // An unclosed group stops the stripping.
  EXPECT_FALSE(title_starts_with_tool("(1 claude", prefixes));
  // A later prefix is tried when an earlier one is followed by a word character.
  constexpr std::array<std::string_view, 2> grok{"grok-cli", "grok"};
  EXPECT_TRUE(title_starts_with_tool("grok: thinking", grok));
  EXPECT_FALSE(title_starts_with_tool("grok_x", grok));
}

TEST(WindowTitle, StatusGlyphs) {
  const std::pair<const char*, const char*> cases[] = {
      {"★ x", "x"},         {"✓✔ done", "done"}, {"🚀 launch", "launch"}, {"⠋⠙ x", "x"},
      {"*** bold", "bold"}, {"• ◉ ▶ go", "go"},  {"a*", "a*"},            {"⚠️ warn", "warn"},
      {"→ arrow", "→ arrow"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_leading_status(in), out) << in;
}

TEST(WindowTitle, PathPromptsAndWords) {
  EXPECT_TRUE(is_path_prompt("dev@mac: ~/src"));
  EXPECT_TRUE(is_path_prompt("/usr/local"));
  EXPECT_TRUE(is_path_prompt("a:b/c"));
  EXPECT_FALSE(is_path_prompt("notes: grok"));
  EXPECT_FALSE(is_path_prompt("dev@mac:"));
  constexpr std::array<std::string_view, 1> words{"grok-cli"};
  EXPECT_TRUE(has_tool_word("run Grok-CLI now", words));
  EXPECT_FALSE(has_tool_word("run grok-cli-x", words));
  EXPECT_TRUE(has_tool_word("é grok-cli é", words));
}

}  // namespace
}  // namespace korvel::platform
