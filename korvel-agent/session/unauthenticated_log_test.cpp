#include "korvel-agent/session/unauthenticated_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "testing/log_capture.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using End = UnauthenticatedLog::End;

// One connection's story: lines that say nothing of its end, then the one that does (none: it ends without
// one, as a connection closed to make room), or it authenticates and goes on.
struct Story {
  std::string network;
  int lines = 1;
  std::optional<End> end = End::WrongToken;
  bool authenticates = false;
};

struct Flood {
  std::vector<Story> stories;
  std::size_t written = 0;  // lines the connections were let write
};

Flood run(UnauthenticatedLog& log, std::vector<Story> stories) {
  Flood flood{std::move(stories)};
  for (const auto& story : flood.stories) {
    auto c = log.connection(story.network);
    for (int i = 0; i < story.lines; ++i) flood.written += c.line();
    if (story.authenticates) {
      c.authenticated();
      for (int i = 0; i < 20; ++i) flood.written += c.line();
    } else if (story.end) {
      flood.written += c.line(*story.end);
    } else {
      c.ends(End::MadeRoom);
    }
  }
  return flood;
}

std::vector<Story> many(int n, int networks, std::optional<End> end, int lines = 1) {
  std::vector<Story> out;
  for (int i = 0; i < n; ++i) out.push_back({"192.0.2." + std::to_string(i % networks), lines, end});
  return out;
}

std::string text_of(const testing::LogCapture& log) {
  std::string out;
  for (const auto& line : log.lines()) out += line.text + "\n";
  return out;
}

TEST(UnauthenticatedLog, AFloodIsWrittenLineByLineForItsFirstConnectionsThenSummedUpOnceAMinute) {
  const std::string prefix = "Not logged one by one in the last 60s, connections that ended before authenticating: ";
  const struct {
    const char* name;
    std::vector<std::vector<Story>> minutes;  // connections in each minute, one minute after the other
    std::vector<std::size_t> written;         // lines written in each minute
    std::vector<std::string> summaries;       // the summary at each minute's end ("" for none)
  } cases[] = {
      {"a few wrong tokens: every line, no summary", {many(4, 4, End::WrongToken)}, {8}, {""}},
      {"a flood of wrong tokens from three networks",
       {many(300, 3, End::WrongToken)},
       {2 * UnauthenticatedLog::kDetailed},
       {"290 wrong token, 0 handshake failed, 0 timed out, 0 closed to make room, 0 other (networks: 3)"}},
      {"every way of ending is counted as such",
       {[] {
         auto v = many(10, 1, End::WrongToken);
         for (const End end : {End::WrongToken, End::HandshakeFailed, End::HandshakeFailed, End::TimedOut,
                               End::Other}) {
           v.push_back({"198.51.100.1", 1, end});
         }
         v.push_back({"198.51.100.2", 1, std::nullopt});
         return v;
       }()},
       {20},
       {"1 wrong token, 2 handshake failed, 1 timed out, 1 closed to make room, 1 other (networks: 2)"}},
      {"a connection closed to make room before it wrote a line is left to the burst's own line",
       {many(5, 5, std::nullopt, 0)},
       {0},
       {""}},
      {"one connection that writes too much is cut short and counted",
       {{{"203.0.113.9", 50, End::Other}}},
       {UnauthenticatedLog::kLinesEach},
       {"0 wrong token, 0 handshake failed, 0 timed out, 0 closed to make room, 1 other (networks: 1)"}},
      {"an app that authenticates in the middle of a flood writes every line of its session",
       {[] {
         auto v = many(20, 20, End::HandshakeFailed);
         v.push_back({"fd00:64::ca", 1, std::nullopt, true});
         return v;
       }()},
       {2 * UnauthenticatedLog::kDetailed + 20},
       {"0 wrong token, 10 handshake failed, 0 timed out, 0 closed to make room, 0 other (networks: 10)"}},
      {"the minute after a flood starts afresh",
       {many(40, 40, End::WrongToken), many(3, 3, End::TimedOut)},
       {2 * UnauthenticatedLog::kDetailed, 6},
       {"30 wrong token, 0 handshake failed, 0 timed out, 0 closed to make room, 0 other (networks: 30)",
        ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("core::server");
    boost::asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    UnauthenticatedLog lines(clock, io.get_executor());
    for (std::size_t m = 0; m < c.minutes.size(); ++m) {
      SCOPED_TRACE(m);
      log.clear();
      const auto flood = run(lines, c.minutes[m]);
      EXPECT_EQ(flood.written, c.written[m]);
      clock->advance(UnauthenticatedLog::kWindow - 1ms);
      EXPECT_EQ(log.count(prefix), 0u) << "summed up before the minute is over";
      clock->advance(1ms);
      if (c.summaries[m].empty()) {
        EXPECT_EQ(log.count(prefix), 0u);
      } else {
        EXPECT_EQ(log.count(prefix), 1u);
        EXPECT_TRUE(log.contains(spdlog::level::warn, prefix + c.summaries[m])) << text_of(log);
      }
      clock->advance(1s);  // the next minute starts with its first connection
    }
  }
}

}  // namespace
}  // namespace korvel::core

namespace korvel::core {
namespace {

TEST(UnauthenticatedLog, WhatWasCountedWhenTheServerGoesIsSummedUpThen) {
  testing::LogCapture log("core::server");
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  {
    UnauthenticatedLog lines(clock, io.get_executor());
    (void)run(lines, many(12, 2, End::TimedOut));
    clock->advance(11s);
  }
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Not logged one by one in the last 11s, connections that ended before authenticating: 0 "
                           "wrong token, 0 handshake failed, 2 timed out, 0 closed to make room, 0 other (networks: 2)"))
      << text_of(log);
  // Nothing is left to fire once it has gone.
  EXPECT_EQ(clock->pending_timers(), 0u);
  clock->advance(UnauthenticatedLog::kWindow);
  EXPECT_EQ(log.count("Not logged one by one"), 1u);
}

}  // namespace
}  // namespace korvel::core
