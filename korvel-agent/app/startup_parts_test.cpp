// The start-up's own services: the identity key, the single-instance lock, the power assertion, the
// open-files limit and the banner.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "korvel-agent/app/agent_main.hpp"
#include "korvel-agent/app/identity.hpp"
#include "korvel-agent/app/power.hpp"
#include "korvel-agent/app/single_instance.hpp"
#include "testing/app_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::app {
namespace {

using testing::TempDir;

TEST(IdentityKey, CreatedOncePrivatelyThenReused) {
  TempDir dir;
  const auto folder = dir.path() / "cfg";
  const auto path = folder / kIdentityKeyFile;
  testing::LogCapture log("korvel_agent");
  auto first = load_or_create_identity_key(path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(test::file_mode(folder), 0700u);
  EXPECT_EQ(test::file_mode(path), 0600u);
  const auto bytes = test::read_bytes(path);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), first->secret_bytes().begin()));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Generated new identity key at \"" + path.string() + "\""));

  auto second = load_or_create_identity_key(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_TRUE(log.contains(spdlog::level::info, "Loaded identity key from \"" + path.string() + "\""));
}

TEST(IdentityKey, WrongLengthsAreReplaced) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{4096}}) {
    TempDir dir;
    const auto path = dir.path() / kIdentityKeyFile;
    test::write_text(path, std::string(length, 'k'));
    testing::LogCapture log("korvel_agent");
    auto key = load_or_create_identity_key(path);
    ASSERT_TRUE(key) << length;
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Identity key at \"" + path.string() + "\" is " +
                                                      std::to_string(length) + " bytes (expected 32); regenerating"))
        << length;
    EXPECT_EQ(test::read_bytes(path).size(), 32u);
  }
}

TEST(IdentityKey, UnreadableOrUnwritableStopsStartUp) {
  TempDir dir;
  const auto folder_key = dir.path() / kIdentityKeyFile;
  std::filesystem::create_directory(folder_key);
  auto read = load_or_create_identity_key(folder_key);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "failed to read identity key: reading \"" + folder_key.string() + "\": not a regular file");

  // Past any key: neither read nor replaced.
  const auto large_key = dir.path() / "large" / kIdentityKeyFile;
  std::filesystem::create_directory(large_key.parent_path());
  test::write_text(large_key, std::string(4097, 'k'));
  auto large = load_or_create_identity_key(large_key);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().to_string(), "failed to read identity key: reading \"" + large_key.string() +
                                           "\": the file is larger than any key (4097 bytes)");
  EXPECT_EQ(test::read_bytes(large_key).size(), 4097u);

  test::write_text(dir.path() / "file", "x");
  auto written = load_or_create_identity_key(dir.path() / "file" / kIdentityKeyFile);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().to_string().find("failed to write identity key"), std::string::npos);
}

TEST(SingleInstance, SecondHolderIsRefused) {
  TempDir dir;
  const auto lock = dir.path() / "sub" / single_instance::kLockFileName;
  testing::LogCapture log("korvel_agent::single_instance");
  auto fd = single_instance::try_acquire(lock);
  ASSERT_TRUE(fd && *fd);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Single-instance lock acquired at \"" + lock.string() + "\""));
  // A second open file description of the same file cannot lock it while the first holds it.
  auto second = single_instance::try_acquire(lock);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Another agent instance already holds \"" + lock.string() +
                                                    "\"; exiting this duplicate"));
  (*fd)->release();
  auto again = single_instance::try_acquire(lock);
  ASSERT_TRUE(again && *again);
  (*again)->release();
}

TEST(IdentityKey, WrittenBackOnlyWhereNothingStands) {
  TempDir dir;
  const auto folder = dir.path() / "cfg";
  const auto path = folder / kIdentityKeyFile;
  auto key = load_or_create_identity_key(path);
  ASSERT_TRUE(key);
  testing::LogCapture log("korvel_agent");
  // The folder gone as a whole: the key the agent runs with, privately, in a private folder.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(write_back_identity_key(path, *key));
  EXPECT_EQ(test::file_mode(folder), 0700u);
  EXPECT_EQ(test::file_mode(path), 0600u);
  auto loaded = load_or_create_identity_key(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), key->public_key());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "The identity key \"" + path.string() +
                                                    "\" was missing; writing the key the agent runs with again"));
  // A key (or anything else) standing there is left alone.
  test::write_text(path, std::string(32, 'o'));
  ASSERT_TRUE(write_back_identity_key(path, *key));
  EXPECT_EQ(test::read_text(path), std::string(32, 'o'));
  std::filesystem::remove(path);
  std::filesystem::create_symlink("gone", path);
  EXPECT_FALSE(write_back_identity_key(path, *key));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(SingleInstance, AFolderRemovedAndMadeAgainLetsNoSecondHolderIn) {
  TempDir dir;
  const auto folder = dir.path() / "cfg";
  const auto lock = folder / single_instance::kLockFileName;
  auto first = single_instance::try_acquire(lock);
  ASSERT_TRUE(first && *first);
  testing::LogCapture log("korvel_agent::single_instance");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Removed (the second round: made again by the second holder, then removed again), then taken again.
    std::filesystem::remove_all(folder);
    auto second = single_instance::try_acquire(lock);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(*second) << "a second holder while the first holds the folder";
    // Also by a path with a link on its way.
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(folder, dir.path() / "link");
    auto by_link = single_instance::try_acquire(dir.path() / "link" / single_instance::kLockFileName);
    ASSERT_TRUE(by_link);
    EXPECT_FALSE(*by_link);
    std::filesystem::remove(dir.path() / "link");
  }
  EXPECT_EQ(log.count("Another agent instance already holds"), 4u);
  // Another folder is another agent's.
  auto other = single_instance::try_acquire(dir.path() / "other" / single_instance::kLockFileName);
  ASSERT_TRUE(other && *other);
  (*other)->release();
  (*first)->release();
  auto after = single_instance::try_acquire(lock);
  ASSERT_TRUE(after && *after);
  (*after)->release();
}

TEST(SingleInstance, TheFoldersNameHeldByAnotherUserKeepsNoAgentOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the name as another user";
  TempDir dir;
  const auto lock = dir.path() / "cfg" / single_instance::kLockFileName;
  std::filesystem::create_directories(lock.parent_path());
  const std::string name = single_instance::instance_name(lock.parent_path());
  // Another user's process takes the name first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's process did not take the name";
  ::close(ready[0]);
  testing::LogCapture log("korvel_agent::single_instance");
  auto held = single_instance::try_acquire(lock);
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "The name of the settings folder is held by user 65534, no agent of "
                                                    "this user's; the lock file alone keeps a second agent out"));
  // The lock file still keeps a second holder out.
  auto second = single_instance::try_acquire(lock);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  (*held)->release();
}

TEST(SingleInstance, ALockFileThatCannotBeOpenedIsAnErrorNotAnotherInstance) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "dir.lock");
  test::write_text(dir.path() / "file", "x");
  const struct {
    std::filesystem::path lock;
    const char* cause;
  } cases[] = {
      {dir.path() / "dir.lock", "Is a directory (os error 21)"},
      {dir.path() / "file" / single_instance::kLockFileName, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("korvel_agent::single_instance");
    auto held = single_instance::try_acquire(c.lock);
    ASSERT_FALSE(held) << c.lock;
    EXPECT_EQ(held.error().to_string(),
              "cannot open the single-instance lock \"" + c.lock.string() + "\": " + c.cause);
    EXPECT_EQ(log.count("Another agent instance"), 0u);
    auto acquired = single_instance::acquire_or_exit(c.lock);  // returns: the process goes on to report it
    EXPECT_FALSE(acquired);
  }
}

class RefusingPower final : public PowerManager {
 public:
  std::int32_t create_assertion(std::string_view, std::uint32_t, std::string_view, std::uint32_t&) override {
    return static_cast<std::int32_t>(0xe00002c7);
  }
  std::int32_t release_assertion(std::uint32_t) override { return 0; }
};

TEST(PowerAssertion, HeldUntilDroppedAndRefusalsLogged) {
  LocalPowerManager power;
  testing::LogCapture log("korvel_agent");
  {
    auto a = PowerAssertion::prevent_idle_system_sleep(power, kPowerAssertionName);
    ASSERT_TRUE(a);
    EXPECT_EQ(power.held(), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Acquired PreventUserIdleSystemSleep assertion (id=" + std::to_string(a->id()) + ")"));
    auto moved = std::move(*a);
    a.reset();
    EXPECT_EQ(power.held(), 1u);
  }
  EXPECT_EQ(power.held(), 0u);
  EXPECT_EQ(log.count("Released PreventUserIdleSystemSleep assertion"), 1u);

  RefusingPower refusing;
  EXPECT_FALSE(PowerAssertion::prevent_idle_system_sleep(refusing, kPowerAssertionName));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "IOPMAssertionCreateWithName failed: 0xe00002c7"));
}

TEST(StartUp, OpenFilesTarget) {
  struct Case {
    rlim_t soft, hard;
    std::optional<rlim_t> target;
  };
  const std::vector<Case> cases = {
      {256, 4096, 4096}, {256, RLIM_INFINITY, 10240}, {10240, 20000, std::nullopt}, {20000, 30000, std::nullopt},
      {1024, 1024, std::nullopt}, {RLIM_INFINITY, RLIM_INFINITY, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(open_files_target(c.soft, c.hard), c.target) << c.soft << " " << c.hard;
}

TEST(StartUp, SettingsOthersCouldReadAreMadePrivateAndNothingIsEverOpenedUp) {
  const struct {
    const char* name;
    unsigned folder, file;
    unsigned folder_after, file_after;
    std::size_t changed;
  } cases[] = {
      {"readable by all", 0755, 0644, 0700, 0600, 2},
      {"group only", 0750, 0640, 0700, 0600, 2},
      {"writable by all", 0777, 0666, 0700, 0600, 2},
      {"already private", 0700, 0600, 0700, 0600, 0},
      {"read-only stays read-only", 0555, 0444, 0500, 0400, 2},
      {"only the file", 0700, 0604, 0700, 0600, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto folder = dir.path() / "cfg";
    std::filesystem::create_directory(folder);
    test::write_text(folder / "config.toml", "port = 1\n");
    ::chmod((folder / "config.toml").c_str(), c.file);
    ::chmod(folder.c_str(), c.folder);
    testing::LogCapture log("korvel_agent");
    EXPECT_EQ(restrict_settings_access(folder).size(), c.changed) << c.name;
    EXPECT_EQ(test::file_mode(folder), c.folder_after) << c.name;
    EXPECT_EQ(test::file_mode(folder / "config.toml"), c.file_after) << c.name;
    EXPECT_EQ(log.count("Others could read the settings, which hold the token"), c.changed ? 1u : 0u) << c.name;
    ::chmod(folder.c_str(), 0700);
  }

  // A shared folder (sticky, like a temporary folder) is not ours to change; a missing one is nothing.
  TempDir dir;
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  testing::LogCapture log("korvel_agent");
  EXPECT_TRUE(restrict_settings_access(shared).empty());
  EXPECT_EQ(test::file_mode(shared), 01777u);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "is shared (sticky, mode 1777)"));
  EXPECT_TRUE(restrict_settings_access(dir.path() / "missing").empty());
}

TEST(StartUp, TokenLengthInCharacters) {
  EXPECT_EQ(token_characters(""), 0u);
  EXPECT_EQ(token_characters("a"), 1u);
  EXPECT_EQ(token_characters("0123456789abcdef"), 16u);
  EXPECT_EQ(token_characters("\xC3\xA9\xC3\xA9"), 2u);
}

TEST(StartUp, BannerNeverShowsTheToken) {
  EXPECT_EQ(banner_text(9876, {"192.168.1.20", "2001:db8::5"}),
            "=== Tarvo-Agent ===\n"
            "Port: 9876\n"
            "Token: ***\n"
            "Connect: 192.168.1.20:9876?token=***\n"
            "Connect: [2001:db8::5]:9876?token=***\n"
            "=============================\n");
  EXPECT_EQ(banner_text(9876, {}, true),
            "=== Tarvo-Agent ===\n"
            "Port: 9876 (not listening: the port cannot be bound; retrying)\n"
            "Token: ***\n"
            "=============================\n");
}

}  // namespace
}  // namespace korvel::app
