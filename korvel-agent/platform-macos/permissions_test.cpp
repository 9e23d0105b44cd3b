#include "korvel-agent/platform-macos/permissions.hpp"

#include <gtest/gtest.h>

#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using core::PermissionGrant;
using core::PermissionStatusEntry;

struct Perms {
  ManualClock clock;
  sim::SimSystem sim{sim::default_scene(), clock};

  void set(bool screen, bool accessibility, bool automation) {
    sim.mac().with_state([&](sim::MacState& s) { s.permissions = {screen, accessibility, automation}; });
  }
};

std::vector<PermissionStatusEntry> entries(PermissionGrant screen, PermissionGrant accessibility,
                                           PermissionGrant automation) {
  return {
      {"screen_recording", "Check in macOS permissions window before remote capture", true, screen},
      {"accessibility", "Check in macOS permissions window before input injection and remote unlock", true,
       accessibility},
      {"automation", "Used for System Events / fallback automation paths", false, automation},
  };
}

TEST(Permissions, EntriesFollowTheChecks) {
  struct Case {
    bool screen, accessibility, automation;
    std::vector<PermissionStatusEntry> expected;
  };
  const auto G = PermissionGrant::Granted;
  const auto N = PermissionGrant::NotGranted;
  const Case cases[] = {
      {true, true, true, entries(G, G, G)},
      {false, true, true, entries(N, G, G)},
      {true, false, false, entries(G, N, N)},
      {false, false, false, entries(N, N, N)},
  };
  for (const auto& c : cases) {
    Perms p;
    p.set(c.screen, c.accessibility, c.automation);
    EXPECT_EQ(macos_permission_entries(p.sim.system()), c.expected);
  }
}

TEST(Permissions, EveryCallRunsTheAutomationScriptAgain) {
  Perms p;
  (void)macos_permission_entries(p.sim.system());
  (void)macos_permission_entries(p.sim.system());
  const auto journal = p.sim.mac().journal();
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& call : journal) {
    EXPECT_EQ(call.program, "osascript");
    EXPECT_EQ(call.args, (std::vector<std::string>{
                             "-e", "tell application \"System Events\" to return name of first process"}));
  }
}

TEST(Permissions, AutomationUnknownWhenTheCheckGivesNoAnswer) {
  struct Case {
    sim::ProgramFault fault;
    PermissionStatus status;
    const char* warning;
    Duration took;
  };
  const Case cases[] = {
      {sim::ProgramFault::missing("osascript"),
       PermissionStatus::Unknown,
       "Failed to run osascript for Automation check: No such file or directory (os error 2)",
       0s},
      {sim::ProgramFault::hang("osascript"),
       PermissionStatus::Unknown,
       "osascript Automation check gave no answer within 10 s",
       10s},
      {sim::ProgramFault::exit("osascript", 1, "denied"), PermissionStatus::Missing, nullptr, 0s},
  };
  for (const auto& c : cases) {
    Perms p;
    p.sim.mac().inject(c.fault);
    testing::LogCapture log("platform::macos");
    const Instant start = p.clock.now();
    const auto checks = permissions::check_all(p.sim.system());
    EXPECT_EQ(checks, (PermissionChecks{PermissionStatus::Granted, PermissionStatus::Granted, c.status}));
    EXPECT_EQ(p.clock.now() - start, c.took);
    if (c.warning) {
      EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
    }
  }
  // The two other entries are unaffected by a missing osascript.
  Perms p;
  p.sim.mac().inject(sim::ProgramFault::missing("osascript"));
  EXPECT_EQ(macos_permission_entries(p.sim.system()),
            entries(PermissionGrant::Granted, PermissionGrant::Granted, PermissionGrant::Unknown));
}

TEST(Permissions, Requests) {
  Perms p;
  EXPECT_TRUE(permissions::request_screen_recording(p.sim.window_server()));
  EXPECT_TRUE(permissions::request_accessibility_with_prompt(p.sim.accessibility()));
  p.set(false, false, true);
  EXPECT_FALSE(permissions::request_screen_recording(p.sim.window_server()));
  EXPECT_FALSE(permissions::request_accessibility_with_prompt(p.sim.accessibility()));
}

TEST(Permissions, SettingsPanes) {
  const std::pair<const char*, const char*> cases[] = {
      {"screen_recording", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"automation", "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"},
  };
  for (const auto& [key, url] : cases) {
    Perms p;
    permissions::open_settings_pane(p.sim.runner(), key);
    const auto journal = p.sim.mac().journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_TRUE(journal[0].spawned);
    EXPECT_EQ(journal[0].program, "open");
    EXPECT_EQ(journal[0].args, std::vector<std::string>{url});
    EXPECT_EQ(p.sim.mac().with_state([](sim::MacState& s) { return s.opened_urls; }), std::vector<std::string>{url});
  }

  Perms p;
  testing::LogCapture log("platform::macos");
  permissions::open_settings_pane(p.sim.runner(), "screen-recording");
  EXPECT_TRUE(p.sim.mac().journal().empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Unknown settings pane: \"screen-recording\""));

  p.sim.mac().inject(sim::ProgramFault::missing("open"));
  permissions::open_settings_pane(p.sim.runner(), "accessibility");
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Failed to open System Settings pane \"accessibility\": No such file or directory (os "
                           "error 2)"));
}

}  // namespace
}  // namespace korvel::platform
