#include "korvel-agent/session/session.hpp"

#include <gtest/gtest.h>

#include "testing/fake_platform.hpp"

namespace korvel::core {
namespace {

using testing::FakePlatform;

TEST(RestoredWindow, HintMatchesByIdThenNameAndTitleThenAUniqueTitle) {
  const std::vector<WindowInfo> windows = {
      FakePlatform::terminal_window(1, "zsh", "iTerm2"),
      FakePlatform::terminal_window(2, "zsh", "Terminal"),
      FakePlatform::terminal_window(3, "build", "kitty"),
      FakePlatform::terminal_window(4, "logs", "kitty"),
  };
  using H = LastSessionHint;
  const struct {
    const char* name;
    std::optional<LastSessionHint> hint;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"no hint", std::nullopt, std::nullopt},
      {"id listed", H{3, "x", "y"}, 3},
      {"id gone, name and title", H{99, "Terminal", "zsh"}, 2},
      {"id gone, title shared by two", H{99, std::nullopt, "zsh"}, std::nullopt},
      {"id gone, title of one window", H{99, std::nullopt, "logs"}, 4},
      {"name and title, no such pair, unique title", H{std::nullopt, "iTerm2", "build"}, 3},
      {"name without title never matches", H{std::nullopt, "kitty", std::nullopt}, std::nullopt},
      {"titles compare exactly", H{std::nullopt, std::nullopt, "Logs"}, std::nullopt},
      {"empty hint", H{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_restored_window_id(windows, c.hint), c.expected) << c.name;
  EXPECT_EQ(find_restored_window_id({}, H{1, "a", "b"}), std::nullopt);
}

TEST(Handlers, DefaultTableHandlesEveryMessage) {
  const auto table = default_handlers();
  for (std::size_t i = 0; i < ClientMessage::kVariantCount; ++i) EXPECT_TRUE(table.has(i)) << client_message_name(i);
}

}  // namespace
}  // namespace korvel::core
