#include "tarvo_video_next/foundation/qt_timers.hpp"

#include <gtest/gtest.h>

#include "testing/video/event_loop.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(QtTimerSource, SingleShotPeriodicAndCancelOnTheEventLoop) {
  QtTimerSource timers;
  SystemClock clock;
  int shots = 0, ticks = 0, cancelled = 0;
  const auto started = clock.monotonic();
  timers.singleShot(20ms, [&] { ++shots; });
  const auto gone = timers.singleShot(10ms, [&] { ++cancelled; });
  timers.cancel(gone);
  TimerId tick = 0;
  tick = timers.periodic(5ms, [&] {
    if (++ticks == 3) timers.cancel(tick);  // a timer may stop itself
  });
  ASSERT_TRUE(testing::spinUntil([&] { return shots == 1 && ticks == 3; }, 5s));
  EXPECT_GE(clock.monotonic() - started, 20ms);
  testing::spinFor(30ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(shots, 1);
  EXPECT_EQ(cancelled, 0);
}

Task<int> sleepThenAnswer(TimerSource& timers) {
  co_await sleepFor(timers, 10ms);
  co_return 3;
}

TEST(QtTimerSource, DrivesACoroutineSleep) {
  QtTimerSource timers;
  EXPECT_EQ(testing::await(sleepThenAnswer(timers)), 3);
}

}  // namespace
}  // namespace tarvo
