#include "korvel-agent/platform-macos/process_tool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTool, BasenameLower) {
  const std::pair<const char*, const char*> cases[] = {
      {"'/usr/local/bin/Claude'", "claude"},
      {"C:\\Tools\\Codex.EXE", "codex.exe"},
      {"\"node\"", "node"},
      {"-zsh", "-zsh"},
      {"/opt/", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(basename_lower(in), out) << in;
}

TEST(ProcessTool, ClassifiesProcesses) {
  struct Case {
    const char* basename;
    const char* command;
    std::optional<ToolKind> kind;
  };
  const Case cases[] = {
      {"claude", "claude", ToolKind::Claude},
      {"claude_code", "claude_code --resume", ToolKind::Claude},
      {"node", "node /usr/local/bin/claude --resume", ToolKind::Claude},
      {"npx", "npx @anthropic-ai/claude-code", ToolKind::Claude},
      {"bun", "bun run claude-code", ToolKind::Claude},
      {"node", "node /opt/claude-desktop/app.js claude-code", std::nullopt},
      {"node", "node /opt/claude-desktop/app.js codex", ToolKind::Codex},
      {"python3", "python3 claude", std::nullopt},
      {"codex", "codex", ToolKind::Codex},
      {"codex-aarch64-apple-darwin", "codex-aarch64-apple-darwin exec", ToolKind::Codex},
      {"node", "node /usr/lib/node_modules/@openai/codex/bin/codex.js", ToolKind::Codex},
      {"python3", "python3 codex.py", std::nullopt},
      {"python3", "python3 /x/codex", std::nullopt},
      {"grok", "grok", ToolKind::Grok},
      {"grok-dev", "grok-dev", ToolKind::Grok},
      {"python3", "python3 -m grok build", ToolKind::Grok},
      {"bash", "bash /home/u/bin/grok", ToolKind::Grok},
      {"agy", "agy", ToolKind::Agy},
      {"sh", "sh -c /opt/agy.exe", ToolKind::Agy},
      {"-zsh", "-zsh", std::nullopt},
      {"node", "node server.js", std::nullopt},
      {"/usr/bin/CLAUDE", "/usr/bin/CLAUDE", ToolKind::Claude},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_process(c.basename, c.command), c.kind) << c.command;
  }
}

TEST(ProcessTool, TerminalEmulatorProcesses) {
  EXPECT_TRUE(is_terminal_emulator_process("iterm2", "/applications/iterm.app/contents/macos/iterm2"));
  EXPECT_TRUE(is_terminal_emulator_process("wezterm-gui", "/applications/wezterm.app/contents/macos/wezterm-gui"));
  EXPECT_TRUE(is_terminal_emulator_process("ghostty", "x"));
  EXPECT_TRUE(is_terminal_emulator_process("x", "/applications/ghostty.app/contents/macos/x"));
  EXPECT_FALSE(is_terminal_emulator_process("alacritty", "/applications/alacritty.app/contents/macos/alacritty"));
  EXPECT_FALSE(is_terminal_emulator_process("kitty", "kitty"));
}

TEST(ProcessTool, ParsesPsOutput) {
  const auto table = ProcessTable::parse(
      "    1     0 ??       /sbin/launchd\n"
      "  510     1 ??       /Applications/iTerm.app/Contents/MacOS/iTerm2\r\n"
      "  612   510 ttys001  -zsh\n"
      "  +613  612 /dev/TTYS001   NODE   /usr/local/bin/claude   --resume\n"
      "  700   612 ?\n"
      "garbage line\n"
      "  -5  1 ?? x\n"
      "  800 abc ?? x\n"
      "\n");
  EXPECT_EQ(table.size(), 5u);
  ASSERT_NE(table.find(613), nullptr);
  EXPECT_EQ(table.find(613)->basename, "node");
  EXPECT_EQ(table.find(613)->command, "node /usr/local/bin/claude --resume");
  EXPECT_EQ(table.find(510)->basename, "iterm2");
  EXPECT_EQ(table.find(700)->basename, "");
  EXPECT_EQ(table.find(700)->command, "");
  EXPECT_EQ(table.processes_on_tty("ttys001"), (std::vector<std::uint32_t>{612, 613}));
  EXPECT_EQ(table.processes_on_tty("/dev/ttys001"), (std::vector<std::uint32_t>{612, 613}));
  EXPECT_TRUE(table.processes_on_tty("??").empty());
  EXPECT_EQ(table.tool_under(510), ToolKind::Claude);
}

// A chain pid 100 -> 101 -> ... of `depth` levels below 100, the last one running `command`.
std::string chain(int depth, const char* command) {
  std::string out = "100 1 ?? /app/term\n";
  for (int i = 1; i <= depth; ++i) {
    out += fmt::format("{} {} ttys001 {}\n", 100 + i, 100 + i - 1, i == depth ? command : "-zsh");
  }
  return out;
}

TEST(ProcessTool, SearchBelowTheOwner) {
  // Depth 12 is still examined, depth 13 is not.
  EXPECT_EQ(ProcessTable::parse(chain(12, "claude")).tool_under(100), ToolKind::Claude);
  EXPECT_EQ(ProcessTable::parse(chain(13, "claude")).tool_under(100), std::nullopt);

  // The deepest match wins; at equal depth the one found last.
  const auto table = ProcessTable::parse(
      "100 1 ?? /app/term\n"
      "101 100 ttys001 codex\n"
      "102 101 ttys001 grok\n"
      "103 100 ttys002 agy\n"
      "104 100 ttys003 claude\n");
  EXPECT_EQ(table.tool_under(100), ToolKind::Grok);
  const auto flat = ProcessTable::parse(
      "100 1 ?? /app/term\n"
      "103 100 ttys002 agy\n"
      "104 100 ttys003 claude\n");
  EXPECT_EQ(flat.tool_under(100), ToolKind::Claude);
  // The start process itself counts.
  EXPECT_EQ(ProcessTable::parse("7 1 ?? codex\n").tool_under(7), ToolKind::Codex);
  EXPECT_EQ(ProcessTable::parse("7 1 ?? codex\n").tool_under(8), std::nullopt);
}

TEST(ProcessTool, SearchStopsAfter256Processes) {
  // 300 children of the owner; the tool runs in the last one, beyond the 256 examined.
  std::string ps = "100 1 ?? /app/term\n";
  for (int i = 1; i <= 300; ++i) ps += fmt::format("{} 100 ?? {}\n", 1000 + i, i == 300 ? "claude" : "sleep");
  EXPECT_EQ(ProcessTable::parse(ps).tool_under(100), std::nullopt);
  ps += "2000 1001 ?? claude\n";  // the first child's own child: depth 2, queued after the 300 siblings
  EXPECT_EQ(ProcessTable::parse(ps).tool_under(100), std::nullopt);
  std::string early = "100 1 ?? /app/term\n";
  for (int i = 1; i <= 300; ++i) early += fmt::format("{} 100 ?? {}\n", 1000 + i, i == 255 ? "claude" : "sleep");
  EXPECT_EQ(ProcessTable::parse(early).tool_under(100), ToolKind::Claude);
}

TEST(ProcessTool, SessionEvidence) {
  const auto table = ProcessTable::parse(
      "612 611 ttys003 -zsh\n"
      "613 612 ttys003 node /usr/local/bin/claude\n"
      "614 612 ttys003 codex\n"
      "622 621 ttys004 grok\n");
  EXPECT_EQ(tools_for_tty(table, "/dev/ttys003"), (ToolFlags{true, true, false, false}));
  EXPECT_EQ(tools_for_tty(table, "ttys009"), ToolFlags{});

  struct Case {
    const char* window;
    std::vector<TerminalSession> sessions;
    ToolFlags flags;
  };
  const Case cases[] = {
      {"zsh", {{"zsh (node)", "/dev/ttys003"}}, {true, true, false, false}},
      {"zsh", {{"  zsh  ", "ttys003"}}, {true, true, false, false}},
      {" zsh ", {{"zsh", "ttys004"}, {"zsh (-zsh)", "ttys003"}}, {true, true, true, false}},
      {"a", {{"a (node)", "ttys003"}}, {}},  // what is left of the name is too short to stand for it
      {"zsh", {{"bash", "ttys003"}}, {}},
      {"", {{"", "ttys003"}}, {}},
      {"zsh", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_tool_flags(c.window, c.sessions, table), c.flags) << c.window;
  }
}

TEST(ProcessTool, DetectionStaysFiveSecondsAfterItWasLastSeen) {
  ManualClock clock;
  ToolCache cache;
  const ProcessTable none;
  const ToolFlags codex = ToolFlags::only(ToolKind::Codex);
  EXPECT_EQ(resolve_tool_flags(7, codex, false, 0, none, cache, clock), codex);
  clock.advance(4999ms);
  EXPECT_EQ(resolve_tool_flags(7, {}, false, 0, none, cache, clock), codex);
  clock.advance(1ms);
  EXPECT_EQ(resolve_tool_flags(7, {}, false, 0, none, cache, clock), ToolFlags{});
  EXPECT_EQ(cache.size(), 0u);

  // Several flags: all are returned, the primary one is remembered.
  const ToolFlags both{false, true, true, false};
  EXPECT_EQ(resolve_tool_flags(8, both, false, 0, none, cache, clock), both);
  EXPECT_EQ(resolve_tool_flags(8, {}, false, 0, none, cache, clock), codex);

  // A window no longer listed is forgotten at once.
  retain_sticky_windows({9}, cache);
  EXPECT_EQ(resolve_tool_flags(8, {}, false, 0, none, cache, clock), ToolFlags{});
}

TEST(ProcessTool, ProcessTreeFillsInUnlessTheOwnerIsAnEmulator) {
  ManualClock clock;
  ToolCache cache;
  const auto table = ProcessTable::parse(
      "540 1 ?? /applications/alacritty.app/contents/macos/alacritty\n"
      "541 540 ttys001 -zsh\n"
      "542 541 ttys001 grok\n"
      "510 1 ?? /applications/iterm.app/contents/macos/iterm2\n"
      "511 510 ttys002 claude\n");
  EXPECT_EQ(resolve_tool_flags(1, {}, true, 540, table, cache, clock), ToolFlags::only(ToolKind::Grok));
  EXPECT_EQ(resolve_tool_flags(2, {}, true, 510, table, cache, clock), ToolFlags{});
  EXPECT_EQ(resolve_tool_flags(3, {}, false, 540, table, cache, clock), ToolFlags{});
  // An unknown owner is searched too (and finds nothing).
  EXPECT_EQ(resolve_tool_flags(4, {}, true, 999, table, cache, clock), ToolFlags{});

  // The title wins over the process tree.
  testing::LogCapture log("platform::macos");
  const ToolFlags claude = ToolFlags::only(ToolKind::Claude);
  EXPECT_EQ(resolve_tool_flags(5, claude, true, 540, table, cache, clock), claude);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "window 5: title says Claude, process tree says Grok — title wins"));
  const ToolFlags grok = ToolFlags::only(ToolKind::Grok);
  log.clear();
  EXPECT_EQ(resolve_tool_flags(6, grok, true, 540, table, cache, clock), grok);
  EXPECT_EQ(log.count("title wins"), 0u);
}

TEST(ProcessTool, FlagsText) {
  EXPECT_EQ((ToolFlags{true, false, true, false}).to_string(),
            "ToolFlags { has_claude: true, has_codex: false, has_grok: true, has_agy: false }");
}

}  // namespace
}  // namespace korvel::platform
