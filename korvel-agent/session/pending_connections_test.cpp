#include "korvel-agent/session/pending_connections.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/log_capture.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using Stage = PendingConnections::Stage;

struct Arrival {
  std::string name;  // "<source>#<n>"
  Stage reached = Stage::Accepted;
};

// Connections arrive in order under a limit of three; the names closed to make room, in order.
std::vector<std::string> closed_for(const std::vector<Arrival>& arrivals) {
  auto clock = std::make_shared<ManualClock>();
  PendingConnections pending(clock, 3);
  std::vector<std::string> closed;
  std::vector<PendingConnections::Ticket> tickets;
  for (const auto& a : arrivals) {
    const std::string source = a.name.substr(0, a.name.find('#'));
    tickets.push_back(pending.admit(source, [&closed, name = a.name] { closed.push_back(name); }));
    tickets.back().advance(a.reached);
  }
  EXPECT_LE(pending.size(), 3u);
  return closed;
}

TEST(PendingConnections, TheBusiestAddressMakesRoomWithTheConnectionThatCameLeastFar) {
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> closed;
  } cases[] = {
      {"under the limit", {{"a#1"}, {"b#1"}, {"a#2"}}, {}},
      {"oldest first from one address", {{"a#1"}, {"a#2"}, {"a#3"}, {"a#4"}, {"a#5"}}, {"a#1", "a#2"}},
      {"the busiest address pays", {{"b#1"}, {"a#1"}, {"a#2"}, {"a#3"}, {"a#4"}}, {"a#1", "a#2"}},
      {"a newcomer counts with its address", {{"b#1"}, {"c#1"}, {"a#1"}, {"a#2"}}, {"a#1"}},
      {"upgraded ones outlast silent ones",
       {{"a#1", Stage::Upgraded}, {"a#2"}, {"a#3", Stage::Handshaken}, {"a#4"}, {"a#5"}},
       {"a#2", "a#4"}},
      {"past the handshake outlasts upgraded",
       {{"b#1", Stage::Handshaken}, {"a#1", Stage::Upgraded}, {"a#2", Stage::Upgraded}, {"a#3", Stage::Upgraded}},
       {"a#1"}},
      {"a silent newcomer of its own address outlasts the busiest address's upgraded ones",
       {{"a#1", Stage::Upgraded}, {"a#2", Stage::Upgraded}, {"b#1"}, {"a#3", Stage::Upgraded}, {"a#4"}},
       {"a#1", "a#2"}},
      {"one each: the one that came least far, then the oldest",
       {{"a#1", Stage::Upgraded}, {"b#1"}, {"c#1"}, {"d#1"}, {"e#1"}},
       {"b#1", "c#1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(closed_for(c.arrivals), c.closed) << c.name;
}

TEST(PendingConnections, AuthenticatedOrEndedConnectionsNoLongerCountAndClosingIsLoggedOncePerBurst) {
  testing::LogCapture log("core::server");
  auto clock = std::make_shared<ManualClock>();
  PendingConnections pending(clock, 2);
  int closed = 0;
  auto first = pending.admit("a", [&] { ++closed; });
  {
    auto ended = pending.admit("a", [&] { ++closed; });
  }
  first.release();
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_FALSE(first.evicted());

  std::vector<PendingConnections::Ticket> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(pending.admit("a", [&] { ++closed; }));
  EXPECT_EQ(closed, 4);
  EXPECT_TRUE(burst[0].evicted());
  EXPECT_FALSE(burst[5].evicted());
  EXPECT_EQ(log.count("Too many connections waiting to authenticate (limit 2)"), 1u);
  clock->advance(9s);
  burst.push_back(pending.admit("a", [&] { ++closed; }));
  EXPECT_EQ(log.count("Too many connections waiting to authenticate"), 1u) << "the same burst";
  clock->advance(PendingConnections::kBurstGap);
  burst.push_back(pending.admit("a", [&] { ++closed; }));
  EXPECT_EQ(log.count("Too many connections waiting to authenticate"), 2u) << "a new burst";
  // A ticket closed to make room leaves nothing behind when it goes.
  burst.clear();
  EXPECT_EQ(pending.size(), 0u);
}

}  // namespace
}  // namespace korvel::core
