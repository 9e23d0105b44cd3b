#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/platform-macos/input.hpp"
#include "testing/input_test_support.hpp"
#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using core::TabCycleDirection;
using core::TabInfo;
using korvel::testing::LogCapture;
using ::testing::ElementsAre;
using rig::InputRig;
using rig::scene;

using Args = std::vector<std::string>;

// A Terminal window with three tabs, a Wave window with two, a Ghostty window of 300 x 300.
sim::MacState tab_scene(int display_width = 1920, int display_height = 1080) {
  return scene(fmt::format(R"({{
    "display": {{"width": {}, "height": {}}},
    "applications": [
      {{"name": "Terminal", "bundle_id": "com.apple.Terminal", "pid": 520}},
      {{"name": "Wave", "bundle_id": "dev.commandline.waveterm", "pid": 590}},
      {{"name": "Ghostty", "bundle_id": "com.mitchellh.ghostty", "pid": 530}}
    ],
    "windows": [
      {{"id": 40, "owner": "Terminal", "bounds": [0, 0, 700, 400],
        "tabs": [{{"title": "one"}}, {{"title": "two"}}, {{"title": "three"}}], "active_tab": 1}},
      {{"id": 50, "owner": "Wave", "title": "wave", "bounds": [20, 20, 700, 400],
        "tabs": [{{"title": "a"}}, {{"title": "b"}}]}},
      {{"id": 60, "owner": "Ghostty", "title": "small", "bounds": [50, 60, 300, 300], "lines": ["$ "]}}
    ]
  }})",
                           display_width, display_height));
}

std::size_t active_tab(InputRig& r, std::uint64_t window) {
  return r.state([&](sim::MacState& s) { return s.window(window)->active_tab; });
}

// ---------------------------------------------------------------------------------------------------------
// Listing

TEST(Tabs, ListsItermAndTerminalTabs) {
  InputRig r;
  r.input.set_target_window(3005);
  r.forget();
  auto tabs = r.input.list_tabs();
  ASSERT_TRUE(tabs) << tabs.error().to_string();
  EXPECT_EQ(*tabs, (std::vector<TabInfo>{{1, "zsh (node)", true}, {2, "build", false}}));
  EXPECT_THAT(r.scripts(), ElementsAre(std::string(input::kItermListTabsScript)));

  InputRig t(tab_scene());
  t.input.set_target_window(40);
  auto terminal = t.input.list_tabs();
  ASSERT_TRUE(terminal) << terminal.error().to_string();
  EXPECT_EQ(*terminal, (std::vector<TabInfo>{{1, "one", false}, {2, "two", true}, {3, "three", false}}));

  // Wave and other terminals list no tabs.
  t.input.set_target_window(50);
  EXPECT_TRUE(t.input.list_tabs()->empty());
  t.input.set_target_window(60);
  EXPECT_TRUE(t.input.list_tabs()->empty());
}

TEST(Tabs, ParsingTabLines) {
  EXPECT_EQ(input::parse_tab_lines("1\tmain\tfalse\n2\tbuild\ttrue\nx\tbad\ttrue\n3\t  \tfalse\n"),
            (std::vector<TabInfo>{{1, "main", false}, {2, "build", true}}));
  EXPECT_EQ(input::parse_tab_lines("4\ta\tb\ttrue\r\n"), (std::vector<TabInfo>{{4, "a\tb", true}}));
  EXPECT_EQ(input::parse_tab_lines(" +7 \t title \t true \n8\tno second tab\n9\tt\tTRUE\n"),
            (std::vector<TabInfo>{{7, "title", true}, {9, "t", false}}));
  EXPECT_TRUE(input::parse_tab_lines("").empty());
  EXPECT_TRUE(input::parse_tab_lines("4294967296\tbig\ttrue\n-1\tneg\ttrue").empty());
}

TEST(Tabs, FailedScriptsAndTheSharedBackOff) {
  InputRig r;
  r.input.set_target_window(3005);
  r.mac().inject(sim::ProgramFault::hang("osascript"));
  auto failed = r.input.list_tabs();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "iTerm2 list_tabs: osascript failed or timed out");
  // The runner waited its 1.5 s.
  EXPECT_EQ(r.clock.sleeps.back(), 1500ms);

  // While backing off, tab listing and selection fail at once, without running anything.
  r.mac().clear_faults();
  r.forget();
  EXPECT_FALSE(r.input.list_tabs());
  auto select = r.input.select_tab(2);
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().to_string(), "iTerm2 tab select: osascript failed or timed out");
  EXPECT_TRUE(r.runs("osascript").empty());
  // Cycling falls back to the keyboard shortcut.
  ASSERT_TRUE(r.input.cycle_tab(TabCycleDirection::Next));
  EXPECT_THAT(r.scripts(), ElementsAre(R"(tell application "System Events" to key code 124 using {command down})"));
  EXPECT_EQ(active_tab(r, 3005), 1u);
}

// ---------------------------------------------------------------------------------------------------------
// Selecting and cycling

TEST(Tabs, SelectingATab) {
  InputRig r;
  r.input.set_target_window(3005);
  r.state([](sim::MacState& s) { s.bring_to_front(3001); });
  r.forget();
  auto zero = r.input.select_tab(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "tab index is 1-based");
  // Refused before focusing: window 3001 is still in front.
  EXPECT_EQ(r.state([](sim::MacState& s) { return s.windows.front().id; }), 3001u);
  EXPECT_TRUE(r.programs().empty());

  ASSERT_TRUE(r.input.select_tab(2));
  EXPECT_EQ(active_tab(r, 3005), 1u);
  EXPECT_THAT(r.scripts(), ElementsAre(input::iterm2_tab_script(TabStep::selecting(2))));
  EXPECT_EQ(input::iterm2_tab_script(TabStep::selecting(2)),
            "tell application \"iTerm2\"\n\tset w to current window\n\tset n to count of tabs of w\n"
            "\tif n < 2 then return \"single\"\n\tselect tab 2 of w\n\treturn \"ok\"\nend tell");
  // The selected tab's text is what the window shows now.
  EXPECT_EQ(r.text(3005), (std::vector<std::string>{"dev@mac api % make", "ok"}));

  auto out_of_range = r.input.select_tab(5);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().to_string(), "iTerm2 tab select: osascript failed or timed out");

  InputRig t(tab_scene());
  t.input.set_target_window(40);
  ASSERT_TRUE(t.input.select_tab(3));
  EXPECT_EQ(active_tab(t, 40), 2u);
  t.input.set_target_window(50);
  auto wave = t.input.select_tab(2);
  ASSERT_FALSE(wave);
  EXPECT_EQ(wave.error().to_string(), "tab selection is not supported for this terminal");
}

TEST(Tabs, UnexpectedScriptOutput) {
  InputRig r;
  r.input.set_target_window(3005);
  r.mac().add_program("osascript", [](sim::SimMac&, sim::MacState&, const sim::ProgramCall&) {
    return sim::ProgramReply::ok(" what \"now\"\n");
  });
  auto r2 = r.input.select_tab(2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "iTerm2 tab select: unexpected output \"what \\\"now\\\"\"");
}

TEST(Tabs, SingleTabWindowsNeedNoFallback) {
  InputRig r;
  r.input.set_target_window(3003);  // Terminal with one tab
  r.forget();
  ASSERT_TRUE(r.input.select_tab(1));
  ASSERT_TRUE(r.input.cycle_tab(TabCycleDirection::Next));
  ASSERT_TRUE(r.input.cycle_tab(TabCycleDirection::Prev));
  EXPECT_THAT(r.scripts(), ElementsAre(input::terminal_tab_script(TabStep::selecting(1)),
                                       input::terminal_tab_script(TabStep::moving(true)),
                                       input::terminal_tab_script(TabStep::moving(false))));
}

TEST(Tabs, CyclingThroughScripts) {
  InputRig r;
  r.input.set_target_window(3005);
  ASSERT_TRUE(r.input.cycle_tab(TabCycleDirection::Next));
  EXPECT_EQ(active_tab(r, 3005), 1u);
  ASSERT_TRUE(r.input.cycle_tab(TabCycleDirection::Next));  // wraps
  EXPECT_EQ(active_tab(r, 3005), 0u);
  ASSERT_TRUE(r.input.cycle_tab(TabCycleDirection::Prev));
  EXPECT_EQ(active_tab(r, 3005), 1u);

  InputRig t(tab_scene());
  t.input.set_target_window(40);  // tab 2 of 3 active
  ASSERT_TRUE(t.input.cycle_tab(TabCycleDirection::Prev));
  EXPECT_EQ(active_tab(t, 40), 0u);
  ASSERT_TRUE(t.input.cycle_tab(TabCycleDirection::Prev));
  EXPECT_EQ(active_tab(t, 40), 2u);
  EXPECT_EQ(input::terminal_tab_script(TabStep::moving(false)),
            "tell application \"Terminal\"\n\tset w to front window\n\tset n to count of tabs of w\n"
            "\tif n < 2 then return \"single\"\n\tset i to 1\n\trepeat with k from 1 to n\n"
            "\t\tif selected of tab k of w then set i to k\n\tend repeat\n\tset j to i - 1\n"
            "\tif j < 1 then set j to n\n\tset selected of tab j of w to true\n\treturn \"ok\"\nend tell");
}

TEST(Tabs, CyclingFallsBackToKeyboardShortcuts) {
  struct Case {
    std::uint64_t window;
    TabCycleDirection direction;
    std::string failing_script;  // text of the script that fails once
    std::string shortcut;
    std::size_t active_after;
  };
  const Case cases[] = {
      {40, TabCycleDirection::Next, "tell application \"Terminal\"",
       R"(tell application "System Events" to key code 30 using {command down, shift down})", 2},
      {40, TabCycleDirection::Prev, "tell application \"Terminal\"",
       R"(tell application "System Events" to key code 33 using {command down, shift down})", 0},
      {60, TabCycleDirection::Next, "",
       R"(tell application "System Events" to key code 30 using {command down, shift down})", 0},
  };
  for (const auto& c : cases) {
    InputRig r(tab_scene());
    r.input.set_target_window(c.window);
    r.forget();
    if (!c.failing_script.empty()) {
      r.mac().inject(sim::ProgramFault::exit("osascript", 1, "error", c.failing_script).once());
    }
    LogCapture log("platform::macos");
    ASSERT_TRUE(r.input.cycle_tab(c.direction));
    EXPECT_EQ(r.scripts().back(), c.shortcut);
    EXPECT_EQ(active_tab(r, c.window), c.active_after);
    if (!c.failing_script.empty()) {
      EXPECT_TRUE(log.contains(spdlog::level::info, "Terminal tab AppleScript failed"));
    }
  }

  // iTerm2 falls back to Command+Left.
  InputRig r;
  r.input.set_target_window(3005);
  r.mac().inject(sim::ProgramFault::exit("osascript", 1, "error", "tell application \"iTerm2\"").once());
  ASSERT_TRUE(r.input.cycle_tab(TabCycleDirection::Prev));
  EXPECT_EQ(r.scripts().back(), R"(tell application "System Events" to key code 123 using {command down})");
  EXPECT_EQ(active_tab(r, 3005), 1u);

  // A failing shortcut is an error.
  InputRig g(tab_scene());
  g.input.set_target_window(60);
  g.mac().inject(sim::ProgramFault::exit("osascript", 1, "  no way \n"));
  auto failed = g.input.cycle_tab(TabCycleDirection::Next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "tab shortcut osascript failed: no way");
}

TEST(Tabs, WaveCyclesWithItsShortcut) {
  InputRig r(tab_scene());
  r.input.set_target_window(50);
  r.forget();
  ASSERT_TRUE(r.input.cycle_tab(TabCycleDirection::Next));
  EXPECT_THAT(r.scripts(), ElementsAre(input::wave_shortcut_script(30)));
  EXPECT_EQ(active_tab(r, 50), 1u);

  r.mac().inject(sim::ProgramFault::exit("osascript", 1, " boom\n"));
  auto failed = r.input.cycle_tab(TabCycleDirection::Prev);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Wave tab shortcut failed: boom");
}

// ---------------------------------------------------------------------------------------------------------
// Resize

TEST(Resize, ClampsToTheDisplayAndTheSmallestWindow) {
  struct Case {
    int display_width, display_height;
    std::int32_t dw, dh;
    double width, height;
  };
  const Case cases[] = {
      {1920, 1080, -500, 0, 200, 300},     {1920, 1080, 10000, 10000, 1920, 1080},
      {1920, 1080, 20, -40, 320, 260},     {1920, 1080, INT32_MIN, INT32_MAX, 200, 1080},
      {150, 100, 0, 0, 200, 200},  // a display smaller than the smallest window
  };
  for (const auto& c : cases) {
    InputRig r(tab_scene(c.display_width, c.display_height));
    r.input.set_target_window(60);
    LogCapture log("platform::macos");
    ASSERT_TRUE(r.input.resize_window(60, c.dw, c.dh));
    const auto size = r.state([](sim::MacState& s) { return std::make_pair(s.window(60)->width, s.window(60)->height); });
    EXPECT_EQ(size, std::make_pair(c.width, c.height)) << c.dw << "," << c.dh;
    EXPECT_TRUE(log.contains(spdlog::level::info, fmt::format("Resized window 60 via AXSize to {}x{}", c.width, c.height)));
  }
}

TEST(Resize, Errors) {
  InputRig r(tab_scene());
  auto no_target = r.input.resize_window(77, 10, 10);
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().to_string(), "macOS resize: could not read bounds for window 77");

  r.input.set_target_window(60);
  auto other = r.input.resize_window(99, 10, 10);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "macOS AXSize set failed for window 99 err=-25205");

  r.state([](sim::MacState& s) { s.permissions.accessibility = false; });
  auto denied = r.input.resize_window(60, 10, 10);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), "AXWindows copy failed pid=530 err=-25211 (Accessibility granted?)");

  // The owner quit.
  r.state([](sim::MacState& s) { std::erase_if(s.apps, [](const auto& a) { return a.pid == 530; }); });
  auto gone = r.input.resize_window(60, 10, 10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "AXUIElementCreateApplication null for pid 530");
}

// ---------------------------------------------------------------------------------------------------------
// Clipboard

TEST(Clipboard, ReadingTheClipboard) {
  InputRig r;
  r.state([](sim::MacState& s) { s.clipboard = "copied \xff text"; });
  auto text = r.input.get_clipboard();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "copied \uFFFD text");
  EXPECT_EQ(r.runs("pbpaste"), std::vector<Args>{Args{}});

  r.mac().inject(sim::ProgramFault::exit("pbpaste", 1, "pbpaste: no pasteboard").once());
  auto failed = r.input.get_clipboard();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "pbpaste failed: pbpaste: no pasteboard");
  r.mac().inject(sim::ProgramFault::missing("pbpaste"));
  EXPECT_EQ(r.input.get_clipboard().error().to_string(), "pbpaste failed: No such file or directory (os error 2)");
}

TEST(Clipboard, PasteFillsTheClipboardAndPastesIntoTheTarget) {
  InputRig r;
  r.input.set_target_window(3001);
  r.forget();
  LogCapture log("platform::macos");
  const std::string secret = "s3cret paste";
  ASSERT_TRUE(r.input.set_clipboard_and_paste(secret));

  const auto pbcopy = r.mac().journal();
  ASSERT_EQ(r.runs("pbcopy").size(), 1u);
  for (const auto& c : pbcopy) {
    if (c.program != "pbcopy") continue;
    EXPECT_EQ(c.env, (std::vector<std::pair<std::string, std::string>>{{"LANG", "en_US.UTF-8"}}));
    EXPECT_EQ(c.input, secret);
  }
  EXPECT_EQ(r.state([](sim::MacState& s) { return s.clipboard; }), secret);
  EXPECT_EQ(r.clock.sleeps, (std::vector<Duration>{50ms}));

  const auto keys = r.keys();
  ASSERT_EQ(keys.size(), 4u);
  const std::pair<std::uint16_t, bool> expected[] = {{55, true}, {9, true}, {9, false}, {55, false}};
  const std::uint64_t flags[] = {0x100000, 0x100000, 0x100000, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys[i].pid, 530);
    EXPECT_EQ(keys[i].event.virtual_key, expected[i].first);
    EXPECT_EQ(keys[i].event.key_down, expected[i].second);
    EXPECT_EQ(keys[i].event.flags, flags[i]);
  }
  // Ghostty received the paste.
  EXPECT_EQ(r.text(3001).back(), "  Local:   http://localhost:5173/s3cret paste");
  // The log tells the size, never the text.
  EXPECT_TRUE(log.contains(spdlog::level::info, "12 bytes"));
  EXPECT_EQ(log.count("s3cret"), 0u);
}

TEST(Clipboard, PasteWithoutATargetGoesSystemWide) {
  InputRig r;
  r.state([](sim::MacState& s) { s.frontmost_pid = 530; });
  ASSERT_TRUE(r.input.set_clipboard_and_paste("x"));
  const auto keys = r.keys();
  ASSERT_EQ(keys.size(), 4u);
  for (const auto& k : keys) EXPECT_EQ(k.pid, std::nullopt);
  EXPECT_EQ(r.text(3001).back(), "  Local:   http://localhost:5173/x");
}

TEST(Clipboard, PasteErrors) {
  InputRig r;
  r.mac().inject(sim::ProgramFault::missing("pbcopy").once());
  auto missing = r.input.set_clipboard_and_paste("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "pbcopy not available: No such file or directory (os error 2)");
  r.mac().inject(sim::ProgramFault::exit("pbcopy", 1, "boom").once());
  auto failed = r.input.set_clipboard_and_paste("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "pbcopy failed");
  // Nothing was pasted.
  EXPECT_TRUE(r.keys().empty());
}

}  // namespace
}  // namespace korvel::platform
