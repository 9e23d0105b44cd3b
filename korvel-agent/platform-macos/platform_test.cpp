#include "korvel-agent/platform-macos/platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_platform.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/input_test_support.hpp"
#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

using korvel::testing::LogCapture;
using ::testing::ElementsAre;

struct Assembled {
  rig::HookedClock clock;
  ProbeBackoff backoff;
  rig::MemoryInTest memory;
  sim::SimSystem sim;
  MacInput input;

  explicit Assembled(sim::MacState state = sim::default_scene())
      : sim(std::move(state), clock), input(sim.system(), memory, backoff) {}
  core::InputInjector& injector() { return input; }
};

TEST(Platform, FixedAnswers) {
  Assembled a;
  core::InputInjector& in = a.injector();
  EXPECT_EQ(in.terminal_choices(),
            (std::vector<std::string>{"Terminal", "iTerm", "Alacritty", "WezTerm", "kitty", "Ghostty", "Wave"}));
  const core::InputCapabilities all{true, true, true, true, true, true, true, true};
  EXPECT_EQ(core::query_capabilities(in), all);
}

TEST(Platform, GrokTitles) {
  const std::pair<std::string_view, bool> cases[] = {
      {"grokking notes", false}, {"my grok session", true}, {"x-grok-cli", true}, {"Grok", true},
      {"grok_build", false},     {"GROK BUILD", true},      {"grokbuild!", true}, {"agrok", false},
      {"é grok é", true},        {"grok2", false},
  };
  for (const auto& [title, grok] : cases) EXPECT_EQ(is_grok_title(title), grok) << title;
}

TEST(Platform, ScrollPagePressesPageKeys) {
  sim::MacState s = sim::default_scene();
  s.windows[0].title = "my grok session";  // window 3001 (Ghostty)
  Assembled a(std::move(s));
  a.input.set_target_window(3005);
  a.sim.mac().clear_key_events();
  LogCapture log("platform::macos");
  ASSERT_TRUE(a.input.scroll_page(true, 0.5f, 0.1f, 0.1f));
  auto keys = a.sim.mac().key_events();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].event.virtual_key, 116);  // Page Up
  EXPECT_EQ(keys[0].event.flags, kEventFlagShift);
  EXPECT_EQ(keys[0].pid, 510);
  EXPECT_TRUE(log.contains(spdlog::level::info, "scroll_page mac direction_up=true bare=false title=\"zsh\""));

  a.input.set_target_window(3001);
  a.sim.mac().clear_key_events();
  ASSERT_TRUE(a.input.scroll_page(false, 1.0f, 0.0f, 0.0f));
  keys = a.sim.mac().key_events();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].event.virtual_key, 121);  // Page Down
  EXPECT_EQ(keys[0].event.flags, 0u);
  EXPECT_TRUE(log.contains(spdlog::level::info, "bare=true title=\"my grok session\""));
}

TEST(Platform, DiagnosticMessagesNameMissingRequiredPermissions) {
  const std::vector<std::string> base = kDiagnosticBaseLines;
  ASSERT_EQ(base.size(), 3u);
  {
    Assembled a;
    EXPECT_EQ(a.input.diagnostic_messages(), base);
  }
  {
    sim::MacState s = sim::default_scene();
    s.permissions.automation = false;
    Assembled a(std::move(s));
    EXPECT_EQ(a.input.diagnostic_messages(), base);
  }
  {
    sim::MacState s = sim::default_scene();
    s.permissions.screen_recording = false;
    s.permissions.accessibility = false;
    Assembled a(std::move(s));
    auto expected = base;
    expected.push_back("missing required macOS permission: screen_recording");
    expected.push_back("missing required macOS permission: accessibility");
    EXPECT_EQ(a.input.diagnostic_messages(), expected);
  }
}

TEST(Platform, LockStateReason) {
  sim::MacState s = sim::default_scene();
  s.locked = true;
  Assembled a(std::move(s));
  EXPECT_EQ(*a.input.lock_state(), std::optional<std::string>("screen locked"));
  ASSERT_TRUE(a.input.unlock(std::string("correct horse")));
  EXPECT_EQ(*a.input.lock_state(), std::nullopt);
}

TEST(Platform, WakeDisplayStartsTheHeldCaffeinate) {
  Assembled a;
  a.input.wake_display();
  EXPECT_EQ(a.sim.mac().running_children("caffeinate", {"-d", "-u"}), 1u);
  // A later hold and its release stop it.
  a.input.hold_display_wake();
  a.input.release_display_wake();
  EXPECT_EQ(a.sim.mac().running_children("caffeinate", {"-d", "-u"}), 0u);
}

// The assembled platform drives the simulated Mac through all three interfaces.
TEST(Platform, AssembledOnTheSimulatedMac) {
  core::Config config = core::Config::make_default();
  ManualClock clock;
  auto assembled = sim::create_simulated_platform(config, sim::default_scene(), clock);
  core::Platform platform = std::move(assembled.platform);
  std::weak_ptr<sim::SimSystem> mac = assembled.mac;
  assembled.mac.reset();  // the platform keeps the Mac alive

  auto windows = platform.discovery->list_windows();
  ASSERT_TRUE(windows) << windows.error().to_string();
  ASSERT_EQ(windows->size(), 5u);
  EXPECT_EQ(windows->front().id, 3005u);

  platform.input->set_target_window(3001);
  ASSERT_TRUE(platform.input->type_text("echo hi"));
  ASSERT_TRUE(platform.input->key_press(0xFF0D, {}));
  auto frame = platform.capture->capture_window(3001);
  ASSERT_TRUE(frame) << frame.error().to_string();
  const auto text = sim::read_grid_text(frame->pixels.view(), frame->width, frame->height, sim::Colors{});
  EXPECT_EQ(text.back(), "  Local:   http://localhost:5173/echo hi");

  ASSERT_FALSE(mac.expired());
  platform = core::Platform{};
  EXPECT_TRUE(mac.expired());
}

}  // namespace
}  // namespace korvel::platform
