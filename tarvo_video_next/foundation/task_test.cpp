// The coroutine type and its helpers, driven in virtual time.

#include "tarvo_video_next/foundation/task.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

Task<int> answerAfter(TimerSource& timers, Duration d, int value) {
  co_await sleepFor(timers, d);
  co_return value;
}

Task<int> failAfter(TimerSource& timers, Duration d) {
  co_await sleepFor(timers, d);
  throw StateError("boom");
}

TEST(Task, StartsLazilyAndCarriesValueOrException) {
  VirtualTime time;
  auto task = answerAfter(time, 2s, 7);
  EXPECT_EQ(time.activeTimers(), 0u);  // nothing runs before it is started
  task.start();
  EXPECT_EQ(time.activeTimers(), 1u);
  time.advance(1999ms);
  EXPECT_FALSE(task.done());
  time.advance(1ms);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.result(), 7);

  auto failing = failAfter(time, 1s);
  failing.start();
  time.advance(1s);
  EXPECT_THROW(failing.result(), StateError);
}

TEST(Task, DestroyingASuspendedTaskCancelsItsTimer) {
  VirtualTime time;
  {
    auto task = answerAfter(time, 5s, 1);
    task.start();
    EXPECT_EQ(time.activeTimers(), 1u);
  }
  EXPECT_EQ(time.activeTimers(), 0u);
  time.advance(10s);  // nothing left to resume
}

TEST(Task, SpawnRunsToTheEndAndReportsHowItEnded) {
  VirtualTime time;
  std::vector<std::string> ends;
  spawn(answerAfter(time, 1s, 1), [&](std::exception_ptr e) { ends.push_back(e ? "error" : "ok"); });
  spawn(failAfter(time, 2s), [&](std::exception_ptr e) { ends.push_back(e ? "error" : "ok"); });
  time.advance(3s);
  EXPECT_EQ(ends, (std::vector<std::string>{"ok", "error"}));
}

Task<int> waitFor(Completion<int> c) { co_return co_await c; }

TEST(Completion, EveryWaiterGetsTheValueOrTheSameError) {
  Completion<int> c;
  auto a = waitFor(c);
  auto b = waitFor(c);
  a.start();
  b.start();
  EXPECT_FALSE(a.done());
  c.set(42);
  EXPECT_EQ(a.result(), 42);
  EXPECT_EQ(b.result(), 42);
  auto late = waitFor(c);  // already done: no suspension
  late.start();
  EXPECT_EQ(late.result(), 42);

  Completion<int> failed;
  auto w = waitFor(failed);
  w.start();
  failed.fail(std::make_exception_ptr(TransportException("down")));
  EXPECT_THROW(w.result(), TransportException);
}

TEST(Completion, ADroppedWaiterIsNotResumed) {
  Completion<int> c;
  auto kept = waitFor(c);
  kept.start();
  {
    auto dropped = waitFor(c);
    dropped.start();
  }
  c.set(1);  // must not touch the destroyed frame (ASan would tell)
  EXPECT_EQ(kept.result(), 1);
}

TEST(Share, OneProducerManyWaiters) {
  VirtualTime time;
  int runs = 0;
  auto producer = [&]() -> Task<int> {
    ++runs;
    co_await sleepFor(time, 1s);
    co_return 5;
  };
  auto shared = share(producer());
  auto a = waitFor(shared);
  auto b = waitFor(shared);
  a.start();
  b.start();
  time.advance(1s);
  EXPECT_EQ(a.result() + b.result(), 10);
  EXPECT_EQ(runs, 1);
}

// A job that records its start and end, and fails when asked.
Task<int> job(VirtualTime& time, std::vector<std::string>& log, std::string name, bool fail) {
  log.push_back(name + "+");
  co_await sleepFor(time, 1s);
  log.push_back(name + "-");
  if (fail) throw StateError(name);
  co_return static_cast<int>(name.size());
}

TEST(SerialChain, NextJobStartsWhenThePreviousEndsWhateverItsOutcome) {
  VirtualTime time;
  SerialChain chain;
  std::vector<std::string> log;
  auto a = chain.run([&] { return job(time, log, "a", true); });
  auto b = chain.run([&] { return job(time, log, "bb", false); });
  auto c = chain.run([&] { return job(time, log, "ccc", false); });
  a.start();
  b.start();
  c.start();
  EXPECT_EQ(log, (std::vector<std::string>{"a+"}));
  time.advance(1s);
  EXPECT_THROW(a.result(), StateError);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "bb+"}));
  time.advance(2s);
  EXPECT_EQ(b.result(), 2);
  EXPECT_EQ(c.result(), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "bb+", "bb-", "ccc+", "ccc-"}));
  EXPECT_FALSE(chain.busy());
}

TEST(SerialChain, ACallerDroppingItsJobFreesTheChain) {
  VirtualTime time;
  SerialChain chain;
  std::vector<std::string> log;
  auto b = chain.run([&] { return job(time, log, "b", false); });
  {
    auto a = chain.run([&] { return job(time, log, "a", false); });
    a.start();
    b.start();
  }  // a dropped mid-job; a waiting job dropped before its turn never runs
  {
    auto never = chain.run([&] { return job(time, log, "never", false); });
    never.start();
  }
  time.advance(1s);
  EXPECT_EQ(b.result(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "b-"}));
}

// Jobs queued behind a slow one that then finish at once are handed the chain one after another, not each
// from inside the previous one's end: a long queue must not grow the stack.
TEST(SerialChain, ALongQueueOfImmediateJobsRunsWithoutDeepNesting) {
  VirtualTime time;
  SerialChain chain;
  int done = 0;
  auto slow = [&]() -> Task<void> { co_await sleepFor(time, 1s); };
  auto quick = [&]() -> Task<void> {
    ++done;
    co_return;
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(chain.run(slow));
  for (int i = 0; i < 200000; ++i) tasks.push_back(chain.run(quick));
  for (auto& t : tasks) t.start();
  EXPECT_EQ(done, 0);
  time.advance(1s);
  EXPECT_EQ(done, 200000);
  EXPECT_FALSE(chain.busy());
  // A job queued after the drain still runs at once.
  auto later = chain.run(quick);
  later.start();
  EXPECT_EQ(done, 200001);
}

// The pattern every asynchronous path follows: take a token, wait, check it.
class Loader {
 public:
  explicit Loader(VirtualTime& time) : time_(time) {}
  Task<void> load(std::string value) {
    const auto token = epoch_.token();
    co_await sleepFor(time_, 1s);
    if (!token.current()) co_return;  // a newer load or a stop superseded this one
    shown = std::move(value);
  }
  void stop() { epoch_.bump(); }
  std::string shown;

 private:
  VirtualTime& time_;
  Epoch epoch_;
};

TEST(Epoch, AStaleResultIsDroppedAfterTheWait) {
  VirtualTime time;
  Loader loader(time);
  auto first = loader.load("first");
  first.start();
  loader.stop();
  auto second = loader.load("second");
  second.start();
  time.advance(1s);
  EXPECT_EQ(loader.shown, "second");

  Epoch epoch;
  const auto token = epoch.token();
  EXPECT_NO_THROW(token.ensureCurrent());
  epoch.bump();
  EXPECT_THROW(token.ensureCurrent(), StaleException);
}

TEST(VirtualTime, FiresInDueOrderAndMovesTheClocks) {
  VirtualTime time;
  const auto start = time.now();
  std::vector<std::string> fired;
  time.singleShot(3s, [&] { fired.push_back("3s@" + std::to_string((time.now() - start) / 1s)); });
  const auto tick = time.periodic(2s, [&] { fired.push_back("tick@" + std::to_string((time.now() - start) / 1s)); });
  const auto gone = time.singleShot(1s, [&] { fired.push_back("cancelled"); });
  time.cancel(gone);
  time.advance(5s);
  time.cancel(tick);
  time.advance(5s);
  EXPECT_EQ(fired, (std::vector<std::string>{"tick@2", "3s@3", "tick@4"}));
  EXPECT_EQ(time.now() - start, 10s);
  EXPECT_EQ(time.activeTimers(), 0u);
  EXPECT_EQ(time.timersStarted(), 3u);
}

}  // namespace
}  // namespace tarvo
