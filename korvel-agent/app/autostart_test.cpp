#include "korvel-agent/app/autostart.hpp"

#include <gtest/gtest.h>

#include "testing/app_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::app {
namespace {

using testing::TempDir;

TEST(Autostart, PropertyListText) {
  EXPECT_EQ(autostart::plist_text("/opt/a&b/<korvel-agent>", "/Users/a/Library/Logs/tarvo-agent/agent.log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.korvel.agent</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/opt/a&amp;b/&lt;korvel-agent&gt;</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <dict>\n"
            "    <key>SuccessfulExit</key><false/>\n"
            "  </dict>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "  <key>StandardOutPath</key><string>/Users/a/Library/Logs/tarvo-agent/agent.log</string>\n"
            "  <key>StandardErrorPath</key><string>/Users/a/Library/Logs/tarvo-agent/agent.log</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(autostart::log_file_path("/Users/a"), "/Users/a/Library/Logs/tarvo-agent/agent.log");
  EXPECT_EQ(autostart::plist_path("/Users/a"), "/Users/a/Library/LaunchAgents/com.korvel.agent.plist");
}

TEST(Autostart, ToggleWritesAndDeletesTheFile) {
  TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  testing::LogCapture log("korvel_agent::autostart");
  const auto plist = home.path() / "Library/LaunchAgents/com.korvel.agent.plist";

  EXPECT_FALSE(autostart::is_enabled());
  autostart::toggle();
  EXPECT_TRUE(autostart::is_enabled());
  EXPECT_TRUE(log.contains(spdlog::level::info, "autostart toggled via macOS tray; now enabled=true"));
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Library/Logs/tarvo-agent"));
  const std::string text = test::read_text(plist);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("    <string>" + exe + "</string>\n"), std::string::npos) << text;

  // Enabling again rewrites the whole file.
  test::write_text(plist, "edited by hand");
  EXPECT_TRUE(autostart::is_enabled());
  ASSERT_TRUE(autostart::enable());
  EXPECT_EQ(test::read_text(plist), text);

  autostart::toggle();
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_TRUE(log.contains(spdlog::level::info, "autostart toggled via macOS tray; now enabled=false"));
  EXPECT_TRUE(autostart::disable());  // nothing to delete is fine
}

TEST(Autostart, WithoutHomeAndWithFolderFailures) {
  {
    test::ScopedEnv env("HOME", std::nullopt);
    EXPECT_FALSE(autostart::is_enabled());
    auto enabled = autostart::enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().to_string(), "HOME not set; cannot resolve autostart path");
    EXPECT_TRUE(autostart::disable());
  }
  TempDir home;
  test::write_text(home.path() / "Library", "a file where a folder belongs");
  test::ScopedEnv env("HOME", home.path().string());
  testing::LogCapture log("korvel_agent::autostart");
  autostart::toggle();
  EXPECT_TRUE(log.contains(spdlog::level::warn, "autostart toggle failed: "));
  EXPECT_FALSE(autostart::is_enabled());
}

}  // namespace
}  // namespace korvel::app
