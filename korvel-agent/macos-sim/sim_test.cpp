#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/macos-sim/font.hpp"
#include "korvel-agent/macos-sim/programs.hpp"
#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "korvel-agent/macos-sim/text_grid.hpp"

namespace korvel::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

platform::ProcessSpec spec(std::string program, std::vector<std::string> args) {
  platform::ProcessSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

TEST(Font, EveryPrintableCharacterHasItsOwnGlyph) {
  std::set<Glyph> seen;
  for (char32_t c = 0x20; c < 0x7F; ++c) {
    const Glyph& g = glyph_for(c);
    EXPECT_TRUE(seen.insert(g).second) << "glyph of '" << static_cast<char>(c) << "' is not unique";
    EXPECT_EQ(char_for_glyph(g), c);
  }
  EXPECT_EQ(char_for_glyph(glyph_for(U'✳')), U'\uFFFD');
  EXPECT_FALSE(seen.contains(glyph_for(U'✳')));
}

TEST(TextGrid, WritingScrollingAndErasing) {
  TextGrid g(6, 3);
  g.write("ab\tc\nline two wraps\b\bX");
  EXPECT_EQ(g.text_lines(), (std::vector<std::string>{"line t", "wo wra", "X"}));
  g.write("\rZ\n\n\nend");
  EXPECT_EQ(g.text_lines(), (std::vector<std::string>{"", "", "end"}));
  g.clear();
  g.write("✳ é");
  EXPECT_EQ(g.text_lines(), std::vector<std::string>{"✳ é"});
  g.resize(2, 1);
  EXPECT_EQ(g.text_lines(), std::vector<std::string>{"✳"});
}

TEST(TextGrid, RenderingReadsBack) {
  TextGrid g(grid_columns_for(400), grid_rows_for(100));
  g.write("Hello, World! {x} ~\n$ ls -la | grep \"x\"");
  const Colors colors{{1, 2, 3}, {250, 240, 230}};
  const auto rgb = g.render_rgb(400, 100, colors);
  EXPECT_EQ(read_grid_text(rgb, 400, 100, colors),
            (std::vector<std::string>{"Hello, World! {x} ~", "$ ls -la | grep \"x\""}));
  // The background shows where nothing is drawn.
  EXPECT_EQ(rgb[0], 1);
  EXPECT_EQ(rgb[1], 2);
  EXPECT_EQ(rgb[2], 3);

  // A picture that went through a lossy codec still reads: each pixel off by up to 60 per channel.
  auto noisy = rgb;
  std::uint32_t seed = 7;
  for (auto& v : noisy) {
    seed = seed * 1103515245u + 12345u;
    const int off = static_cast<int>((seed >> 16) % 121) - 60;
    v = static_cast<std::uint8_t>(std::clamp(int{v} + off, 0, 255));
  }
  EXPECT_EQ(read_grid_text(noisy, 400, 100, colors), read_grid_text(rgb, 400, 100, colors));
}

TEST(Scene, DefaultSceneAndEnvironment) {
  const MacState s = default_scene();
  EXPECT_EQ(s.windows.size(), 11u);
  EXPECT_EQ(s.windows.front().id, 3001u);

  const auto path = std::filesystem::temp_directory_path() / "korvel-sim-scene-test.json";
  std::ofstream(path) << R"({"applications": [{"name": "kitty", "pid": 5}],
                            "windows": [{"id": 9, "owner": "kitty", "bounds": [0, 0, 100, 100]}]})";
  ::setenv(kSceneEnvVar, path.c_str(), 1);
  auto from_env = scene_from_environment();
  ::unsetenv(kSceneEnvVar);
  std::filesystem::remove(path);
  ASSERT_TRUE(from_env) << from_env.error().to_string();
  ASSERT_EQ(from_env->windows.size(), 1u);
  EXPECT_EQ(from_env->windows[0].id, 9u);
  EXPECT_EQ(from_env->apps[0].command, "/Applications/kitty.app/Contents/MacOS/kitty");

  auto missing = load_scene_file("/nonexistent/scene.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "cannot read scene file /nonexistent/scene.json");
}

TEST(Scene, BadScenesGiveClearErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", "invalid scene: [json.exception.parse_error.101]"},
      {"[]", "invalid scene: a scene is a JSON object"},
      {R"({"applications": [{"name": "a", "pid": 0}]})", "invalid scene: applications[0]: \"pid\" must lie between"},
      {R"({"applications": [{"name": "a", "pid": 5}, {"name": "b", "pid": 5}]})",
       "invalid scene: applications[1]: pid 5 is used twice"},
      {R"({"windows": [{"id": 1, "owner": "nobody", "bounds": [0, 0, 1, 1]}]})",
       "invalid scene: windows[0]: owner \"nobody\" is not among the applications"},
      {R"({"applications": [{"name": "a", "pid": 5}], "windows": [{"id": 1, "owner": "a", "bounds": [0, 0]}]})",
       "invalid scene: windows[0]: \"bounds\" must be [x, y, width, height]"},
      {R"({"applications": [{"name": "a", "pid": 5}],
           "windows": [{"id": 1, "owner": "a", "bounds": [0, 0, 16384, 16384]}]})",
       "invalid scene: windows[0]: the window is too large for the simulated Mac"},
      {R"({"applications": [{"name": "a", "pid": 5}],
           "windows": [{"id": 1, "owner": "a", "bounds": [0, 0, 9, 9]}, {"id": 1, "owner": "a", "bounds": [0, 0, 9, 9]}]})",
       "invalid scene: windows[1]: window id 1 is used twice"},
      {R"({"applications": [{"name": "a", "pid": 5}],
           "windows": [{"id": 1, "owner": "a", "bounds": [0, 0, 9, 9], "active_tab": 1}]})",
       "invalid scene: windows[0]: \"active_tab\" must lie between 0 and 0"},
      {R"({"faults": {"programs": [{"program": "ps", "mode": "explode"}]}})",
       "invalid scene: faults.programs[0]: unknown mode \"explode\""},
      {R"({"windows": [{"id": "x"}]})", "invalid scene: windows[0]: \"id\" must be a whole number"},
  };
  for (const auto& [json, error] : cases) {
    auto s = parse_scene(json);
    ASSERT_FALSE(s) << json;
    EXPECT_THAT(s.error().to_string(), HasSubstr(error));
  }
}

struct Mac {
  platform::ManualClock clock;
  SimSystem sim{default_scene(), clock};

  platform::ProcessOutput run(std::string program, std::vector<std::string> args) {
    auto out = sim.runner().run(spec(std::move(program), std::move(args)));
    if (!out) throw std::runtime_error(out.error().to_string());
    return *out;
  }
};

TEST(Programs, Ps) {
  Mac m;
  const auto out = m.run("ps", {"-axo", "pid=,ppid=,tty=,command="});
  EXPECT_TRUE(out.success);
  EXPECT_THAT(out.out, HasSubstr("    1     0 ??       /sbin/launchd\n"));
  EXPECT_THAT(out.out, HasSubstr("  510     1 ??       /Applications/iTerm.app/Contents/MacOS/iTerm2\n"));
  EXPECT_THAT(out.out, HasSubstr("  613   612 ttys001  node /usr/local/bin/claude\n"));
  EXPECT_FALSE(m.run("ps", {"aux"}).success);
}

TEST(Programs, Lsappinfo) {
  Mac m;
  EXPECT_EQ(m.run("lsappinfo", {"info", "-only", "bundleid", "510"}).out,
            "\"CFBundleIdentifier\"=\"com.googlecode.iterm2\"\n");
  EXPECT_EQ(m.run("lsappinfo", {"info", "-only", "bundleid", "4242"}).out, "");
  EXPECT_FALSE(m.run("lsappinfo", {"info", "510"}).success);
}

TEST(Programs, SwiftWindowList) {
  Mac m;
  const auto out = m.run("swift", {"-e", std::string(scripts::kSwiftWindowList)});
  ASSERT_TRUE(out.success);
  EXPECT_THAT(out.out, HasSubstr("3005\t510\tiTerm2\tcom.googlecode.iterm2\tzsh\t960\t600\t0\n"));
  EXPECT_THAT(out.out, HasSubstr("3006\t540\tAlacritty\tio.alacritty\t\t760\t480\t0\n"));
  EXPECT_THAT(out.out, HasSubstr("3011\t320\tDock\tcom.apple.dock\tDock\t1920\t70\t20\n"));

  // Without Screen Recording the window names stay hidden.
  m.sim.mac().with_state([](MacState& s) { s.permissions.screen_recording = false; });
  EXPECT_THAT(m.run("swift", {"-e", std::string(scripts::kSwiftWindowList)}).out,
              HasSubstr("3005\t510\tiTerm2\tcom.googlecode.iterm2\t\t960\t600\t0\n"));

  const auto other = m.run("swift", {"-e", "print(1)"});
  EXPECT_FALSE(other.success);
  EXPECT_THAT(other.err, HasSubstr("error"));
}

TEST(Programs, Osascript) {
  Mac m;
  const auto check = m.run("osascript", {"-e", std::string(scripts::kAutomationCheck)});
  EXPECT_TRUE(check.success);
  EXPECT_EQ(check.out, "loginwindow\n");
  EXPECT_EQ(m.run("osascript", {"-e", std::string(scripts::kTerminalSessions)}).out,
            "Terminal\t/dev/ttys003\n\n");
  const auto unknown = m.run("osascript", {"-e", "tell application \"Finder\" to quit"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("(-2741)"));

  m.sim.mac().with_state([](MacState& s) { s.permissions.automation = false; });
  const auto denied = m.run("osascript", {"-e", std::string(scripts::kAutomationCheck)});
  EXPECT_FALSE(denied.success);
  EXPECT_EQ(denied.err, "execution error: Not authorized to send Apple events to System Events. (-1743)\n");
}

TEST(Programs, ScriptBookHoles) {
  Mac m;
  std::vector<std::string> seen;
  m.sim.mac().applescripts().add("tell application \"{}\" to key code {} using {command down}",
                                 [&](SimMac&, MacState&, const std::vector<std::string>& holes) {
                                   seen = holes;
                                   return ProgramReply::ok();
                                 });
  EXPECT_TRUE(m.run("osascript", {"-e", "tell application \"Wave\" to key code 30 using {command down}"}).success);
  EXPECT_EQ(seen, (std::vector<std::string>{"Wave", "30"}));
  // Several -e arguments are lines of one script.
  seen.clear();
  m.sim.mac().applescripts().add("a\nb {}", [&](SimMac&, MacState&, const std::vector<std::string>& holes) {
    seen = holes;
    return ProgramReply::ok();
  });
  EXPECT_TRUE(m.run("osascript", {"-e", "a", "-e", "b 7"}).success);
  EXPECT_EQ(seen, std::vector<std::string>{"7"});
}

TEST(Programs, Faults) {
  Mac m;
  m.sim.mac().inject(ProgramFault::exit("ps", 2, "ps: boom").once());
  auto once = m.sim.runner().run(spec("ps", {"-axo", "pid=,ppid=,tty=,command="}));
  ASSERT_TRUE(once);
  EXPECT_EQ(once->exit_code, 2);
  EXPECT_EQ(once->err, "ps: boom");
  // The fault applied once only.
  EXPECT_TRUE(m.run("ps", {"-axo", "pid=,ppid=,tty=,command="}).success);

  m.sim.mac().inject(ProgramFault::missing("osascript", "Terminal"));
  EXPECT_FALSE(m.sim.runner().run(spec("osascript", {"-e", std::string(scripts::kTerminalSessions)})));
  EXPECT_TRUE(m.run("osascript", {"-e", std::string(scripts::kAutomationCheck)}).success);

  m.sim.mac().inject(ProgramFault::slow("lsappinfo", 300ms));
  const auto start = m.clock.now();
  EXPECT_TRUE(m.run("lsappinfo", {"info", "-only", "bundleid", "510"}).success);
  EXPECT_EQ(m.clock.now() - start, 300ms);

  auto missing = m.sim.runner().run(spec("hostname", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

TEST(Programs, OpenAndSpawn) {
  Mac m;
  auto child = m.sim.runner().spawn(spec("open", {"x-apple.systempreferences:x"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(*(*child)->try_wait(), std::optional<int>(0));
  EXPECT_EQ(m.sim.mac().with_state([](MacState& s) { return s.opened_urls; }),
            std::vector<std::string>{"x-apple.systempreferences:x"});
  EXPECT_FALSE(m.run("open", {"-a", "NoSuchApp"}).success);
  EXPECT_TRUE(m.run("open", {"-a", "kitty"}).success);
}

TEST(WindowServer, ListAndImages) {
  Mac m;
  auto& ws = m.sim.window_server();
  auto all = ws.copy_window_info(platform::WindowListOption::All);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 11u);
  m.sim.mac().with_state([](MacState& s) { s.window(3001)->minimized = true; });
  EXPECT_EQ(ws.copy_window_info(platform::WindowListOption::OnScreenOnly)->size(), 10u);
  EXPECT_EQ(ws.create_window_image(3001), nullptr);
  EXPECT_EQ(ws.create_window_image(4242), nullptr);
  auto image = ws.create_window_image(3002);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 820u);
  std::vector<std::uint8_t> wrong(10);
  EXPECT_FALSE(image->draw_bgra(wrong));

  m.sim.mac().with_state([](MacState& s) { s.window_list_null = true; });
  EXPECT_FALSE(ws.copy_window_info(platform::WindowListOption::All));
  EXPECT_EQ(ws.main_display_pixels().width, 1920u);
}

// The window's picture as a whole redraw gives it, B, G, R, A.
std::vector<std::uint8_t> redrawn(Mac& m, std::uint64_t id) {
  return m.sim.mac().with_state([&](MacState& s) {
    const SimWindow& w = *s.window(id);
    std::vector<std::uint8_t> out(std::size_t{w.pixel_width()} * w.pixel_height() * 4);
    w.active().grid.render_bgra(out, w.pixel_width(), w.pixel_height(), w.colors);
    return out;
  });
}

std::vector<std::uint8_t> bytes_of(const platform::WindowImage& image) {
  const auto b = image.bgra_bytes();
  return b ? std::vector<std::uint8_t>(b->begin(), b->end()) : std::vector<std::uint8_t>{};
}

TEST(WindowServer, KeepsEachWindowsPictureAndRedrawsOnlyChangedCells) {
  Mac m;
  auto& ws = m.sim.window_server();
  auto first = ws.create_window_image(3001);
  ASSERT_TRUE(first && first->bgra_bytes());
  EXPECT_EQ(bytes_of(*first), redrawn(m, 3001));
  std::vector<std::uint8_t> drawn(first->bgra_bytes()->size());
  ASSERT_TRUE(first->draw_bgra(drawn));
  EXPECT_EQ(drawn, bytes_of(*first));

  // Unchanged: the same bytes, nothing drawn.
  const std::uint64_t cells = ws.cells_drawn();
  auto again = ws.create_window_image(3001);
  EXPECT_EQ(again->bgra_bytes()->data(), first->bgra_bytes()->data());
  EXPECT_EQ(ws.cells_drawn(), cells);

  // One key: one cell drawn, into other bytes, while the images handed out keep theirs.
  const std::vector<std::uint8_t> before = bytes_of(*first);
  m.sim.mac().type_into_window(3001, "k");
  auto typed = ws.create_window_image(3001);
  EXPECT_EQ(ws.cells_drawn(), cells + 1);
  EXPECT_NE(typed->bgra_bytes()->data(), first->bgra_bytes()->data());
  EXPECT_EQ(bytes_of(*typed), redrawn(m, 3001));
  EXPECT_EQ(bytes_of(*first), before);

  // Once nobody holds the older bytes they are brought up to date and used again, whatever changed meanwhile.
  first.reset();
  again.reset();
  m.sim.mac().type_into_window(3001, "\bls\nok\n");
  auto next = ws.create_window_image(3001);
  EXPECT_EQ(bytes_of(*next), redrawn(m, 3001));
  typed.reset();
  m.sim.mac().with_state([](MacState& s) { s.window(3001)->active().grid.clear(); });
  auto cleared = ws.create_window_image(3001);
  EXPECT_EQ(bytes_of(*cleared), redrawn(m, 3001));

  // Other colours, another tab or another size: the whole picture again.
  const struct {
    const char* what;
    std::function<void(MacState&)> change;
  } whole[] = {
      {"colours", [](MacState& s) { s.window(3001)->colors.background = {0, 0, 80}; }},
      {"size", [](MacState& s) { s.window(3001)->width = 700; }},
  };
  for (const auto& c : whole) {
    SCOPED_TRACE(c.what);
    m.sim.mac().with_state(c.change);
    auto image = ws.create_window_image(3001);
    EXPECT_EQ(bytes_of(*image), redrawn(m, 3001));
  }
  auto first_tab = ws.create_window_image(3005);
  m.sim.mac().apply_key_event({30, true, platform::kEventFlagCommand | platform::kEventFlagShift, {}}, 510);
  auto second_tab = ws.create_window_image(3005);
  EXPECT_NE(bytes_of(*second_tab), bytes_of(*first_tab));
  EXPECT_EQ(bytes_of(*second_tab), redrawn(m, 3005));
}

TEST(WindowServer, KeyEventsTypeIntoTheFocusedTerminal) {
  Mac m;
  auto& ws = m.sim.window_server();
  // a, Shift+1, Return, Backspace-less text, then Cmd+V pastes the clipboard.
  m.sim.mac().with_state([](MacState& s) {
    s.clipboard = "pasted";
    s.window(3001)->active().grid.clear();
  });
  ws.post_key_event({0, true, 0, {}}, 530);
  ws.post_key_event({0, false, 0, {}}, 530);
  ws.post_key_event({18, true, platform::kEventFlagShift, {}}, 530);
  ws.post_key_event({8, true, platform::kEventFlagControl, {}}, 530);  // Control+C types nothing
  ws.post_key_event({36, true, 0, {}}, 530);
  ws.post_key_event({9, true, platform::kEventFlagCommand, {}}, 530);
  ws.post_key_event({51, true, 0, {}}, 530);
  EXPECT_EQ(m.sim.mac().window_text(3001), (std::vector<std::string>{"a!", "paste"}));
  EXPECT_EQ(m.sim.mac().key_events().size(), 7u);
}

TEST(WindowServer, LockScreenTakesThePasswordFromTheSystemStream) {
  Mac m;
  auto& ws = m.sim.window_server();
  m.sim.mac().with_state([](MacState& s) { s.locked = true; });
  EXPECT_EQ(ws.copy_current_session_dictionary()->screen_is_locked, true);
  // Events to a process do not reach the login window.
  ws.post_key_event({0, true, 0, u"correct horse"}, 530);
  ws.post_key_event({36, true, 0, {}}, 530);
  EXPECT_TRUE(*ws.copy_current_session_dictionary()->screen_is_locked);
  ws.post_key_event({0, true, 0, u"wrong"}, std::nullopt);
  ws.post_key_event({36, true, 0, {}}, std::nullopt);
  EXPECT_TRUE(*ws.copy_current_session_dictionary()->screen_is_locked);
  ws.post_key_event({0, true, 0, u"correct horse"}, std::nullopt);
  ws.post_key_event({36, true, 0, {}}, std::nullopt);
  EXPECT_FALSE(*ws.copy_current_session_dictionary()->screen_is_locked);
}

TEST(Accessibility, RaiseResizeAndTrust) {
  Mac m;
  auto& ax = m.sim.accessibility();
  auto windows = ax.copy_windows(510);
  ASSERT_TRUE(windows.windows);
  ASSERT_EQ(windows.windows->size(), 1u);  // the hotkey panel is not a normal window
  EXPECT_EQ(windows.windows->front().window_number, 3005u);
  EXPECT_EQ(ax.raise(510, windows.windows->front()), platform::kAxSuccess);
  EXPECT_EQ(m.sim.mac().with_state([](MacState& s) { return s.windows.front().id; }), 3005u);
  EXPECT_EQ(m.sim.mac().with_state([](MacState& s) { return *s.frontmost_pid; }), 510);
  EXPECT_EQ(ax.set_size(510, windows.windows->front(), 400, 300), platform::kAxSuccess);
  auto image = m.sim.window_server().create_window_image(3005);
  EXPECT_EQ(image->width(), 400u);
  EXPECT_EQ(ax.raise(520, windows.windows->front()), platform::kAxErrorInvalidUIElement);

  m.sim.mac().with_state([](MacState& s) { s.permissions.accessibility = false; });
  EXPECT_FALSE(ax.is_process_trusted());
  EXPECT_EQ(ax.copy_windows(510).error, platform::kAxErrorAPIDisabled);
  EXPECT_EQ(ax.set_frontmost(510), platform::kAxErrorAPIDisabled);
}

TEST(Programs, CliclickPointsAndCommands) {
  Mac m;
  EXPECT_TRUE(m.run("cliclick", {"m:100,200", "c:+10,-20", "dd:=-5,=-6", "dm:.", "du:7,8"}).success);
  const auto events = m.sim.mac().with_state([](MacState& s) { return s.mouse_events; });
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], (MouseEvent{"move", 100, 200, 3001u, 0, false}));
  EXPECT_EQ(events[1], (MouseEvent{"click", 110, 180, 3001u, 0, false}));
  EXPECT_EQ(events[2], (MouseEvent{"down", -5, -6, std::nullopt, 0, false}));
  EXPECT_EQ(events[3], (MouseEvent{"drag", -5, -6, std::nullopt, 0, false}));
  EXPECT_EQ(events[4], (MouseEvent{"up", 7, 8, std::nullopt, 0, false}));

  // A bad command runs none of the others.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"c:1,1", "zz:1"}, {"c:1"}, {"scroll:x"}, {"c"}, {}, {"c:1,=y"}}) {
    const auto before = m.sim.mac().with_state([](MacState& s) { return s.mouse_events.size(); });
    EXPECT_FALSE(m.run("cliclick", args).success);
    EXPECT_EQ(m.sim.mac().with_state([](MacState& s) { return s.mouse_events.size(); }), before);
  }

  // Without Accessibility the events vanish, and cliclick does not notice.
  m.sim.mac().with_state([](MacState& s) { s.permissions.accessibility = false; });
  EXPECT_TRUE(m.run("cliclick", {"c:500,300"}).success);
  EXPECT_EQ(m.sim.mac().with_state([](MacState& s) { return s.mouse_events.size(); }), 5u);
}

TEST(Programs, ClipboardIoregAndRunningTerminals) {
  Mac m;
  auto copy = spec("pbcopy", {});
  copy.input = "from the phone";
  ASSERT_TRUE(m.sim.runner().run(copy)->success);
  EXPECT_EQ(m.run("pbpaste", {}).out, "from the phone");

  EXPECT_THAT(m.run("ioreg", {"-r", "-k", "AppleClamshellState", "-d", "4"}).out,
              HasSubstr("\"AppleClamshellState\" = No\n"));
  m.sim.mac().with_state([](MacState& s) { s.lid_closed = true; });
  EXPECT_THAT(m.run("ioreg", {"-r", "-k", "AppleClamshellState", "-d", "4"}).out,
              HasSubstr("\"AppleClamshellState\" = Yes\n"));

  // On-screen normal windows only, front to back, one line each.
  const auto apps = m.run("swift", {"-e", std::string(scripts::kSwiftRunningTerminalApps)});
  EXPECT_EQ(apps.out,
            "Ghostty\tcom.mitchellh.ghostty\nWezTerm\tcom.github.wez.wezterm\nTerminal\tcom.apple.Terminal\n"
            "Google Chrome\tcom.google.Chrome\niTerm2\tcom.googlecode.iterm2\nAlacritty\tio.alacritty\n"
            "kitty\tnet.kovidgoyal.kitty\nFinder\tcom.apple.finder\nTerminal\tcom.apple.Terminal\n");
}

TEST(Programs, AppleScriptLiterals) {
  EXPECT_EQ(applescript_literal(R"(a\\b \"c\" \n)"), "a\\b \"c\" \n");
  EXPECT_EQ(applescript_literal(""), "");
  for (std::string_view bad : {R"(a"b)", R"(trailing\)", R"(\q)"}) EXPECT_EQ(applescript_literal(bad), std::nullopt) << bad;
}

TEST(Programs, ChildrenLiveInTheMacsState) {
  Mac m;
  auto held = m.sim.runner().spawn(spec("caffeinate", {"-d", "-u"}));
  auto brief = m.sim.runner().spawn(spec("caffeinate", {"-u", "-t", "8"}));
  ASSERT_TRUE(held && brief);
  EXPECT_EQ(m.sim.runner().spawn(spec("caffeinate", {"-x"})).value()->try_wait()->value(), 1);
  const auto now = [&] { return m.clock.now(); };
  EXPECT_TRUE(m.sim.mac().with_state([&](MacState& s) { return s.display_held_awake(now()); }));

  // The short one ends by itself after its 8 s; waiting for it takes them.
  EXPECT_EQ((*brief)->try_wait()->has_value(), false);
  const auto start = now();
  EXPECT_EQ(*(*brief)->wait(), 0);
  EXPECT_EQ(now() - start, std::chrono::seconds(8));
  EXPECT_EQ(m.sim.mac().running_children("caffeinate", {"-u", "-t", "8"}), 0u);

  // Killing the held one is seen by the Mac.
  EXPECT_EQ(m.sim.mac().running_children("caffeinate", {"-d", "-u"}), 1u);
  ASSERT_TRUE((*held)->kill());
  EXPECT_EQ(*(*held)->wait(), -1);
  EXPECT_FALSE((*held)->kill());
  EXPECT_FALSE(m.sim.mac().with_state([&](MacState& s) { return s.display_held_awake(now()); }));

  // A child a test ends reports its status.
  auto other = m.sim.runner().spawn(spec("caffeinate", {"-d", "-u"}));
  m.sim.mac().end_child((*other)->pid(), 4);
  EXPECT_EQ((*other)->try_wait()->value(), 4);
}

TEST(WindowServer, TabShortcutsAndOpeningWindows) {
  Mac m;
  auto& ws = m.sim.window_server();
  const auto active = [&] { return m.sim.mac().with_state([](MacState& s) { return s.window(3005)->active_tab; }); };
  const std::uint64_t cmd = platform::kEventFlagCommand;
  ws.post_key_event({30, true, cmd | platform::kEventFlagShift, {}}, 510);
  EXPECT_EQ(active(), 1u);
  ws.post_key_event({123, true, cmd, {}}, 510);  // Command+Left in iTerm2
  EXPECT_EQ(active(), 0u);
  ws.post_key_event({30, true, cmd, {}}, 510);  // Command+] is no tab shortcut in iTerm2
  EXPECT_EQ(active(), 0u);

  // open -a brings an application with windows to the front, and opens one for an application without.
  EXPECT_TRUE(m.run("open", {"-a", "WezTerm"}).success);
  EXPECT_EQ(m.sim.mac().with_state([](MacState& s) { return s.windows.front().id; }), 3002u);
  EXPECT_TRUE(m.run("open", {"-a", "Finder"}).success);
  EXPECT_TRUE(m.run("open", {"-a", "Dock"}).success);  // the Dock's only window is above the normal layer
  const auto front = m.sim.mac().with_state([](MacState& s) { return s.windows.front(); });
  EXPECT_EQ(front.pid, 320);
  EXPECT_EQ(front.id, 3012u);
  EXPECT_EQ(front.tabs[0].tty, "ttys008");
}

}  // namespace
}  // namespace korvel::sim
