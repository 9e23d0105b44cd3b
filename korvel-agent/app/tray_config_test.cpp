// The single-key rewrites of "config.toml".

#include <gtest/gtest.h>

#include <filesystem>

#include "korvel-agent/app/tray.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/app_test_support.hpp"
#include "testing/server_harness.hpp"

namespace korvel::app {
namespace {

using testing::TempDir;

TEST(ConfigRewrite, OneKeyChangesAndEveryOtherLineStays) {
  struct Case {
    std::string name;
    std::string before;
    bool string_key;  // preferred_terminal = "kitty", else enable_official_nat = true
    std::string after;
  };
  const std::vector<Case> cases = {
      {"appended after a last line without line feed", "port = 9876", true,
       "port = 9876\npreferred_terminal = \"kitty\"\n"},
      {"replaced in the middle", "# mine\nport = 9876\nenable_official_nat = false\ntoken = \"t\"\n", false,
       "# mine\nport = 9876\nenable_official_nat = true\ntoken = \"t\"\n"},
      {"indented, no blank before =", "port = 1\n  enable_official_nat=false # old\n", false,
       "port = 1\nenable_official_nat = true\n"},
      {"any blanks before =", "enable_official_nat \t  = false\n", false, "enable_official_nat = true\n"},
      {"comment and longer key are not the key",
       "# enable_official_nat = false\nenable_official_nat_extra = 1\n", false,
       "# enable_official_nat = false\nenable_official_nat_extra = 1\nenable_official_nat = true\n"},
      {"a later duplicate is dropped", "preferred_terminal = \"a\"\nport = 1\npreferred_terminal = \"b\"\n", true,
       "preferred_terminal = \"kitty\"\nport = 1\n"},
      {"a new key goes before the first table", "port = 1\n\n[extra]\nx = 1\n", true,
       "port = 1\n\npreferred_terminal = \"kitty\"\n[extra]\nx = 1\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    test::write_text(dir.path() / "config.toml", c.before);
    auto r = c.string_key ? update_string_in_config(dir.path(), "preferred_terminal", "kitty")
                          : update_bool_in_config(dir.path(), "enable_official_nat", true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(test::read_text(dir.path() / "config.toml"), c.after) << c.name;
    EXPECT_EQ(test::file_mode(dir.path() / "config.toml"), 0600u) << c.name;
  }
}

TEST(ConfigRewrite, RefusedValuesTouchNothing) {
  TempDir dir;
  const std::string before = "port = 9876\npreferred_terminal = \"kitty\"\n";
  test::write_text(dir.path() / "config.toml", before);
  for (const std::string bad : {"a\"b", "a\\b", "a\nb"}) {
    auto r = update_string_in_config(dir.path(), "preferred_terminal", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "value contains characters not allowed in a TOML basic string");
  }
  EXPECT_EQ(test::read_text(dir.path() / "config.toml"), before);

  // A file that is not UTF-8 is not rewritten.
  test::write_text(dir.path() / "config.toml", "port = 1\n\xFF\n");
  EXPECT_FALSE(update_bool_in_config(dir.path(), "enable_official_nat", true));
  EXPECT_EQ(test::read_text(dir.path() / "config.toml"), "port = 1\n\xFF\n");
}

TEST(ConfigRewrite, AutoAndMissingFileLeaveALoadableFile) {
  TempDir dir;
  const auto file = dir.path() / "config.toml";
  // Without a file the rewrite writes nothing unless it knows the running agent's settings; with them it
  // writes those, so the next start still loads the file with the same port and token.
  EXPECT_FALSE(update_bool_in_config(dir.path(), "enable_official_nat", true));
  EXPECT_FALSE(std::filesystem::exists(file));
  core::Config running = core::Config::make_default();
  running.port = 5678;
  core::config::set_running_settings(file, running);
  const auto rewritten = update_bool_in_config(dir.path(), "enable_official_nat", true);
  core::config::set_running_settings(file, std::nullopt);
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  auto loaded = core::Config::load(file);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->enable_official_nat);
  EXPECT_EQ(loaded->port, 5678);
  EXPECT_EQ(loaded->token, running.token);

  ASSERT_TRUE(update_string_in_config(dir.path(), "preferred_terminal", "Wave"));
  EXPECT_EQ(core::Config::load(file)->effective_preferred_terminal(), "Wave");
  // The automatic choice: no stored terminal.
  ASSERT_TRUE(update_string_in_config(dir.path(), "preferred_terminal", ""));
  EXPECT_EQ(core::Config::load(file)->effective_preferred_terminal(), std::nullopt);
  EXPECT_EQ(test::read_text(file).find("preferred_terminal"), std::string::npos);
}

}  // namespace
}  // namespace korvel::app
