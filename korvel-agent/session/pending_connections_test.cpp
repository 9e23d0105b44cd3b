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
  // "<address>#<n>", "<network>/<address>#<n>" for an address of a network, "*<address>#<n>" for an address
  // the paired app authenticated from lately
  std::string name;
  Stage reached = Stage::Accepted;
};

// "a" is a host by itself; "n/x" is address x of network n; "*p" the paired app's address p.
PeerSource source_named(const std::string& name) {
  const std::string address = name.substr(0, name.find('#'));
  if (address.starts_with('*')) return PeerSource::paired_app_at(address.substr(1));
  const auto slash = address.find('/');
  if (slash == std::string::npos) return PeerSource::single(address);
  return PeerSource{address.substr(0, slash), address};
}

// Connections arrive in order under a limit (three unless given); the names closed to make room, in order.
std::vector<std::string> closed_for(const std::vector<Arrival>& arrivals, std::size_t limit = 3) {
  auto clock = std::make_shared<ManualClock>();
  PendingConnections pending(clock, limit);
  std::vector<std::string> closed;
  std::vector<PendingConnections::Ticket> tickets;
  for (const auto& a : arrivals) {
    tickets.push_back(pending.admit(source_named(a.name), [&closed, name = a.name] { closed.push_back(name); }));
    tickets.back().advance(a.reached);
  }
  EXPECT_LE(pending.size(), limit);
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

TEST(PendingConnections, TheBusiestNetworkMakesRoomFromItsBusiestAddress) {
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> closed;
    std::size_t limit = 3;
  } cases[] = {
      {"a neighbour's churn never closes the phone beside it",
       {{"n/phone#1"}, {"n/x#1"}, {"n/x#2"}, {"n/x#3"}, {"n/x#4"}, {"n/x#5"}},
       {"n/x#1", "n/x#2", "n/x#3"}},
      {"the phone's upgraded connection outlasts a silent one of a neighbour as busy",
       {{"n/phone#1", Stage::Upgraded}, {"n/x#1"}, {"m/y#1"}, {"n/z#1"}},
       {"n/x#1"}},
      {"many addresses of one network pay as one host",
       {{"b#1"}, {"n/1#1"}, {"n/2#1"}, {"n/3#1"}, {"n/4#1"}, {"n/5#1"}},
       {"n/1#1", "n/2#1", "n/3#1"}},
      {"the busiest network first, even against a busier address elsewhere",
       {{"a#1"}, {"a#2"}, {"n/1#1"}, {"n/2#1"}, {"n/3#1"}, {"n/4#1"}},
       {"n/1#1"},
       5},
      {"within the network its busiest address, then of equally busy ones the oldest connection",
       {{"n/1#1"}, {"n/2#1"}, {"n/2#2"}, {"n/1#2"}, {"n/2#3"}, {"n/3#1"}},
       {"n/2#1", "n/1#1"},
       4},
  };
  for (const auto& c : cases) EXPECT_EQ(closed_for(c.arrivals, c.limit), c.closed) << c.name;
}

TEST(PendingConnections, ThePairedAppAtItsLastAddressGivesUpItsSlotLastAmongEquals) {
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> closed;
    std::size_t limit = 3;
  } cases[] = {
      {"a neighbour with a slot from each of many addresses of the phone's /64",
       {{"*phone#1"}, {"n/1#1"}, {"n/2#1"}, {"n/3#1"}, {"n/4#1"}, {"n/5#1"}, {"n/6#1"}},
       {"n/1#1", "n/2#1", "n/3#1", "n/4#1"}},
      {"many hosts of one slot each, the phone's the oldest",
       {{"*phone#1"}, {"a#1"}, {"b#1"}, {"c#1"}, {"d#1"}, {"e#1"}},
       {"a#1", "b#1", "c#1"}},
      {"the phone not yet upgraded against upgraded neighbours",
       {{"*phone#1"}, {"a#1", Stage::Upgraded}, {"b#1", Stage::Handshaken}, {"c#1", Stage::Upgraded}},
       {"a#1"}},
      {"the phone's address holding more than any other pays like any source",
       {{"*phone#1"}, {"*phone#2"}, {"a#1"}, {"b#1"}},
       {"*phone#1"}},
      {"the busiest network still pays first, the phone beside it",
       {{"*phone#1"}, {"n/1#1"}, {"n/1#2"}, {"a#1"}},
       {"n/1#1"}},
      {"two addresses of the paired app: of those, the oldest that came least far",
       {{"*p#1", Stage::Upgraded}, {"*q#1"}, {"*r#1"}, {"*s#1"}},
       {"*q#1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(closed_for(c.arrivals, c.limit), c.closed) << c.name;
}

TEST(PendingConnections, AuthenticatedOrEndedConnectionsNoLongerCountAndClosingIsLoggedOncePerBurst) {
  testing::LogCapture log("core::server");
  auto clock = std::make_shared<ManualClock>();
  PendingConnections pending(clock, 2);
  int closed = 0;
  auto first = pending.admit(PeerSource::single("a"), [&] { ++closed; });
  {
    auto ended = pending.admit(PeerSource::single("a"), [&] { ++closed; });
  }
  first.release();
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_FALSE(first.evicted());

  std::vector<PendingConnections::Ticket> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(pending.admit(PeerSource::single("a"), [&] { ++closed; }));
  EXPECT_EQ(closed, 4);
  EXPECT_TRUE(burst[0].evicted());
  EXPECT_FALSE(burst[5].evicted());
  EXPECT_EQ(log.count("Too many connections waiting to authenticate (limit 2)"), 1u);
  clock->advance(9s);
  burst.push_back(pending.admit(PeerSource::single("a"), [&] { ++closed; }));
  EXPECT_EQ(log.count("Too many connections waiting to authenticate"), 1u) << "the same burst";
  clock->advance(PendingConnections::kBurstGap);
  burst.push_back(pending.admit(PeerSource::single("a"), [&] { ++closed; }));
  EXPECT_EQ(log.count("Too many connections waiting to authenticate"), 2u) << "a new burst";
  // A ticket closed to make room leaves nothing behind when it goes.
  burst.clear();
  EXPECT_EQ(pending.size(), 0u);
}

}  // namespace
}  // namespace korvel::core
