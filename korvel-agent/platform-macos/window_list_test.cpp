#include "korvel-agent/platform-macos/window_list.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using core::WindowInfo;

std::unique_ptr<sim::SimSystem> sim_from(std::string_view json, Clock& clock) {
  auto scene = sim::parse_scene(json);
  if (!scene) throw std::runtime_error(scene.error().to_string());
  return std::make_unique<sim::SimSystem>(std::move(*scene), clock);
}

// A scene with one application of each given kind and the windows given as JSON objects.
std::string scene_with(std::string_view windows, std::string_view processes = "") {
  return fmt::format(R"({{
    "applications": [
      {{"name": "iTerm2", "bundle_id": "com.googlecode.iterm2", "pid": 510,
        "command": "/Applications/iTerm.app/Contents/MacOS/iTerm2"}},
      {{"name": "Terminal", "bundle_id": "com.apple.Terminal", "pid": 520,
        "command": "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal"}},
      {{"name": "Ghostty", "bundle_id": "com.mitchellh.ghostty", "pid": 530,
        "command": "/Applications/Ghostty.app/Contents/MacOS/ghostty"}},
      {{"name": "Alacritty", "bundle_id": "io.alacritty", "pid": 540}},
      {{"name": "Finder", "bundle_id": "com.apple.finder", "pid": 410}},
      {{"name": "Google Chrome Canary", "bundle_id": "com.google.Chrome.canary", "pid": 570}},
      {{"name": "Chromebook Terminal", "bundle_id": "", "pid": 580}}
    ],
    "processes": [{}],
    "windows": [{}]
  }})",
                     processes, windows);
}

struct Listing {
  ManualClock clock;
  ProbeBackoff backoff;
  ToolCache cache;
  std::unique_ptr<sim::SimSystem> sim;

  explicit Listing(std::string_view json) : sim(sim_from(json, clock)) {}
  core::Expected<std::vector<WindowInfo>> list() { return MacDiscovery(sim->system(), backoff, cache).list_windows(); }
  std::vector<std::string> programs_run() {
    std::vector<std::string> out;
    for (const auto& c : sim->mac().journal()) out.push_back(c.program);
    return out;
  }
};

std::vector<std::uint64_t> ids(const std::vector<WindowInfo>& windows) {
  std::vector<std::uint64_t> out;
  for (const auto& w : windows) out.push_back(w.id);
  return out;
}

WindowInfo info(std::uint64_t id, std::string title, std::string app, std::uint32_t w, std::uint32_t h,
                bool claude = false, bool codex = false, bool grok = false, bool agy = false) {
  return {id, std::move(title), std::move(app), w, h, true, claude, codex, grok, agy};
}

// ---------------------------------------------------------------------------------------------------------

TEST(WindowListing, DefaultSceneGivesTheClassifiedOrderedTerminalWindows) {
  ManualClock clock;
  ProbeBackoff backoff;
  ToolCache cache;
  sim::SimSystem mac(sim::default_scene(), clock);
  MacDiscovery discovery(mac.system(), backoff, cache);
  core::WindowDiscovery& platform = discovery;

  auto windows = platform.list_windows();
  ASSERT_TRUE(windows) << windows.error().to_string();
  const std::vector<WindowInfo> expected = {
      // Claude from the iTerm2 session "zsh (node)" on ttys001.
      info(3005, "zsh", "iTerm2", 960, 600, true),
      // Codex on the Terminal window's tab; its generic title names the tool.
      info(3003, "Codex · Terminal", "Terminal", 800, 500, false, true),
      // Grok under the untitled Alacritty window's process tree.
      info(3006, "Grok · Alacritty", "Alacritty", 760, 480, false, false, true),
      // agy from the title.
      info(3002, "agy - ~/work", "WezTerm", 820, 520, false, false, false, true),
      info(3001, "~/projects/web", "Ghostty", 900, 560),
  };
  EXPECT_EQ(*windows, expected);
  // Left out: the browser (3004), the hotkey panel and the Dock above the normal layer (3007, 3011), the tiny
  // kitty window (3008), Finder (3009) and Terminal's Preferences (3010).
  // One ps run, one probe of each kind.
  const auto runs = [&] {
    std::vector<std::string> out;
    for (const auto& c : mac.mac().journal()) out.push_back(c.program);
    return out;
  }();
  EXPECT_EQ(runs, (std::vector<std::string>{"swift", "ps", "osascript", "osascript"}));
}

TEST(WindowListing, SizeLayerAndUtilityRules) {
  Listing l(scene_with(R"(
    {"id": 1, "owner": "Ghostty", "title": "narrow", "bounds": [0, 0, 49, 400]},
    {"id": 2, "owner": "Ghostty", "title": "small", "bounds": [0, 0, 50, 50]},
    {"id": 3, "owner": "Ghostty", "title": "panel", "bounds": [0, 0, 500, 500], "layer": 3},
    {"id": 4, "owner": "Ghostty", "title": "below", "bounds": [0, 0, 500, 500], "layer": -1},
    {"id": 5, "owner": "Terminal", "title": "Preferences", "bounds": [0, 0, 500, 500]},
    {"id": 6, "owner": "iTerm2", "title": " About iTerm2 ", "bounds": [0, 0, 500, 500]},
    {"id": 7, "owner": "Finder", "title": "Preferences", "bounds": [0, 0, 500, 500]},
    {"id": 8, "owner": "Google Chrome Canary", "title": "tab", "bounds": [0, 0, 500, 500]},
    {"id": 9, "owner": "Chromebook Terminal", "title": "shell", "bounds": [0, 0, 500, 500]},
    {"id": 10, "owner": "Ghostty", "title": "fractional", "bounds": [0, 0, 500.5, 500]}
  )"));
  auto windows = l.list();
  ASSERT_TRUE(windows) << windows.error().to_string();
  // Window 10's width is not a whole number, so the script prints 0 and the size rule drops it.
  EXPECT_EQ(ids(*windows), (std::vector<std::uint64_t>{2, 9}));
}

TEST(WindowListing, UntitledWindowsAndTitles) {
  Listing l(scene_with(R"(
    {"id": 1, "owner": "Ghostty", "title": "", "bounds": [0, 0, 500, 500]},
    {"id": 2, "owner": "Alacritty", "title": "", "bounds": [0, 0, 500, 500]},
    {"id": 3, "owner": "Alacritty", "title": "work", "bounds": [0, 0, 500, 500]},
    {"id": 4, "owner": "Finder", "title": "", "bounds": [0, 0, 500, 500]},
    {"id": 5, "owner": "Terminal", "title": "Terminal", "bounds": [0, 0, 500, 500],
     "tabs": [{"title": "x", "tty": "ttys003"}]},
    {"id": 6, "owner": "Terminal", "title": "zsh", "bounds": [0, 0, 500, 500],
     "tabs": [{"title": "x", "tty": "ttys003"}]},
    {"id": 7, "owner": "Terminal", "title": "终端", "bounds": [0, 0, 500, 500]}
  )",
                       R"({"pid": 631, "ppid": 520, "tty": "ttys003", "command": "claude"})"));
  auto windows = l.list();
  ASSERT_TRUE(windows) << windows.error().to_string();
  const std::vector<WindowInfo> expected = {
      info(5, "Claude · Terminal", "Terminal", 500, 500, true),
      info(6, "zsh", "Terminal", 500, 500, true),
      info(1, "Ghostty", "Ghostty", 500, 500),
      // Window 2 is left out: its process has the named window 3.
      info(3, "work", "Alacritty", 500, 500),
      info(7, "终端", "Terminal", 500, 500),
  };
  EXPECT_EQ(*windows, expected);
}

TEST(WindowListing, ToolsOrderTheListWhateverTheServerOrder) {
  Listing l(scene_with(R"(
    {"id": 1, "owner": "Ghostty", "title": "plain", "bounds": [0, 0, 500, 500]},
    {"id": 2, "owner": "Ghostty", "title": "agy", "bounds": [0, 0, 500, 500]},
    {"id": 3, "owner": "Ghostty", "title": "codex", "bounds": [0, 0, 500, 500]},
    {"id": 4, "owner": "Ghostty", "title": "plain 2", "bounds": [0, 0, 500, 500]},
    {"id": 5, "owner": "Ghostty", "title": "grok", "bounds": [0, 0, 500, 500]},
    {"id": 6, "owner": "Ghostty", "title": "✳ Fix the build", "bounds": [0, 0, 500, 500]},
    {"id": 7, "owner": "Ghostty", "title": "codex again", "bounds": [0, 0, 500, 500]}
  )"));
  auto windows = l.list();
  ASSERT_TRUE(windows);
  EXPECT_EQ(ids(*windows), (std::vector<std::uint64_t>{6, 3, 7, 5, 2, 1, 4}));
  // No titled iTerm2 or Terminal window: no AppleScript at all.
  EXPECT_EQ(l.programs_run(), (std::vector<std::string>{"swift", "ps"}));
}

TEST(WindowListing, ProbesRunOnlyForTitledItermAndTerminalWindowsWithoutATool) {
  struct Case {
    const char* windows;
    std::vector<std::string> programs;
  };
  const Case cases[] = {
      {R"({"id": 1, "owner": "iTerm2", "title": "zsh", "bounds": [0, 0, 500, 500]})", {"swift", "ps", "osascript"}},
      {R"({"id": 1, "owner": "iTerm2", "title": "claude", "bounds": [0, 0, 500, 500]})", {"swift", "ps"}},
      {R"({"id": 1, "owner": "iTerm2", "title": "", "bounds": [0, 0, 500, 500]})", {"swift", "ps"}},
      {R"({"id": 1, "owner": "Terminal", "title": "zsh", "bounds": [0, 0, 500, 500]},
          {"id": 2, "owner": "Terminal", "title": "bash", "bounds": [0, 0, 500, 500]})",
       {"swift", "ps", "osascript"}},
      {R"({"id": 1, "owner": "Ghostty", "title": "zsh", "bounds": [0, 0, 500, 500]})", {"swift", "ps"}},
  };
  for (const auto& c : cases) {
    Listing l(scene_with(c.windows));
    ASSERT_TRUE(l.list());
    EXPECT_EQ(l.programs_run(), c.programs) << c.windows;
  }
}

TEST(WindowListing, SessionEvidenceIsLogged) {
  Listing l(scene_with(
      R"j({"id": 11, "owner": "iTerm2", "title": "zsh", "bounds": [0, 0, 500, 500],
          "tabs": [{"title": "zsh", "session": "zsh (node)", "tty": "ttys001"}]})j",
      R"({"pid": 611, "ppid": 510, "tty": "ttys001", "command": "node /usr/local/bin/claude"})"));
  testing::LogCapture log("platform::macos");
  auto windows = l.list();
  ASSERT_TRUE(windows);
  EXPECT_EQ(*windows, std::vector<WindowInfo>{info(11, "zsh", "iTerm2", 500, 500, true)});
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "window 11 'zsh': session tty evidence → ToolFlags { has_claude: true, has_codex: false, "
                           "has_grok: false, has_agy: false }"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "macOS window listing found 1 relevant windows"));
}

TEST(WindowListing, SwiftFailures) {
  struct Case {
    sim::ProgramFault fault;
    const char* error;
    Duration clock_moved;
  };
  const Case cases[] = {
      {sim::ProgramFault::missing("swift"),
       "Failed to run swift for window listing: No such file or directory (os error 2)",
       0s},
      {sim::ProgramFault::exit("swift", 1, "error: \xff bad\n"),
       "Swift window listing failed: error: \xEF\xBF\xBD bad\n",
       0s},
      {sim::ProgramFault::hang("swift"), "Swift window listing failed: no answer within 20 s", 20s},
  };
  for (const auto& c : cases) {
    Listing l(sim::default_scene_json());
    l.sim->mac().inject(c.fault);
    const Instant before = l.clock.now();
    auto windows = l.list();
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().to_string(), c.error);
    EXPECT_EQ(l.clock.now() - before, c.clock_moved);
    // Nothing else ran.
    EXPECT_EQ(l.programs_run(), std::vector<std::string>{"swift"});
  }
}

TEST(WindowListing, HangingProcessListOnlyLosesTheProcessEvidence) {
  Listing l(sim::default_scene_json());
  l.sim->mac().inject(sim::ProgramFault::hang("ps"));
  const Instant before = l.clock.now();
  auto windows = l.list();
  ASSERT_TRUE(windows) << windows.error().to_string();
  EXPECT_EQ(l.clock.now() - before, kProcessListTimeLimit);
  // The titles still tell agy; Claude, Codex and Grok came from processes.
  EXPECT_EQ(ids(*windows), (std::vector<std::uint64_t>{3002, 3001, 3003, 3005, 3006}));
  EXPECT_EQ((*windows)[4].title, "Alacritty");
}

TEST(WindowListing, MalformedLinesAreSkipped) {
  EXPECT_FALSE(parse_window_line("1\t2\t3\t4\t5\t6\t7"));
  EXPECT_FALSE(parse_window_line("x\t2\towner\tb\tn\t100\t100\t0"));
  EXPECT_FALSE(parse_window_line("1\t2\towner\tb\tn\t-100\t100\t0"));
  EXPECT_FALSE(parse_window_line("1\t2\towner\tb\tn\t100\t100\t 0"));
  auto w = parse_window_line("+7\t-1\t  Ghostty \t io.x \t name \t100\t200\t0\textra");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, 7u);
  EXPECT_EQ(w->pid, -1);
  EXPECT_EQ(w->owner, "Ghostty");
  EXPECT_EQ(w->bundle_id, "io.x");
  EXPECT_EQ(w->name, "name");
  EXPECT_EQ(w->width, 100u);
  EXPECT_EQ(w->height, 200u);
}

TEST(WindowListing, BrowserAndTerminalTables) {
  struct Case {
    const char* owner;
    const char* bundle;
    bool browser;
    bool terminal;
  };
  const Case cases[] = {
      {"Google Chrome Canary", "", true, false},
      {"Chromebook Terminal", "", false, true},
      {"Arc", "", true, false},
      {"Arcade", "", false, false},
      {"x", "com.google.chrome.canary.beta", true, false},
      {"x", "com.google.chromex", false, false},
      {"x", "COM.APPLE.SAFARI", true, false},
      {"x", "com.apple.Terminal", false, true},
      {"x", "com.googlecode.iterm2", false, true},
      {"x", "org.contourterminal.contour", false, true},
      {"My WezTerm", "", false, true},
      {"Warp", "", false, true},
      {"Finder", "com.apple.finder", false, false},
      {"终端", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + std::string(" / ") + c.bundle);
    EXPECT_EQ(is_browser_window(c.owner, c.bundle), c.browser);
    EXPECT_EQ(is_terminal_owner(c.owner, c.bundle), c.terminal);
  }
  EXPECT_TRUE(is_iterm_host("iTerm2", ""));
  EXPECT_TRUE(is_iterm_host("x", "com.googlecode.iterm2"));
  EXPECT_FALSE(is_iterm_host("Terminal", "com.apple.Terminal"));
  EXPECT_TRUE(is_apple_terminal_host("终端", ""));
  EXPECT_TRUE(is_apple_terminal_host("TERMINAL", ""));
  EXPECT_TRUE(is_apple_terminal_host("x", "COM.APPLE.TERMINAL"));
  EXPECT_FALSE(is_apple_terminal_host("Chromebook Terminal", ""));
}

TEST(WindowListing, DisplayTitles) {
  struct Case {
    const char* title;
    const char* owner;
    ToolFlags flags;
    const char* shown;
  };
  const Case cases[] = {
      {"Terminal", "Terminal", ToolFlags::only(ToolKind::Claude), "Claude · Terminal"},
      {"zsh", "Terminal", ToolFlags::only(ToolKind::Claude), "zsh"},
      {" ITERM2 ", " iTerm2 ", ToolFlags::only(ToolKind::Grok), "Grok · iTerm2"},
      {"Ghostty", "Ghostty", {false, true, false, true}, "Codex · Ghostty"},
      {"kitty", "kitty", ToolFlags::only(ToolKind::Agy), "agy · kitty"},
      {"", "", ToolFlags::only(ToolKind::Codex), "Codex"},
      {"", "Ghostty", {}, "Ghostty"},
      {"  ", "Ghostty", {}, "Ghostty"},
      {"Terminal", "Terminal", {}, "Terminal"},
      {"终端", "Terminal", ToolFlags::only(ToolKind::Claude), "Claude · Terminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_title(c.title, c.owner, c.flags), c.shown) << c.title;
}

TEST(WindowListing, ParsesSessionLines) {
  const auto sessions = parse_session_lines(
      "zsh (node)\t/dev/ttys001\n"
      "  build \t ttys002 \r\n"
      "no tab here\n"
      "\t/dev/ttys003\n"
      "name\t\n"
      "a\tb\tc\n");
  EXPECT_EQ(sessions, (std::vector<TerminalSession>{
                          {"zsh (node)", "/dev/ttys001"}, {"build", "ttys002"}, {"a", "b\tc"}}));
}

TEST(WindowListing, StickyToolsAcrossListings) {
  Listing l(scene_with(R"({"id": 1, "owner": "Ghostty", "title": "claude", "bounds": [0, 0, 500, 500]},
                          {"id": 2, "owner": "Ghostty", "title": "other", "bounds": [0, 0, 500, 500]})"));
  ASSERT_TRUE(l.list());
  // The title changes; the detection stays for 5 s, then goes.
  l.sim->mac().with_state([](sim::MacState& s) { s.window(1)->title = "zsh"; });
  l.clock.advance(4s);
  auto windows = l.list();
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->front(), info(1, "zsh", "Ghostty", 500, 500, true));
  l.clock.advance(1s);
  windows = l.list();
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)[0], info(1, "zsh", "Ghostty", 500, 500));

  // A window that leaves the listing is forgotten, even if it comes back at once.
  l.sim->mac().with_state([](sim::MacState& s) { s.window(2)->title = "claude"; });
  ASSERT_TRUE(l.list());
  l.sim->mac().with_state([](sim::MacState& s) { s.window(2)->width = 10; });
  ASSERT_TRUE(l.list());
  l.sim->mac().with_state([](sim::MacState& s) {
    s.window(2)->width = 500;
    s.window(2)->title = "other";
  });
  windows = l.list();
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)[1], info(2, "other", "Ghostty", 500, 500));
}

TEST(WindowListing, FailingProbeNeverFailsTheListing) {
  Listing l(sim::default_scene_json());
  l.sim->mac().inject(sim::ProgramFault::hang("osascript", "iTerm2"));
  auto windows = l.list();
  ASSERT_TRUE(windows) << windows.error().to_string();
  // No session evidence for iTerm2 now; the Terminal probe was skipped by the back-off.
  EXPECT_EQ(ids(*windows), (std::vector<std::uint64_t>{3006, 3002, 3001, 3003, 3005}));
  EXPECT_EQ(l.backoff.state().failures, 1u);
  EXPECT_EQ(l.programs_run(), (std::vector<std::string>{"swift", "ps", "osascript"}));
}

TEST(WindowListing, WithoutAutomationTheProbesBackOff) {
  Listing l(sim::default_scene_json());
  l.sim->mac().with_state([](sim::MacState& s) { s.permissions.automation = false; });
  testing::LogCapture log("platform::macos");
  auto windows = l.list();
  ASSERT_TRUE(windows);
  for (const auto& w : *windows) {
    if (w.id == 3005) {
      EXPECT_FALSE(w.has_claude);
    }
    if (w.id == 3003) {
      EXPECT_EQ(w.title, "Terminal");
    }
  }
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "osascript failed: execution error: Not authorized to send Apple events to iTerm2. (-1743)"));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "terminal session probe failed (attempt 1)"));
}

// ---------------------------------------------------------------------------------------------------------
// The timed AppleScript runner

struct Runner {
  ManualClock clock;
  ProbeBackoff backoff;
  sim::SimSystem mac{sim::default_scene(), clock};

  std::optional<std::string> run(std::string_view script = kItermSessionsScript) {
    return run_osascript_timed(mac.runner(), clock, backoff, script, kProbeTimeout);
  }
  std::size_t runs() { return mac.mac().journal().size(); }
};

TEST(TimedAppleScript, ReturnsTheOutput) {
  Runner r;
  auto out = r.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "zsh (node)\t/dev/ttys001\nbuild\t/dev/ttys002\n\n");
  EXPECT_EQ(r.mac.mac().journal().front().args,
            (std::vector<std::string>{"-e", std::string(kItermSessionsScript)}));
}

TEST(TimedAppleScript, BacksOff60Then600Then1800Seconds) {
  Runner r;
  r.mac.mac().inject(sim::ProgramFault::hang("osascript"));
  testing::LogCapture log("platform::macos");
  const std::pair<std::uint32_t, Duration> steps[] = {{1, 60s}, {2, 600s}, {3, 1800s}, {4, 1800s}};
  for (const auto& [attempt, delay] : steps) {
    SCOPED_TRACE(attempt);
    const std::size_t runs_before = r.runs();
    const Instant start = r.clock.now();
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.runs(), runs_before + 1);
    // The hang ends at the 1.5 s limit.
    EXPECT_EQ(r.clock.now() - start, kProbeTimeout);
    const auto state = r.backoff.state();
    EXPECT_EQ(state.failures, attempt);
    ASSERT_TRUE(state.until);
    EXPECT_EQ(*state.until - r.clock.now(), delay);
    EXPECT_TRUE(log.contains(
        spdlog::level::warn,
        fmt::format("terminal session probe failed (attempt {}) — Automation permission for iTerm2/Terminal not "
                    "granted? Backing off {}s; grant once in the macOS prompt (System Settings → Privacy → "
                    "Automation) to enable per-tab tool detection",
                    attempt, std::chrono::duration_cast<std::chrono::seconds>(delay).count())));
    // While backing off nothing runs.
    r.clock.advance(delay - 1ms);
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.runs(), runs_before + 1);
    r.clock.advance(1ms);
  }

  // One success resets the delay to 60 s for the next failure.
  r.mac.mac().clear_faults();
  EXPECT_TRUE(r.run());
  EXPECT_EQ(r.backoff.state().failures, 0u);
  EXPECT_FALSE(r.backoff.state().until);
  r.mac.mac().inject(sim::ProgramFault::exit("osascript", 1, "boom"));
  EXPECT_FALSE(r.run());
  EXPECT_EQ(*r.backoff.state().until - r.clock.now(), 60s);
}

TEST(TimedAppleScript, FailuresThatArmTheBackoffAndOnesThatDoNot) {
  struct Case {
    sim::ProgramFault fault;
    bool arms;
  };
  const Case cases[] = {
      {sim::ProgramFault::exit("osascript", 1, " not allowed \n"), true},
      {sim::ProgramFault::hang("osascript"), true},
      {sim::ProgramFault::slow("osascript", 2s), true},
      // A program that cannot be started leaves the back-off alone.
      {sim::ProgramFault::missing("osascript"), false},
  };
  for (const auto& c : cases) {
    Runner r;
    r.mac.mac().inject(c.fault);
    testing::LogCapture log("platform::macos");
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.backoff.state().failures, c.arms ? 1u : 0u);
    if (c.fault.mode == sim::ProgramFault::Mode::Exit) {
      EXPECT_TRUE(log.contains(spdlog::level::debug, "osascript failed: not allowed"));
    }
  }
  // A delay within the limit is no failure.
  Runner r;
  r.mac.mac().inject(sim::ProgramFault::slow("osascript", 1400ms));
  EXPECT_TRUE(r.run());
}

TEST(TimedAppleScript, ScriptTexts) {
  EXPECT_EQ(kItermSessionsScript,
            "set out to \"\"\n"
            "tell application \"iTerm2\"\n"
            "\trepeat with w in windows\n"
            "\t\trepeat with t in tabs of w\n"
            "\t\t\trepeat with s in sessions of t\n"
            "\t\t\t\tset out to out & (name of s) & (character id 9) & (tty of s) & linefeed\n"
            "\t\t\tend repeat\n"
            "\t\tend repeat\n"
            "\tend repeat\n"
            "end tell\n"
            "return out");
  EXPECT_EQ(kTerminalSessionsScript,
            "set out to \"\"\n"
            "tell application \"Terminal\"\n"
            "\trepeat with w in windows\n"
            "\t\trepeat with t in tabs of w\n"
            "\t\t\tset out to out & (name of w) & (character id 9) & (tty of t) & linefeed\n"
            "\t\tend repeat\n"
            "\tend repeat\n"
            "end tell\n"
            "return out");
  EXPECT_THAT(std::string(kWindowListScript),
              ::testing::HasSubstr("CGWindowListCopyWindowInfo(.optionAll, kCGNullWindowID)"));
}

}  // namespace
}  // namespace korvel::platform
