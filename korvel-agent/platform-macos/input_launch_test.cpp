#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/input_test_support.hpp"
#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using korvel::testing::LogCapture;
using ::testing::ElementsAre;
using rig::InputRig;
using rig::scene;

using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

const Names kFixed{"Terminal", "iTerm", "Alacritty", "WezTerm", "kitty", "Ghostty", "Wave"};

// Terminal and iTerm2 installed, no window on screen.
constexpr std::string_view kEmptyDesktop = R"({
  "applications": [
    {"name": "Terminal", "bundle_id": "com.apple.Terminal", "pid": 520},
    {"name": "iTerm2", "bundle_id": "com.googlecode.iterm2", "pid": 510},
    {"name": "Hyper", "bundle_id": "", "pid": 700},
    {"name": "Finder", "bundle_id": "com.apple.finder", "pid": 410}
  ],
  "windows": [
    {"id": 70, "owner": "Hyper", "title": "hyper", "bounds": [0, 0, 600, 400], "minimized": true},
    {"id": 80, "owner": "Finder", "title": "Documents", "bounds": [0, 0, 600, 400]}
  ]
})";

std::size_t windows_of(InputRig& r, std::int32_t pid) {
  return r.state([&](sim::MacState& s) {
    return static_cast<std::size_t>(std::count_if(s.windows.begin(), s.windows.end(), [&](const auto& w) { return w.pid == pid; }));
  });
}

TEST(TerminalLaunch, IdentityTable) {
  struct Case {
    std::string_view owner, bundle;
    std::optional<std::string> app;
  };
  const Case cases[] = {
      {"", " COM.APPLE.TERMINAL ", "Terminal"},
      {"whatever", "com.googlecode.iterm", "iTerm"},
      {"", "dev.warp.Warp-Stable", "Warp"},
      {"", "org.tabby", "Tabby"},
      {"Terminal.app Helper", "com.example.helper", "Terminal"},
      {" terminal ", "", "Terminal"},
      {"My Terminal", "", std::nullopt},
      {"iTerm2", "", "iTerm"},
      {"Hyper", "", "Hyper"},
      {"WaveTerm", "", "Wave"},
      {"Ghostty", "", "Ghostty"},
      {"Finder", "com.apple.finder", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input::terminal_app_from_mac_identity(c.owner, c.bundle), c.app) << c.owner << "/" << c.bundle;
  }
}

TEST(TerminalLaunch, BareMacTriesTheFixedListTerminalFirst) {
  InputRig r(scene(kEmptyDesktop));
  EXPECT_EQ(r.input.terminal_candidates(), kFixed);
  r.forget();
  ASSERT_TRUE(r.input.open_terminal());
  EXPECT_THAT(r.scripts(), ElementsAre(std::string(input::kTerminalDoScript)));
  EXPECT_EQ(windows_of(r, 520), 1u);
  EXPECT_EQ(r.memory.recorded, Names{"Terminal"});
  // The new window holds a shell prompt.
  const auto id = r.state([](sim::MacState& s) { return s.windows.front().id; });
  EXPECT_EQ(r.text(id), Names{"dev@mac ~ %"});
}

TEST(TerminalLaunch, CandidateOrder) {
  InputRig r;  // the default scene: Ghostty, WezTerm, Terminal, iTerm2, Alacritty, kitty on screen
  r.memory.preferred = "iTerm";
  r.memory.last = "Wave";
  r.input.set_target_window(3005);  // iTerm2
  LogCapture log("platform::macos");
  EXPECT_EQ(r.input.terminal_candidates(), (Names{"iTerm", "Ghostty", "WezTerm", "Terminal", "Alacritty", "kitty", "Wave"}));
  EXPECT_TRUE(log.contains(spdlog::level::info, "OpenTerminal: user-preferred terminal iTerm"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "OpenTerminal: prefer connected window app=iTerm"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "OpenTerminal: prefer last-used terminal Wave"));
  EXPECT_TRUE(log.contains(
      spdlog::level::info,
      R"(OpenTerminal: preferred apps ["iTerm", "Ghostty", "WezTerm", "Terminal", "Alacritty", "kitty", "Wave"])"));

  r.forget();
  ASSERT_TRUE(r.input.open_terminal());
  EXPECT_EQ(r.scripts().back(), input::kItermCreateWindowScript);
  EXPECT_EQ(windows_of(r, 510), 3u);  // two listed windows and the new one
  EXPECT_EQ(r.memory.recorded, Names{"iTerm"});
}

TEST(TerminalLaunch, OtherApplicationsOpenWithOpenA) {
  InputRig r(scene(kEmptyDesktop));
  r.state([](sim::MacState& s) { s.window(70)->minimized = false; });
  r.input.set_target_window(70);  // Hyper, without a bundle id
  r.forget();
  ASSERT_TRUE(r.input.open_terminal());
  EXPECT_EQ(r.runs("open"), (std::vector<Args>{{"-a", "Hyper"}}));
  EXPECT_EQ(r.memory.recorded, Names{"Hyper"});
}

TEST(TerminalLaunch, OnlyExactNamesTakeTheScripts) {
  InputRig r;
  r.memory.preferred = "terminal";  // not "Terminal": launched by name, and the simulated Mac knows no such app
  LogCapture log("platform::macos");
  ASSERT_TRUE(r.input.open_terminal());
  EXPECT_EQ(r.runs("open").front(), (Args{"-a", "terminal"}));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "open -a terminal failed: Unable to find application named 'terminal'"));
  EXPECT_EQ(r.memory.recorded, Names{"Ghostty"});

  InputRig i;
  i.memory.preferred = "iTerm2";
  ASSERT_TRUE(i.input.open_terminal());
  EXPECT_EQ(i.runs("open"), (std::vector<Args>{{"-a", "iTerm2"}}));
  EXPECT_TRUE(i.runs("osascript").empty());
  EXPECT_EQ(i.memory.recorded, Names{"iTerm2"});
}

TEST(TerminalLaunch, FailedItermScriptsCountWhenAWindowIsOnScreen) {
  InputRig r;
  r.memory.preferred = "iTerm";
  r.mac().inject(sim::ProgramFault::exit("osascript", 1, "execution error (-1712)", "create window"));
  LogCapture log("platform::macos");
  ASSERT_TRUE(r.input.open_terminal());
  EXPECT_EQ(r.scripts(), (Names{std::string(input::kItermCreateWindowScript), std::string(input::kIterm2CreateWindowScript)}));
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "open_terminal: iTerm window is on screen despite script error \u2014 counting as opened"));
  EXPECT_EQ(r.memory.recorded, Names{"iTerm"});

  // Without a window on screen the launcher moves on, and never starts iTerm through open -a.
  InputRig bare(scene(kEmptyDesktop));
  bare.memory.preferred = "iTerm";
  bare.mac().inject(sim::ProgramFault::exit("osascript", 1, "execution error (-1712)", "create window"));
  ASSERT_TRUE(bare.input.open_terminal());
  EXPECT_TRUE(bare.runs("open").empty());
  EXPECT_EQ(bare.memory.recorded, Names{"Terminal"});
}

TEST(TerminalLaunch, NothingOpensAnywhere) {
  InputRig r(scene(R"({"applications": [{"name": "Finder", "bundle_id": "com.apple.finder", "pid": 410}]})"));
  r.mac().inject(sim::ProgramFault::missing("swift"));
  LogCapture log("platform::macos");
  auto result = r.input.open_terminal();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "No terminal emulator found. Tried: Terminal, iTerm, Alacritty, WezTerm, kitty, Ghostty, Wave");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "open -a Wave failed: Unable to find application named 'Wave'"));
  EXPECT_TRUE(r.memory.recorded.empty());

  r.mac().inject(sim::ProgramFault::missing("open"));
  log.clear();
  EXPECT_FALSE(r.input.open_terminal());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "open -a kitty not available: No such file or directory (os error 2)"));
}

// The preferred terminal and the last terminal come from the settings files of the default folder.
TEST(TerminalLaunch, SettingsFilesFeedTheLauncher) {
  const fs::path root = fs::temp_directory_path() / fmt::format("korvel-launch-{}", ::getpid());
  fs::create_directories(root / "korvel-ui");
  core::config::set_user_config_dir_lookup([root] { return std::optional<fs::path>(root); });
  std::ofstream(root / "korvel-ui" / "config.toml")
      << "port = 9876\ntoken = \"0123456789abcdef0123456789abcdef\"\npreferred_terminal = \" kitty \"\n";
  std::ofstream(root / "korvel-ui" / "last-terminal") << "WezTerm\n";

  rig::HookedClock clock;
  ProbeBackoff backoff;
  sim::SimSystem sim(sim::default_scene(), clock);
  MacInputHandler input(sim.system(), backoff, settings_terminal_memory());
  const Names candidates = input.terminal_candidates();
  EXPECT_EQ(candidates.front(), "kitty");
  ASSERT_TRUE(input.open_terminal());
  std::ifstream in(root / "korvel-ui" / "last-terminal");
  std::string last((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(last, "kitty");

  core::config::set_user_config_dir_lookup({});
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvel::platform
