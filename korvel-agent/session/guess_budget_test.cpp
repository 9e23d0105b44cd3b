#include "korvel-agent/session/guess_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <optional>
#include <vector>

namespace korvel::core {
namespace {

using namespace std::chrono_literals;

TEST(GuessBudget, AFewAtOnceThenOneEachIntervalInTheOrderTheyCame) {
  // At each step the attempts named join the line, then every attempt in it asks for its turn (in the order
  // given); what was served, and when the others are told to ask again.
  struct Step {
    Duration at;
    int joining;             // new attempts (numbered on from the last)
    std::vector<int> asking; // attempts that ask, in this order
    std::vector<int> served; // of those, the ones served
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the burst at once, then one a quarter second",
       {{0ms, 6, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4}},
        {249ms, 0, {5, 6}, {}},
        {250ms, 0, {5, 6}, {5}},
        {500ms, 0, {6}, {6}}}},
      {"first come, first served, whoever asks first",
       {{0ms, 4, {1, 2, 3, 4}, {1, 2, 3, 4}}, {0ms, 3, {7, 6, 5}, {}}, {250ms, 0, {7, 6, 5}, {5}},
        {500ms, 0, {7, 6}, {6}}, {750ms, 0, {7}, {7}}}},
      {"a quiet second fills the budget again, no further than the burst",
       {{0ms, 4, {1, 2, 3, 4}, {1, 2, 3, 4}}, {10s, 6, {5, 6, 7, 8, 9, 10}, {5, 6, 7, 8}}}},
      {"an attempt that leaves makes room for the next",
       {{0ms, 4, {1, 2, 3, 4}, {1, 2, 3, 4}}, {0ms, 2, {}, {}}, {0ms, -5, {}, {}}, {250ms, 0, {6}, {6}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const TimePoint start = clock.now();
    GuessBudget budget;
    std::deque<std::optional<GuessBudget::Place>> places;
    for (const auto& step : c.steps) {
      clock.advance_to(start + step.at);
      if (step.joining < 0) {
        places[static_cast<std::size_t>(-step.joining - 1)].reset();  // attempt n leaves
      }
      for (int i = 0; i < step.joining; ++i) places.emplace_back(budget.join());
      std::vector<int> served;
      for (const int n : step.asking) {
        auto& place = places[static_cast<std::size_t>(n - 1)];
        const auto again = budget.claim(*place, clock.now());
        if (!again) {
          served.push_back(n);
        } else {
          EXPECT_GT(*again, clock.now()) << n << " is told to ask again later, not now";
        }
      }
      EXPECT_EQ(served, step.served) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count()
                                     << " ms";
    }
  }
}

// Attempts arrive every `gap` and each asks again when told to: how many were served within `span`.
std::size_t served_within(Duration gap, Duration span, std::size_t* waiting_at_end = nullptr) {
  ManualClock clock;
  const TimePoint start = clock.now();
  GuessBudget budget;
  struct Waiting {
    GuessBudget::Place place;
    TimePoint next;
  };
  std::deque<Waiting> line;
  TimePoint next_arrival = start;
  std::size_t served = 0;
  for (;;) {
    TimePoint now = next_arrival;
    for (const auto& w : line) now = std::min(now, w.next);
    if (now >= start + span) break;
    clock.advance_to(now);
    if (now == next_arrival) {
      line.push_back({budget.join(), now});
      next_arrival += gap;
    }
    for (auto it = line.begin(); it != line.end();) {
      if (it->next > now) {
        ++it;
        continue;
      }
      if (const auto again = budget.claim(it->place, now)) {
        it->next = *again;
        ++it;
      } else {
        ++served;
        it = line.erase(it);
      }
    }
  }
  if (waiting_at_end) *waiting_at_end = budget.waiting();
  EXPECT_EQ(budget.served(), served);
  return served;
}

TEST(GuessBudget, AFloodIsServedAtTheBudgetsRateWhateverItsSize) {
  const Duration span = 20s;
  const std::size_t allowed = GuessBudget::allowance(span);
  std::cout << "20 s of attempts: " << allowed << " allowed;";
  for (const Duration gap : {Duration(5ms), Duration(50ms), Duration(200ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count());
    std::size_t waiting = 0;
    const std::size_t served = served_within(gap, span, &waiting);
    std::cout << " one each " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms: "
              << served << " served";
    EXPECT_LE(served, allowed);
    // The budget is used, not lost to attempts asking at the wrong moment.
    EXPECT_GE(served + 1, allowed);
    EXPECT_GT(waiting, 0u);
  }
  std::cout << "\n";
  // Fewer attempts than the budget are all served as they come.
  EXPECT_EQ(served_within(1s, span), 20u);
}

TEST(GuessBudget, ARightTokenGivesItsTurnBack) {
  ManualClock clock;
  GuessBudget budget;
  for (int i = 0; i < 3; ++i) {
    auto place = budget.join();
    ASSERT_FALSE(budget.claim(place, clock.now()));
  }
  // The fourth had the token: the burst is whole again for the next four, not three.
  auto fourth = budget.join();
  ASSERT_FALSE(budget.claim(fourth, clock.now()));
  budget.refund();
  EXPECT_EQ(budget.served(), 3u);
  std::vector<GuessBudget::Place> next(2);
  for (auto& place : next) place = budget.join();
  EXPECT_FALSE(budget.claim(next[0], clock.now()));
  EXPECT_TRUE(budget.claim(next[1], clock.now()));
}

}  // namespace
}  // namespace korvel::core
