#include "korvel-agent/platform-macos/input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/input_test_support.hpp"
#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using rig::InputRig;
using rig::scene;
using korvel::testing::LogCapture;

using Args = std::vector<std::string>;

constexpr std::uint32_t kReturn = 0xFF0D;
constexpr std::int32_t kGhosttyPid = 530;

KeyModifiers mods(bool shift, bool control, bool option) { return {shift, control, option}; }

// Two Ghostty windows, a Wave window, an app with quotes in its name; the display as given.
std::string two_window_scene(int display_width = 1920, int display_height = 1080) {
  return fmt::format(R"({{
    "display": {{"width": {}, "height": {}}},
    "applications": [
      {{"name": "Ghostty", "bundle_id": "com.mitchellh.ghostty", "pid": 530}},
      {{"name": "Wave", "bundle_id": "dev.commandline.waveterm", "pid": 590}},
      {{"name": "My \"Quoted\" Term", "bundle_id": "", "pid": 600}}
    ],
    "windows": [
      {{"id": 11, "owner": "Ghostty", "title": "one", "bounds": [100, 50, 800, 600], "lines": ["$ "]}},
      {{"id": 12, "owner": "Ghostty", "title": "two", "bounds": [300, 200, 640, 400], "lines": ["$ "]}},
      {{"id": 21, "owner": "Wave", "title": "wave", "bounds": [0, 0, 700, 500],
        "tabs": [{{"title": "a"}}, {{"title": "b"}}]}},
      {{"id": 31, "owner": "My \"Quoted\" Term", "title": "q", "bounds": [10, 10, 900, 300]}}
    ]
  }})",
                     display_width, display_height);
}

// ---------------------------------------------------------------------------------------------------------
// Target

TEST(InputTarget, SettingTheTargetFindsOwnerBundleAndRaisesTheWindow) {
  InputRig r;
  r.input.set_target_window(3005);
  EXPECT_EQ(r.input.target_window_id(), 3005u);
  EXPECT_EQ(r.input.target_pid(), 510);
  EXPECT_EQ(r.input.target_app_name(), "iTerm2");
  EXPECT_EQ(r.input.bundle_id(), "com.googlecode.iterm2");
  EXPECT_EQ(r.runs("lsappinfo"), (std::vector<Args>{{"info", "-only", "bundleid", "510"}}));
  // Raised through Accessibility: frontmost and in front of the other normal windows.
  EXPECT_EQ(r.state([](sim::MacState& s) { return s.frontmost_pid; }), 510);
  EXPECT_EQ(r.state([](sim::MacState& s) { return s.windows.front().id; }), 3005u);
  EXPECT_TRUE(r.runs("cliclick").empty());
  EXPECT_EQ(r.input.target_window_title(), "zsh");
}

TEST(InputTarget, BundleIdParsing) {
  struct Case {
    std::string output;
    bool success;
    std::string bundle;
  };
  const Case cases[] = {
      {"\"CFBundleIdentifier\"=\"com.googlecode.iterm2\"\n", true, "com.googlecode.iterm2"},
      {"  \"CFBundleIdentifier\" = \"\"dev.commandline.waveterm\"\"  \n", true, "dev.commandline.waveterm"},
      {"no equals sign here\n", true, ""},
      {"\"CFBundleIdentifier\"=\"com.googlecode.iterm2\"\n", false, ""},
  };
  for (const auto& c : cases) {
    InputRig r;
    r.mac().add_program("lsappinfo", [c](sim::SimMac&, sim::MacState&, const sim::ProgramCall&) {
      return c.success ? sim::ProgramReply::ok(c.output) : sim::ProgramReply::fail(1, "lsappinfo: error");
    });
    r.input.set_target_window(3005);
    EXPECT_EQ(r.input.bundle_id(), c.bundle) << c.output;
    // Without a bundle id the tab operations treat the window as unsupported.
    if (c.bundle.empty()) {
      EXPECT_EQ(r.input.tab_host(), TabHost::Unsupported);
      auto tabs = r.input.list_tabs();
      ASSERT_TRUE(tabs);
      EXPECT_TRUE(tabs->empty());
    }
  }
}

TEST(InputTarget, UnknownOwnerClearsThePreviousTarget) {
  InputRig r(scene(two_window_scene()));
  r.input.set_target_window(11);
  ASSERT_EQ(r.input.target_pid(), kGhosttyPid);

  // Window 99 is not listed: nothing of window 11's owner may stay behind.
  LogCapture log("platform::macos");
  r.input.set_target_window(99);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Could not find owner for window 99"));
  EXPECT_EQ(r.input.target_window_id(), 99u);
  EXPECT_EQ(r.input.target_pid(), std::nullopt);
  EXPECT_EQ(r.input.target_app_name(), "");
  EXPECT_EQ(r.input.bundle_id(), "");

  // Text typed now reaches no process of the previous window; with no name either it goes through cliclick.
  r.forget();
  ASSERT_TRUE(r.input.type_text("x"));
  EXPECT_TRUE(r.keys().empty());
  EXPECT_EQ(r.runs("cliclick").back(), Args{"t:x"});

  // A null window list clears the same way.
  r.input.set_target_window(11);
  r.state([](sim::MacState& s) { s.window_list_null = true; });
  r.input.set_target_window(12);
  EXPECT_EQ(r.input.target_pid(), std::nullopt);
}

TEST(InputTarget, FocusFallsBackToATitleBarClick) {
  auto s = scene(two_window_scene());
  s.permissions.accessibility = false;
  InputRig r(std::move(s));
  LogCapture log("platform::macos");
  r.input.set_target_window(11);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "AXFrontmost set failed for pid 530 err=-25211"));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "AXRaise failed for window 11"));
  // Window 11 lies at (100, 50), 800 wide: the middle of its top edge, 5 pixels down.
  EXPECT_EQ(r.runs("cliclick"), (std::vector<Args>{{"c:500,55"}}));
}

TEST(InputTarget, DisplayOfZeroSizeCountsAsFullHd) {
  InputRig r(scene(two_window_scene(0, 0)));
  EXPECT_EQ(r.input.screen_width(), 1920u);
  EXPECT_EQ(r.input.screen_height(), 1080u);
}

// ---------------------------------------------------------------------------------------------------------
// Keys

TEST(InputKeys, KeysToAKnownProcessCarryTheModifierFlags) {
  InputRig r;
  r.input.set_target_window(3001);
  struct Case {
    KeyModifiers m;
    std::uint64_t flags;
  };
  for (const auto& c : {Case{mods(false, true, false), 0x40000}, Case{mods(true, true, false), 0x60000},
                        Case{mods(false, false, false), 0}, Case{mods(true, true, true), 0xE0000}}) {
    r.forget();
    ASSERT_TRUE(r.input.key_press_inner(0x61, c.m, true));
    const auto keys = r.keys();
    ASSERT_EQ(keys.size(), 2u);
    for (const auto& k : keys) {
      EXPECT_EQ(k.pid, kGhosttyPid);
      EXPECT_EQ(k.event.virtual_key, 0);
      EXPECT_EQ(k.event.flags, c.flags);
    }
    EXPECT_TRUE(keys[0].event.key_down);
    EXPECT_FALSE(keys[1].event.key_down);
    EXPECT_TRUE(r.runs("osascript").empty());
  }
}

TEST(InputKeys, KeyCodeTable) {
  const std::pair<std::uint32_t, std::uint16_t> mapped[] = {
      {0x20, 49}, {0x27, 39}, {0x30, 29}, {0x39, 25}, {0x3B, 41}, {0x5C, 42}, {0x60, 50},  {0x61, 0},
      {0x7A, 6},  {0xFF08, 51}, {0xFF09, 48}, {0xFF0D, 36}, {0xFF1B, 53}, {0xFF55, 116}, {0xFF56, 121},
      {0xFFBE, 122}, {0xFFC9, 111}, {0xFFFF, 117}};
  for (const auto& [keysym, code] : mapped) EXPECT_EQ(input::key_code_for_keysym(keysym), code) << keysym;
  // Upper-case letters, shifted symbols and everything else have no code.
  for (std::uint32_t keysym : {0x41u, 0x5Au, 0x21u, 0x22u, 0x3Au, 0x7Bu, 0xFFE1u, 0x1000u}) {
    EXPECT_EQ(input::key_code_for_keysym(keysym), std::nullopt) << keysym;
  }
  EXPECT_TRUE(input::is_character_keysym(0x2F));
  EXPECT_FALSE(input::is_character_keysym(0xFF0D));
}

TEST(InputKeys, WithoutAProcessKeysGoThroughSystemEvents) {
  struct Case {
    std::uint32_t keysym;
    KeyModifiers m;
    std::string script;
  };
  const Case cases[] = {
      {0x61, mods(false, true, true),
       R"(tell application "System Events" to keystroke "a" using {control down, option down})"},
      {kReturn, {}, R"(tell application "System Events" to key code 36)"},
      {0x5C, {}, R"(tell application "System Events" to keystroke "\\")"},
      {0xFF52, mods(true, true, true), R"(tell application "System Events" to key code 126 using {control down, shift down, option down})"},
  };
  for (const auto& c : cases) {
    InputRig r;  // no target at all
    ASSERT_TRUE(r.input.key_press_inner(c.keysym, c.m, true));
    EXPECT_THAT(r.scripts(), ElementsAre(c.script));
  }

  // The Mac acts on them: the backslash lands in the frontmost terminal, once.
  InputRig r;
  r.state([](sim::MacState& s) { s.frontmost_pid = 530; });
  ASSERT_TRUE(r.input.key_press_inner(0x5C, {}, true));
  EXPECT_EQ(r.text(3001).back(), "  Local:   http://localhost:5173/\\");
}

TEST(InputKeys, AppleScriptFailures) {
  InputRig r;
  r.mac().inject(sim::ProgramFault::exit("osascript", 1, "execution error: nope (-1)"));
  auto failed = r.input.key_press_inner(kReturn, {}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "osascript key press failed: execution error: nope (-1)");

  InputRig missing;
  missing.mac().inject(sim::ProgramFault::missing("osascript"));
  auto not_started = missing.input.key_press_inner(kReturn, {}, false);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().to_string(), "osascript failed: No such file or directory (os error 2)");
}

TEST(InputKeys, UnmappedKeysymIsSkipped) {
  InputRig r;
  r.input.set_target_window(3001);
  r.forget();
  LogCapture log("platform::macos");
  EXPECT_TRUE(r.input.key_press_inner(0x41, {}, false));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "No macOS key mapping for keysym 0x41, skipping"));
  EXPECT_TRUE(r.keys().empty());
  EXPECT_TRUE(r.runs("osascript").empty());
  EXPECT_TRUE(r.input.key_press_inner(0x1FFFF, {}, false));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "keysym 0x1FFFF,"));
}

TEST(InputKeys, ControlTabInWaveIsWavesTabShortcut) {
  InputRig r(scene(two_window_scene()));
  r.input.set_target_window(21);
  ASSERT_EQ(r.input.bundle_id(), "dev.commandline.waveterm");
  r.forget();
  LogCapture log("platform::macos");
  ASSERT_TRUE(r.input.key_press_inner(kKeysymTab, mods(true, true, false), true));
  EXPECT_THAT(r.scripts(), ElementsAre("tell application \"Wave\" to activate\ndelay 0.2\n"
                                       "tell application \"System Events\" to key code 33 using {command down}"));
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "Wave: Ctrl+Tab \u2192 Cmd+[ via osascript (vk=33, shift=true, ok=true, stderr=\"\")"));
  // Wave went one tab back, wrapping to the last.
  EXPECT_EQ(r.state([](sim::MacState& s) { return s.window(21)->active_tab; }), 1u);
  EXPECT_TRUE(r.keys().empty());

  // Success even when the script fails.
  r.mac().inject(sim::ProgramFault::exit("osascript", 1, " boom \n"));
  EXPECT_TRUE(r.input.key_press_inner(kKeysymTab, mods(false, true, false), false));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Cmd+] via osascript (vk=30, shift=false, ok=false, stderr=\"boom\")"));

  // Control+Tab elsewhere is an ordinary key press.
  r.input.set_target_window(11);
  r.forget();
  ASSERT_TRUE(r.input.key_press_inner(kKeysymTab, mods(false, true, false), false));
  EXPECT_TRUE(r.scripts().empty());
  ASSERT_EQ(r.keys().size(), 2u);
  EXPECT_EQ(r.keys()[0].event.virtual_key, 48);
  EXPECT_EQ(r.keys()[0].event.flags, 0x40000u);
}

TEST(InputKeys, TypedKeysAppearInTheTerminal) {
  InputRig r;
  r.input.set_target_window(3001);
  ASSERT_TRUE(r.input.type_text("echo hi"));
  ASSERT_TRUE(r.input.key_press_inner(kReturn, {}, true));
  const auto text = r.text(3001);
  EXPECT_EQ(text[text.size() - 1], "  Local:   http://localhost:5173/echo hi");
  // Return moved the cursor to a new line: what comes next starts there.
  ASSERT_TRUE(r.input.type_text("ls"));
  EXPECT_EQ(r.text(3001).back(), "ls");
}

// ---------------------------------------------------------------------------------------------------------
// Text

TEST(InputText, TextGoesWholeToTheProcess) {
  InputRig r;
  r.input.set_target_window(3001);
  r.forget();
  const std::string text = "say \"hi\" \\ é ✳";
  ASSERT_TRUE(r.input.type_text(text));
  const auto keys = r.keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].pid, kGhosttyPid);
  EXPECT_TRUE(keys[0].event.key_down);
  EXPECT_EQ(keys[0].event.virtual_key, 0);
  EXPECT_EQ(keys[0].event.unicode, u"say \"hi\" \\ é ✳");
  EXPECT_FALSE(keys[1].event.key_down);
  EXPECT_TRUE(keys[1].event.unicode.empty());
  EXPECT_TRUE(r.runs("osascript").empty());
}

TEST(InputText, SystemEventsScriptEscapesEveryValue) {
  const std::string script = input::type_text_script("My \"Quoted\" Term", "a\\b \"c\"");
  EXPECT_EQ(script,
            R"(tell application "System Events" to tell process "My \"Quoted\" Term" to keystroke "a\\b \"c\"")");

  // Text that tries to end the string literal stays text: the Mac types it as it is.
  InputRig r(scene(two_window_scene()));
  const std::string attack = R"(x" & (do shell script "touch /tmp/pwned") & ")";
  auto ran = r.sim.runner().run([&] {
    ProcessSpec spec;
    spec.program = "osascript";
    spec.args = {"-e", input::type_text_script("My \"Quoted\" Term", attack)};
    return spec;
  }());
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->success) << ran->err;
  EXPECT_EQ(r.text(31).back(), attack);
  // Spliced as it is, the same text would have become script.
  auto raw = r.sim.runner().run([&] {
    ProcessSpec spec;
    spec.program = "osascript";
    spec.args = {"-e", "tell application \"System Events\" to tell process \"Ghostty\" to keystroke \"" + attack + "\""};
    return spec;
  }());
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->success);
  EXPECT_THAT(raw->err, HasSubstr("syntax error"));
}

TEST(InputText, WithoutProcessOrNameTextGoesThroughCliclick) {
  InputRig r;
  ASSERT_TRUE(r.input.type_text("a b\\\"c"));
  EXPECT_EQ(r.runs("cliclick"), (std::vector<Args>{{"t:a b\\\"c"}}));

  r.mac().inject(sim::ProgramFault::missing("cliclick"));
  auto missing = r.input.type_text("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "cliclick not available: No such file or directory (os error 2). Install with: brew install cliclick");
  r.mac().clear_faults();
  r.mac().inject(sim::ProgramFault::exit("cliclick", 1, "bad command"));
  auto failed = r.input.type_text("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "cliclick failed: bad command");
}

TEST(InputKeys, ReleasingModifiersPostsEightKeyUpsSystemWide) {
  InputRig r;
  r.input.set_target_window(3001);
  r.forget();
  r.input.release_all_modifiers();
  std::vector<std::uint16_t> codes;
  for (const auto& k : r.keys()) {
    EXPECT_FALSE(k.event.key_down);
    EXPECT_EQ(k.event.flags, 0u);
    EXPECT_EQ(k.pid, std::nullopt);
    codes.push_back(k.event.virtual_key);
  }
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{55, 54, 56, 60, 58, 61, 59, 62}));
}

// ---------------------------------------------------------------------------------------------------------
// Mouse

TEST(InputMouse, PointsMapIntoTheTargetWindow) {
  InputRig r(scene(two_window_scene()));
  r.input.set_target_window(11);  // (100, 50), 800 x 600
  struct Case {
    float x, y;
    std::int32_t px, py;
  };
  for (const auto& c : {Case{1.5f, -0.2f, 900, 50}, Case{0.5f, 0.5f, 500, 350}, Case{0.0f, 1.0f, 100, 650},
                        Case{0.333f, 0.999f, 366, 649}, Case{NAN, NAN, 100, 50}}) {
    EXPECT_EQ(r.input.normalized_to_abs_pixels(c.x, c.y), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
  // Without a target the whole display counts.
  InputRig screen(scene(two_window_scene(1440, 900)));
  EXPECT_EQ(screen.input.normalized_to_abs_pixels(0.5f, 0.5f), std::make_pair(720, 450));
}

TEST(InputMouse, ClosedTargetWindowAsksSystemEventsForTheProcessWindow) {
  InputRig r(scene(two_window_scene()));
  r.input.set_target_window(11);
  r.state([](sim::MacState& s) { std::erase_if(s.windows, [](const auto& w) { return w.id == 11; }); });
  r.forget();
  // System Events reports Ghostty's first window, window 12 at (300, 200), 640 x 400.
  EXPECT_EQ(r.input.normalized_to_abs_pixels(0.5f, 0.5f), std::make_pair(620, 400));
  EXPECT_THAT(r.scripts(), ElementsAre(input::window_bounds_script("Ghostty")));

  // With no window left either, the display.
  r.state([](sim::MacState& s) { s.windows.clear(); });
  EXPECT_EQ(r.input.normalized_to_abs_pixels(0.5f, 0.5f), std::make_pair(960, 540));
}

TEST(InputMouse, BoundsReplies) {
  EXPECT_EQ(input::parse_bounds_reply(" 10,-20,300,400\n"), (WindowBounds{10, -20, 300, 400}));
  EXPECT_EQ(input::parse_bounds_reply("+1,2,3,4"), (WindowBounds{1, 2, 3, 4}));
  for (std::string_view bad : {"1,2,3", "1,2,3,4,5", "1, 2,3,4", "1,2,-3,4", "a,b,c,d", ""}) {
    EXPECT_EQ(input::parse_bounds_reply(bad), std::nullopt) << bad;
  }
}

TEST(InputMouse, ClicksAndDragsThroughCliclick) {
  InputRig r(scene(two_window_scene()));
  r.input.set_target_window(12);  // (300, 200), 640 x 400
  r.forget();
  ASSERT_TRUE(r.input.tap(0.5f, 0.5f));
  ASSERT_TRUE(r.input.right_click(0.0f, 0.0f));
  ASSERT_TRUE(r.input.drag_start(0.25f, 0.25f));
  ASSERT_TRUE(r.input.drag_move(0.5f, 0.25f));
  ASSERT_TRUE(r.input.drag_move(0.75f, 0.5f));
  ASSERT_TRUE(r.input.drag_end());
  EXPECT_EQ(r.runs("cliclick"), (std::vector<Args>{{"c:620,400"},
                                                   {"rc:300,200"},
                                                   {"dd:460,300"},
                                                   {"dm:620,300"},
                                                   {"dm:780,400"},
                                                   // Released where the drag last was, not at the screen origin.
                                                   {"du:780,400"}}));
  const auto events = r.state([](sim::MacState& s) { return s.mouse_events; });
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.back(), (sim::MouseEvent{"up", 780, 400, 12u, 0, false}));
  // A click focuses the window under the point.
  EXPECT_EQ(r.state([](sim::MacState& s) { return s.windows.front().id; }), 12u);

  // A release with no drag point releases where the pointer is.
  ASSERT_TRUE(r.input.drag_end());
  EXPECT_EQ(r.runs("cliclick").back(), Args{"du:."});
}

TEST(InputMouse, NegativeScreenCoordinatesAreAbsolute) {
  InputRig r(scene(R"({"applications": [{"name": "Ghostty", "bundle_id": "com.mitchellh.ghostty", "pid": 530}],
                       "windows": [{"id": 1, "owner": "Ghostty", "title": "left", "bounds": [-1000, -40, 800, 600]}]})"));
  r.input.set_target_window(1);
  r.forget();
  ASSERT_TRUE(r.input.tap(0.5f, 0.0f));
  // cliclick reads "-600" as a move to the left of the pointer; "=-600" is the place itself.
  EXPECT_EQ(r.runs("cliclick"), (std::vector<Args>{{"c:=-600,=-40"}}));
  EXPECT_EQ(r.state([](sim::MacState& s) { return std::make_pair(s.pointer.x, s.pointer.y); }),
            std::make_pair(-600, -40));
}

TEST(InputMouse, ScrollSteps) {
  struct Case {
    float dx, dy;
    std::vector<Args> commands;
  };
  const Case cases[] = {
      {0.0f, 0.7f, {{"m:620,400"}}},
      {0.0f, -3.9f, {{"m:620,400"}, {"scroll:-3"}}},
      {2.5f, 0.0f, {{"m:620,400"}, {"kd:shift", "scroll:2", "ku:shift"}}},
      {-1.0f, 4.0f, {{"m:620,400"}, {"scroll:4"}, {"kd:shift", "scroll:-1", "ku:shift"}}},
  };
  for (const auto& c : cases) {
    InputRig r(scene(two_window_scene()));
    r.input.set_target_window(12);
    r.forget();
    ASSERT_TRUE(r.input.scroll(c.dx, c.dy, 0.5f, 0.5f));
    EXPECT_EQ(r.runs("cliclick"), c.commands) << c.dx << "," << c.dy;
  }

  // The horizontal scroll reaches the Mac with Shift held.
  InputRig r(scene(two_window_scene()));
  r.input.set_target_window(12);
  ASSERT_TRUE(r.input.scroll(-2.0f, 0.0f, 0.5f, 0.5f));
  const auto events = r.state([](sim::MacState& s) { return s.mouse_events; });
  EXPECT_EQ(events.back(), (sim::MouseEvent{"scroll", 620, 400, 12u, -2, true}));

  // A failed move ends the scroll.
  r.forget();
  r.mac().inject(sim::ProgramFault::exit("cliclick", 1, "no"));
  auto failed = r.input.scroll(0.0f, 3.0f, 0.5f, 0.5f);
  ASSERT_FALSE(failed);
  EXPECT_EQ(r.runs("cliclick").size(), 1u);
}

}  // namespace
}  // namespace korvel::platform
