#include "korvel-agent/wire/pairing_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include "common/hex.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/wire/auth.hpp"
#include "korvel-agent/wire/fingerprint.hpp"
#include "korvel-agent/wire/matchmaking.hpp"
#include "testing/descriptors.hpp"

namespace korvel::core {
namespace {

namespace fs = std::filesystem;

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(VerifyToken, ComparesWholeTokens) {
  const struct {
    std::string_view provided, expected;
    bool match;
  } cases[] = {
      {"abcd", "abcd", true},  {"abc", "abcd", false}, {"abcd", "abc", false}, {"abce", "abcd", false},
      {"", "abcd", false},     {"xbcd", "abcd", false},
      {"", "", false},  // an empty configured token lets nobody in
      {"abcd", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_token(text(c.provided), text(c.expected)), c.match) << c.provided << " vs " << c.expected;
  }
}

TEST(Fingerprint, FirstEightBytesOfSha256) { EXPECT_EQ(fingerprint_hex(text("abc")), "ba7816bf8f01cfea"); }

TEST(Matchmaking, OrderIndependentAndLabelled) {
  Key32 agent{}, app{};
  agent.fill(0x01);
  app.fill(0xfe);
  EXPECT_EQ(matchmaking_id(agent, app), matchmaking_id(app, agent));
  // SHA-256 over the smaller key, the larger key, then the label.
  std::vector<std::uint8_t> joined(agent.begin(), agent.end());
  joined.insert(joined.end(), app.begin(), app.end());
  const std::string label = "tarvo-matchmaking-v1";
  joined.insert(joined.end(), label.begin(), label.end());
  EXPECT_EQ(routing_key_hex(app, agent), common::to_hex(sha256(joined)).substr(0, 32));
  // A shorter string with an equal prefix comes first.
  EXPECT_EQ(matchmaking_id(text("ab"), text("a")), matchmaking_id(text("a"), text("ab")));
}

struct PairingStoreTest : ::testing::Test {
  fs::path folder;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);

  void SetUp() override {
    folder = fs::temp_directory_path() / ("pairing-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    logger("core::pairing_store")->sinks().push_back(sink);
    sink->set_pattern("%l %v");
  }
  void TearDown() override {
    auto& sinks = logger("core::pairing_store")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    fs::remove_all(folder);
  }
  std::vector<std::string> lines() {
    auto out = sink->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
  static Key32 key(std::uint8_t v) {
    Key32 k{};
    k.fill(v);
    return k;
  }
  void write_raw(std::size_t n) {
    fs::create_directories(folder);
    std::ofstream(folder / "paired_app_pubkey", std::ios::binary) << std::string(n, 'k');
  }
};

TEST_F(PairingStoreTest, PinsOnceThenRecognisesTheSameKey) {
  const PairingStore store(folder / "nested");
  EXPECT_FALSE(store.load());
  EXPECT_EQ(store.store_if_empty(key(1)), PinOutcome::Stored);
  EXPECT_EQ(store.load(), key(1));

  struct stat st{};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  const auto logged = lines().size();
  EXPECT_EQ(store.store_if_empty(key(1)), PinOutcome::AlreadyPinned);
  EXPECT_EQ(lines().size(), logged);  // no write, no log line
  // No temporary files are left beside the pin.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.path().parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(PairingStoreTest, RefusesADifferentKeyAndReplaceOverwrites) {
  const PairingStore store(folder);
  ASSERT_EQ(store.store_if_empty(key(1)), PinOutcome::Stored);
  EXPECT_EQ(store.store_if_empty(key(2)), PinOutcome::Refused);
  EXPECT_EQ(store.load(), key(1));
  EXPECT_EQ(lines().back(),
            "warning Refusing to overwrite trusted app pubkey (TOFU). Use the tray 'reset pairing' item to re-pair "
            "with a new device.");
  EXPECT_TRUE(store.replace(key(2)));
  EXPECT_EQ(store.load(), key(2));
  EXPECT_NE(lines().back().find("Trusted app pubkey REPLACED at \"" + store.path().string() + "\""),
            std::string::npos);
}

TEST_F(PairingStoreTest, WrongLengthFileCountsAsUnpaired) {
  for (std::size_t n : {31u, 33u, 0u}) {
    write_raw(n);
    const PairingStore store(folder);
    EXPECT_FALSE(store.load()) << n;
    EXPECT_EQ(lines().back(), "warning Paired app pubkey at \"" + store.path().string() + "\" is " +
                                  std::to_string(n) + " bytes (expected 32); treating as unpaired");
    EXPECT_EQ(store.store_if_empty(key(3)), PinOutcome::Stored) << n;
    EXPECT_EQ(store.load(), key(3));
    fs::remove(store.path());
  }
}

TEST_F(PairingStoreTest, AFailedWriteIsReportedAsSuch) {
  // The pin's folder cannot be created because a file stands in its place.
  fs::create_directories(folder);
  std::ofstream(folder / "blocker") << "x";
  const PairingStore store(folder / "blocker");
  EXPECT_EQ(store.store_if_empty(key(1)), PinOutcome::WriteFailed);
  EXPECT_FALSE(store.replace(key(1)));
  EXPECT_NE(lines().back().find("Failed to replace paired app pubkey: "), std::string::npos);
}

TEST_F(PairingStoreTest, WhatIsNoPinFileIsAnErrorAndLeftAsItIs) {
  const fs::path pin = folder / "paired_app_pubkey";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(pin.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [&] { fs::create_directory(pin); }, "not a regular file"},
      {"a link to a device that never ends", [&] { fs::create_symlink("/dev/zero", pin); }, "not a regular file"},
      {"a file far larger than a pin",
       [&] { std::ofstream(pin, std::ios::binary) << std::string(200'000, 'k'); },
       "the file is larger than any pin (200000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder);
    c.make();
    const auto before = fs::symlink_status(pin).type();
    const PairingStore store(folder);
    const auto read = store.read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "reading \"" + pin.string() + "\": " + c.why);
    EXPECT_FALSE(store.load());
    EXPECT_EQ(lines().back(), "warning Paired app pubkey cannot be read (" + read.error().to_string() +
                                  "); treating as unpaired");
    EXPECT_EQ(store.store_if_empty(key(1)), PinOutcome::WriteFailed);
    EXPECT_EQ(fs::symlink_status(pin).type(), before);
    fs::remove_all(folder);
  }
}

TEST_F(PairingStoreTest, TheFileIsReadAgainOnlyWhenItChanged) {
  write_raw(33);
  const PairingStore store(folder);
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.load());
  const auto logged = lines();
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("is 33 bytes") != std::string::npos; }),
            1);
  // Changes from outside: a new pin, then none, then another one.
  const auto pin = store.path();
  ASSERT_TRUE(write_file_atomic(pin, key(7)));
  EXPECT_EQ(store.load(), key(7));
  fs::remove(pin);
  EXPECT_FALSE(store.load());
  ASSERT_TRUE(write_file_atomic(pin, key(8)));
  EXPECT_EQ(store.load(), key(8));
  EXPECT_EQ(store.store_if_empty(key(9)), PinOutcome::Refused);
  EXPECT_TRUE(store.replace(key(9)));
  EXPECT_EQ(store.load(), key(9));
}

TEST_F(PairingStoreTest, AReadThatFailsForAWhileIsTriedAgainOnceItCanSucceed) {
  const PairingStore store(folder);
  ASSERT_EQ(store.store_if_empty(key(1)), PinOutcome::Stored);
  ASSERT_EQ(store.load(), key(1));
  // Out of descriptors, then not, three times over; the file never changes in between.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const PairingStore fresh(folder);  // nothing read yet
    for (const PairingStore* s : {&store, &fresh}) {
      testing::DescriptorsExhausted exhausted;
      ASSERT_TRUE(exhausted.exhausted());
      // A store that read the key before reads nothing now: the file did not change.
      const auto read = s->read();
      if (s == &fresh) {
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().to_string().find("Too many open files"), std::string::npos) << read.error().to_string();
        EXPECT_FALSE(s->read()) << "still out of descriptors";
      } else {
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, key(1));
      }
      exhausted.release();
      const auto again = s->read();
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(*again, key(1));
      EXPECT_EQ(s->store_if_empty(key(1)), PinOutcome::AlreadyPinned);
    }
  }
}

}  // namespace
}  // namespace korvel::core
