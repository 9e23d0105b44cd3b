#include "korvel-agent/app/settings_window.hpp"

#include <gtest/gtest.h>

#include "korvel-agent/app/simulated_mac.hpp"
#include "korvel-agent/macos-sim/scene.hpp"
#include "testing/app_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::app {
namespace {

using testing::TempDir;

struct WindowFixture {
  TempDir dir;
  test::ScopedEnv config{"TARVO_CONFIG_DIR", (dir.path() / "cfg").string()};
  AppHost host;
  SimulatedMac mac{sim::default_scene()};
  SettingsServices services{&host, [this] { return mac.system(); }};

  WindowFixture() { host.set_activation_policy(ActivationPolicy::Accessory); }
  void set_permissions(bool sr, bool ax, bool automation) {
    mac.sim().mac().with_state([&](sim::MacState& s) { s.permissions = {sr, ax, automation}; });
  }
  std::vector<std::string> opened() {
    return mac.sim().mac().with_state([](sim::MacState& s) { return s.opened_urls; });
  }
  std::filesystem::path config_file() const { return dir.path() / "cfg" / "config.toml"; }
};

TEST(PermissionsWindow, LayoutAndStatuses) {
  WindowFixture f;
  f.set_permissions(true, false, true);
  auto w = show_settings_window(f.services);
  EXPECT_EQ(w->title(), "Tarvo-Agent \xE2\x80\x94 Permissions");
  EXPECT_EQ(w->content_width, 520);
  EXPECT_EQ(w->content_height, 470);
  EXPECT_TRUE(w->closable && !w->resizable && !w->miniaturizable && w->is_key && w->centered);
  EXPECT_EQ(f.host.activation_policy(), ActivationPolicy::Regular);
  EXPECT_TRUE(f.host.is_active());
  ASSERT_EQ(f.host.windows().size(), 1u);

  const auto& sr = w->controls[*w->controller->sr_label];
  EXPECT_EQ(sr.text, "Granted");
  EXPECT_EQ(sr.frame, (Frame{190, 374, 120, 24}));
  EXPECT_EQ(sr.text_color, (TextColor{0.2, 0.8, 0.2, 1}));
  EXPECT_EQ(w->controls[*w->controller->ax_label].text, "Not Granted");
  EXPECT_EQ(w->controls[*w->controller->ax_label].text_color, (TextColor{0.9, 0.2, 0.2, 1}));
  EXPECT_EQ(w->controls[*w->controller->auto_label].text, "Granted");

  ASSERT_TRUE(w->find("Grant", 299));
  EXPECT_EQ(w->find("Grant", 299)->frame, (Frame{320, 299, 80, 28}));
  EXPECT_EQ(w->find("Refresh Status")->frame, (Frame{340, 20, 140, 32}));
  EXPECT_EQ(w->find("Terminal apps (iTerm2, Terminal, etc.) also need these permissions.")->frame,
            (Frame{20, 234, 460, 18}));
  EXPECT_EQ(w->find("Agent Permissions")->kind, ControlKind::BoldLabel);

  // Only the Automation check can be undetermined: osascript that cannot run.
  f.mac.sim().mac().with_state(
      [](sim::MacState& s) { s.program_faults.push_back(sim::ProgramFault::missing("osascript")); });
  testing::LogCapture log("platform::macos");
  auto w2 = show_settings_window(f.services);
  EXPECT_EQ(w2->controls[*w2->controller->auto_label].text, "Unknown");
  EXPECT_EQ(w2->controls[*w2->controller->auto_label].text_color, (TextColor{0.9, 0.7, 0.1, 1}));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to run osascript for Automation check: "));
  EXPECT_EQ(f.host.windows().size(), 2u);  // a new window every time
}

TEST(PermissionsWindow, ButtonsOpenThePanes) {
  WindowFixture f;
  auto w = show_settings_window(f.services);
  const std::string sr = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  const std::string ax = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  const std::string au = "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
  w->click(*w->find("Grant", 371));     // request, then the pane
  w->click(*w->find("Grant", 335));     // request with prompt only
  w->click(*w->find("Grant", 299));     // the pane only
  w->click(*w->find("Settings", 335));
  w->click(*w->find("Automation Settings"));
  w->click(*w->find("Screen Recording Settings"));
  EXPECT_EQ(f.opened(), (std::vector<std::string>{sr, au, ax, au, sr}));
}

TEST(PermissionsWindow, StatusesChangeOnlyOnRefresh) {
  WindowFixture f;
  f.set_permissions(true, false, true);
  auto w = show_settings_window(f.services);
  f.set_permissions(true, true, false);
  EXPECT_EQ(w->controls[*w->controller->ax_label].text, "Not Granted");
  w->click(*w->find("Refresh Status"));
  EXPECT_EQ(w->controls[*w->controller->ax_label].text, "Granted");
  EXPECT_EQ(w->controls[*w->controller->auto_label].text, "Not Granted");
}

TEST(PermissionsWindow, PopupShowsAndStoresThePreferredTerminal) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 0}, {"iTerm", 2}, {"iTerm2", 0}, {"Wave", 7}, {"  kitty ", 5}};
  for (const auto& [stored, row] : cases) {
    WindowFixture f;
    if (stored) {
      std::filesystem::create_directories(f.config_file().parent_path());
      test::write_text(f.config_file(), "port = 9876\ntoken = \"t\"\npreferred_terminal = \"" + *stored + "\"\n");
    }
    auto w = show_settings_window(f.services);
    Control* popup = nullptr;
    for (auto& c : w->controls) {
      if (c.kind == ControlKind::PopUp) popup = &c;
    }
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->selected, row) << stored.value_or("(none)");
    EXPECT_EQ(popup->items.size(), 8u);
    // Opening the window never creates the settings file.
    EXPECT_EQ(std::filesystem::exists(f.config_file()), stored.has_value());
  }

  WindowFixture f;
  std::filesystem::create_directories(f.config_file().parent_path());
  test::write_text(f.config_file(), "port = 9876\ntoken = \"t\"\n");
  auto w = show_settings_window(f.services);
  Control& popup = w->controls[w->controls.size() - 2];
  ASSERT_EQ(popup.kind, ControlKind::PopUp);
  testing::LogCapture log("korvel_agent::settings_window");
  w->choose(popup, 7);
  EXPECT_EQ(read_preferred_terminal_key(), "Wave");
  EXPECT_TRUE(log.contains(spdlog::level::info, "preferred_terminal set to Wave"));
  w->choose(popup, 0);
  EXPECT_EQ(read_preferred_terminal_key(), "");
  EXPECT_TRUE(log.contains(spdlog::level::info, "preferred_terminal set to auto"));
  w->choose(popup, 8);  // past the table: nothing
  EXPECT_EQ(log.count("preferred_terminal set to"), 2u);
  w->choose(popup, -1);  // no selection counts as the first row
  EXPECT_EQ(log.count("preferred_terminal set to auto"), 2u);
}

TEST(PermissionsWindow, ClosingMakesTheAgentAnAccessoryAgain) {
  WindowFixture f;
  auto w = show_settings_window(f.services);
  ASSERT_EQ(f.host.activation_policy(), ActivationPolicy::Regular);
  w->close();
  EXPECT_EQ(f.host.activation_policy(), ActivationPolicy::Accessory);
  EXPECT_TRUE(f.host.windows().empty());
  EXPECT_FALSE(w->click(*w->find("Refresh Status")));
}

}  // namespace
}  // namespace korvel::app
