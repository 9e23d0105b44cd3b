#include "korvel-agent/base/logging.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel-agent/base/ring_log.hpp"

namespace korvel::core {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, PrefixesCoverTheirChildrenAndTheLongestWins) {
  struct Case {
    const char* spec;
    const char* target;
    level_enum expected;
  };
  const Case cases[] = {
      {"", "core::server", level_enum::info},
      {"debug", "core::server", level_enum::debug},
      {"core=debug,tarvo_flow=trace", "core::server", level_enum::debug},
      {"core=debug,tarvo_flow=trace", "core", level_enum::debug},
      {"core=debug,tarvo_flow=trace", "tarvo_flow", level_enum::trace},
      {"core=debug,tarvo_flow=trace", "korvel_agent", level_enum::info},
      {"core=debug", "corex::server", level_enum::info},  // a prefix of the name, not of the path
      {"warn,core=trace,core::server=error", "core::server::session", level_enum::err},
      {"core::server=error,core=trace", "core::server", level_enum::err},
      {"core=trace,core::server=error", "core::tunnel", level_enum::trace},
      {"ERROR", "core", level_enum::err},
      {"off", "core", level_enum::off},
      {" core = Warning , debug ", "core::x", level_enum::warn},
      {"core=loud,=debug,verbose", "core", level_enum::info},  // unusable directives are skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.spec).level_for(c.target), c.expected) << c.spec << " / " << c.target;
  }
  std::vector<std::string> rejected;
  (void)LogFilter::parse("core=loud, =debug ,info,verbose", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"core=loud", "=debug", "verbose"}));
}

TEST(Logging, RecordsReachTheRingAsWholeLinesWithTargetAndLevel) {
  set_log_filter(LogFilter::parse("core::logging_test=debug"));
  logger("core::logging_test")->debug("token check for {} took {} ms", "session", 3);
  logger("core::logging_test::child")->trace("hidden");
  logger("core::logging_test")->warn("relay {} unreachable: {}", "r1", Error("connect failed").context("tls"));
  const std::string text = ring_log::snapshot();
  const std::string tail = " DEBUG core::logging_test: token check for session took 3 ms\n";
  const auto at = text.find(tail);
  ASSERT_NE(at, std::string::npos) << text;
  // The line starts with a UTC time stamp: 2024-05-01T09:30:00.123456Z
  const auto line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  const std::string stamp = text.substr(line_start, at - line_start);
  ASSERT_EQ(stamp.size(), 27u) << stamp;
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp[26], 'Z');
  EXPECT_NE(text.find("  WARN core::logging_test: relay r1 unreachable: tls: connect failed\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(Logging, ChangingTheFilterReachesExistingLoggers) {
  auto log = logger("core::filter_test::a");
  set_log_filter(LogFilter::parse("core::filter_test=error"));
  EXPECT_EQ(log->level(), level_enum::err);
  set_log_filter(LogFilter::parse("info"));
  EXPECT_EQ(log->level(), level_enum::info);
  EXPECT_EQ(logger("core::filter_test::a"), log);  // one logger per target
}

TEST(Logging, TheEnvironmentSetsTheFilter) {
  // A fresh process reads KORVEL_LOG when its first logger is made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KORVEL_LOG", "core=debug,tarvo_flow=trace,bogus", 1);
        const bool ok = logger("core::server")->level() == level_enum::debug &&
                        logger("tarvo_flow")->level() == level_enum::trace &&
                        logger("korvel_agent")->level() == level_enum::info;
        init_logging();
        const bool reported = ring_log::snapshot().find("Ignoring KORVEL_LOG directive \"bogus\"") != std::string::npos;
        std::_Exit(ok && reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Logging, ConcurrentRecordsNeverInterleave) {
  set_log_filter(LogFilter::parse("info"));
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto log = logger("core::concurrency_test");
      for (int i = 0; i < kRecords; ++i) log->info("thread {} record {} {}", t, i, std::string(50, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(ring_log::snapshot());
  const std::string marker = "  INFO core::concurrency_test: thread ";
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    // "<stamp>  INFO core::concurrency_test: thread T record N aaaa...a" (50 letters of thread T)
    ASSERT_EQ(at, 27u) << line;
    std::istringstream rest(line.substr(at + marker.size()));
    int t = -1;
    int n = -1;
    std::string word;
    std::string letters;
    rest >> t >> word >> n >> letters;
    ASSERT_TRUE(rest.eof() || rest.peek() == EOF) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(word, "record");
    EXPECT_EQ(letters, std::string(50, static_cast<char>('a' + t))) << line;
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kRecords);
}

}  // namespace
}  // namespace korvel::core
