// Tasks owned by an object: they run on their own, and go with the set.

#include "tarvo_video_next/foundation/task_set.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

Task<int> answerAfter(TimerSource& timers, Duration d, int value, int& finished) {
  co_await sleepFor(timers, d);
  ++finished;
  co_return value;
}

Task<int> awaitCompletion(Completion<int> c) { co_return co_await c; }

TEST(TaskSet, RunsTasksAndGivesTheirResults) {
  VirtualTime time;
  TaskSet set;
  int finished = 0;
  auto result = awaitCompletion(set.run(answerAfter(time, 1s, 7, finished)));
  result.start();
  set.start([](int& n) -> Task<void> {
    ++n;
    co_return;
  }(finished));
  EXPECT_EQ(finished, 1);  // started at once and already done
  EXPECT_EQ(set.running(), 1u);
  time.advance(1s);
  ASSERT_TRUE(result.done());
  EXPECT_EQ(result.result(), 7);
  EXPECT_EQ(set.running(), 0u);
}

TEST(TaskSet, DestroysWhatStillRunsAndTellsTheWaiters) {
  VirtualTime time;
  int finished = 0;
  auto set = std::make_unique<TaskSet>();
  auto result = awaitCompletion(set->run(answerAfter(time, 1s, 7, finished)));
  result.start();
  set->start([](TimerSource& t, int& n) -> Task<void> {
    co_await sleepFor(t, 5s);
    ++n;
  }(time, finished));
  EXPECT_EQ(time.activeTimers(), 2u);
  set.reset();
  EXPECT_EQ(time.activeTimers(), 0u);  // the frames went, and their timers with them
  ASSERT_TRUE(result.done());
  EXPECT_THROW(result.result(), StateError);
  time.advance(10s);
  EXPECT_EQ(finished, 0);
}

// A task that ended, well or by an exception, lets go of what its arguments hold at once, not when the next
// task starts: a closed session's objects do not outlive its last task.
TEST(TaskSet, AnEndedTaskLetsGoOfItsArguments) {
  VirtualTime time;
  TaskSet set;
  auto kept = std::make_shared<int>(0);
  auto thrown = std::make_shared<int>(0);
  set.start([](TimerSource& t, std::shared_ptr<int> held) -> Task<void> {
    co_await sleepFor(t, 1s);
    ++*held;
  }(time, kept));
  set.start([](TimerSource& t, std::shared_ptr<int> held) -> Task<void> {
    co_await sleepFor(t, 2s);
    ++*held;
    throw StateError("gone");
  }(time, thrown));
  EXPECT_EQ(kept.use_count(), 2);
  EXPECT_EQ(thrown.use_count(), 2);
  time.advance(1s);
  EXPECT_EQ(*kept, 1);
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(set.running(), 1u);
  time.advance(1s);
  EXPECT_EQ(*thrown, 1);
  EXPECT_EQ(thrown.use_count(), 1);
  EXPECT_EQ(set.running(), 0u);
}

}  // namespace
}  // namespace tarvo
