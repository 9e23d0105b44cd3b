#include "korvel-agent/session/paired_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::core {
namespace {

using namespace std::chrono_literals;

TEST(PairedAddresses, AnAddressCountsForADayAfterTheAppsLastAuthenticationThere) {
  // The app authenticates at the given times from the given addresses; then each address is looked up after
  // `later` (counted from the start).
  struct Step {
    Duration at;
    std::string address;
  };
  const struct {
    const char* name;
    std::vector<Step> recorded;
    std::string asked;
    Duration later;
    bool known;
  } cases[] = {
      {"never there", {{0s, "fd00:64::ca"}}, "fd00:64::cb", 1s, false},
      {"just now", {{0s, "fd00:64::ca"}}, "fd00:64::ca", 0s, true},
      {"a moment before the day is over", {{0s, "fd00:64::ca"}}, "fd00:64::ca", 24h - 1ms, true},
      {"a day later", {{0s, "fd00:64::ca"}}, "fd00:64::ca", 24h, false},
      {"again at noon: a day from then", {{0s, "192.0.2.7"}, {12h, "192.0.2.7"}}, "192.0.2.7", 36h - 1ms, true},
      {"again at noon, a day from then", {{0s, "192.0.2.7"}, {12h, "192.0.2.7"}}, "192.0.2.7", 36h, false},
      {"the address of the network is not the network's other addresses",
       {{0s, "fd00:64::ca"}},
       "fd00:64::/64",
       1s,
       false},
      {"a second phone's address beside the first", {{0s, "fd00:64::ca"}, {1h, "fd00:65::1"}}, "fd00:64::ca", 2h,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const TimePoint start = clock.now();
    PairedAddresses table;
    for (const auto& step : c.recorded) {
      clock.advance_to(start + step.at);
      table.record(step.address, clock.now());
    }
    clock.advance_to(start + c.later);
    EXPECT_EQ(table.contains(c.asked, clock.now()), c.known);
  }
}

TEST(PairedAddresses, AFullTableLetsGoOfTheAddressRecordedLongestAgo) {
  ManualClock clock;
  PairedAddresses table;
  const auto address = [](std::size_t i) { return "192.0.2." + std::to_string(i); };
  for (std::size_t i = 0; i < PairedAddresses::kCapacity; ++i) {
    table.record(address(i), clock.now());
    clock.advance(1min);
  }
  // The first comes back and is the newest again; the next one in is recorded in place of the second.
  table.record(address(0), clock.now());
  clock.advance(1min);
  table.record("fd00:64::ca", clock.now());
  EXPECT_EQ(table.size(), PairedAddresses::kCapacity);
  EXPECT_TRUE(table.contains(address(0), clock.now()));
  EXPECT_FALSE(table.contains(address(1), clock.now()));
  for (std::size_t i = 2; i < PairedAddresses::kCapacity; ++i) EXPECT_TRUE(table.contains(address(i), clock.now())) << i;
  EXPECT_TRUE(table.contains("fd00:64::ca", clock.now()));
  // However many addresses come and go, the table stays this small.
  for (int i = 0; i < 1000; ++i) table.record("fd00:66::" + std::to_string(i), clock.now());
  EXPECT_EQ(table.size(), PairedAddresses::kCapacity);
}

}  // namespace
}  // namespace korvel::core
