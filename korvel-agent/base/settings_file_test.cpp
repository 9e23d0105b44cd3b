#include "korvel-agent/base/settings_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

namespace korvel::core {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct SettingsFileTest : ::testing::Test {
  fs::path folder;
  fs::path file;

  void SetUp() override {
    char tmpl[] = "/tmp/korvel-settings-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder = tmpl;
    file = folder / "paired_app_pubkey";
  }
  void TearDown() override { fs::remove_all(folder); }

  void write(const std::string& bytes, const fs::path& where) const {
    std::ofstream(where, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string refusal() const {
    auto read = read_settings_file(file, 64);
    if (read) return "read";
    return read.error().to_string();
  }
};

TEST_F(SettingsFileTest, AFileOfThisUserIsReadWholeOrUpToTheLimit) {
  EXPECT_FALSE(*read_settings_file(file, 64)) << "no file is none, not an error";

  const struct {
    std::size_t size, limit;
    bool cut;
  } cases[] = {{0, 64, false}, {32, 64, false}, {64, 64, false}, {65, 64, true}, {200'000, 64, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    write(bytes, file);
    auto read = read_settings_file(file, c.limit);
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().to_string());
    EXPECT_EQ((*read)->cut, c.cut);
    EXPECT_EQ((*read)->size, c.size);
    EXPECT_EQ((*read)->bytes, bytes.substr(0, c.limit));
  }

  // A link of this user's is followed.
  write("target", folder / "target");
  fs::remove(file);
  fs::create_symlink(folder / "target", file);
  auto read = read_settings_file(file, 64);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->bytes, "target");
}

TEST_F(SettingsFileTest, WhatIsNoFileOfThisUsersIsRefusedNamingThePathWithoutWaiting) {
  // Files of another user need root to make; root opens any file whatever its mode.
  enum class Who { Anyone, Root, NotRoot };
  const Who running = ::geteuid() == 0 ? Who::Root : Who::NotRoot;
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
    Who who = Who::Anyone;
  } cases[] = {
      {"a pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [&] { fs::create_directory(file); }, "not a regular file"},
      {"a link to a device that never ends", [&] { fs::create_symlink("/dev/zero", file); }, "not a regular file"},
      {"a link to a folder", [&] { fs::create_symlink(folder, file); }, "not a regular file"},
      {"a link to a file that is not there", [&] { fs::create_symlink("gone", file); },
       "a link to \"gone\", which does not exist"},
      {"a link through a file", [&] {
         write("0123", folder / "mine");
         fs::create_symlink(folder / "mine" / "key", file);
       },
       "a link to \"" + (folder / "mine" / "key").string() + "\", which does not exist"},
      {"a link to itself", [&] { fs::create_symlink(file.filename(), file); },
       "a link that never reaches a file (a loop of links, or more than 40 in a row)"},
      {"a file of another user",
       [&] {
         write("0123", file);
         ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
       },
       "the file belongs to user 65534", Who::Root},
      {"a link to a file of another user",
       [&] {
         write("0123", folder / "theirs");
         ASSERT_EQ(::chown((folder / "theirs").c_str(), kNobody, kNobody), 0);
         fs::create_symlink(folder / "theirs", file);
       },
       "the file belongs to user 65534", Who::Root},
      {"a link another user made",
       [&] {
         write("0123", folder / "mine");
         fs::create_symlink(folder / "mine", file);
         ASSERT_EQ(::lchown(file.c_str(), kNobody, kNobody), 0);
       },
       "a link made by user 65534", Who::Root},
      {"a file that cannot be opened",
       [&] {
         write("0123", file);
         ::chmod(file.c_str(), 0);
       },
       "Permission denied", Who::NotRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.who != Who::Anyone && c.who != running) {
      std::cout << "[ LEFT OUT ] " << c.name << ": only " << (c.who == Who::Root ? "as root" : "when not root") << "\n";
      continue;
    }
    fs::remove_all(file);
    c.make();
    EXPECT_EQ(refusal(), "reading \"" + file.string() + "\": " + c.why);
    fs::remove_all(file);
    fs::remove_all(folder / "theirs");
    fs::remove_all(folder / "mine");
  }
}

TEST_F(SettingsFileTest, AReplacementGoesBehindTheUsersOwnLinkAndNoOtherLink) {
  const bool root = ::geteuid() == 0;
  const fs::path mine = folder / "dotfiles" / "mine";
  fs::create_directory(folder / "dotfiles");
  write("0123", mine);
  const struct {
    const char* name;
    std::function<void()> make;
    std::string target_or_why;  // the path replaced, or why not
    bool needs_root = false;
  } cases[] = {
      {"nothing there", [] {}, file.string()},
      {"a file", [&] { write("0123", file); }, file.string()},
      {"nothing there, in a folder that is not there either", [&] { fs::remove_all(folder / "gone"); },
       (folder / "gone" / "x").string()},
      {"the user's link to their file", [&] { fs::create_symlink("dotfiles/mine", file); }, mine.string()},
      {"a link to the user's link to their file",
       [&] {
         fs::create_symlink("dotfiles/mine", folder / "hop");
         fs::create_symlink("hop", file);
       },
       mine.string()},
      {"a link to a folder", [&] { fs::create_symlink("dotfiles", file); },
       "a link to \"" + (folder / "dotfiles").string() + "\", which is not a regular file"},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", file); },
       "a link to \"/dev/null\", which is not a regular file"},
      {"a link to a file that is not there", [&] { fs::create_symlink("dotfiles/gone", file); },
       "a link to \"dotfiles/gone\", which does not exist"},
      {"a link to itself", [&] { fs::create_symlink(file.filename(), file); },
       "a link that never reaches a file (a loop of links, or more than 40 in a row)"},
      {"a link another user made",
       [&] {
         fs::create_symlink("dotfiles/mine", file);
         ASSERT_EQ(::lchown(file.c_str(), kNobody, kNobody), 0);
       },
       "a link made by user 65534", true},
      {"a link to a file of another user",
       [&] {
         write("0123", folder / "theirs");
         ASSERT_EQ(::chown((folder / "theirs").c_str(), kNobody, kNobody), 0);
         fs::create_symlink("theirs", file);
       },
       "a link to \"" + (folder / "theirs").string() + "\", which belongs to user 65534", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      std::cout << "[ LEFT OUT ] " << c.name << ": only as root\n";
      continue;
    }
    fs::remove_all(file);
    fs::remove_all(folder / "hop");
    fs::remove_all(folder / "theirs");
    c.make();
    const fs::path path = std::string(c.name).find("folder that is not there") != std::string::npos
                              ? folder / "gone" / "x"
                              : file;
    auto target = settings_write_target(path);
    if (c.target_or_why.starts_with("/")) {
      ASSERT_TRUE(target) << target.error().to_string();
      EXPECT_EQ(target->string(), c.target_or_why);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().to_string(), "writing \"" + path.string() + "\": " + c.target_or_why);
    }
  }
}

}  // namespace
}  // namespace korvel::core
