#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/blocking_pool.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/runtime.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/sync.hpp"
#include "korvel-agent/runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_runtime.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;

// Milliseconds of virtual time since `start`.
long long ms_since(Clock& clock, TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// ---------------------------------------------------------------------------------------------------------
// Cancellation tokens

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after the parent fired starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndNotAfterUnregistering) {
  CancellationToken token;
  int kept = 0;
  int dropped = 0;
  auto keep = token.on_cancel([&] { ++kept; });
  {
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(CancellationToken, ManyShortLivedChildrenDoNotPileUpInTheParent) {
  CancellationToken root;
  for (int i = 0; i < 10000; ++i) (void)root.child();
  int calls = 0;
  auto reg = root.on_cancel([&] { ++calls; });
  root.cancel();
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------------------------------------
// Tasks stop at their next wait

struct CancelCase {
  const char* name;
  // Starts a wait that never ends by itself; `probe` is destroyed when the task's frame goes.
  std::function<Awaitable<void>(TestRuntime&, std::shared_ptr<int> probe)> wait;
};

class TaskCancellation : public ::testing::TestWithParam<CancelCase> {};

TEST_P(TaskCancellation, AbortEndsTheWaitCleanly) {
  TestRuntime rt;
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> watch = probe;
  auto handle = spawn(rt.executor(), GetParam().wait(rt, std::move(probe)));
  rt.run_ready();
  ASSERT_FALSE(handle.is_finished());
  ASSERT_FALSE(watch.expired());

  handle.abort();
  rt.run_ready();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_TRUE(watch.expired());  // the task's frame is gone
  auto result = handle.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled()) << result.error().to_string();
  rt.run_until_idle();
  EXPECT_EQ(rt.clock().pending_timers(), 0u);
}

Awaitable<void> sleep_forever(TestRuntime& rt, std::shared_ptr<int>) { co_await sleep_for(rt.clock(), 1h); }
Awaitable<void> recv_forever(TestRuntime&, std::shared_ptr<int>) {
  auto [tx, rx] = channel<int>(4);
  (void)co_await rx.recv();
}
Awaitable<void> send_forever(TestRuntime&, std::shared_ptr<int>) {
  auto [tx, rx] = channel<int>(1);
  (void)tx.try_send(1);
  (void)co_await tx.send(2);
}
Awaitable<void> select_forever(TestRuntime& rt, std::shared_ptr<int>) {
  auto [tx, rx] = channel<int>(4);
  CancellationToken other;
  Interval interval(rt.clock(), 1h);
  (void)interval.try_tick();
  Notify notify;
  (void)co_await first_ready(other, rx, interval, notify);
}
Awaitable<void> lock_forever(TestRuntime&, std::shared_ptr<int>) {
  static AsyncMutex mutex;
  static auto held = mutex.try_lock();
  (void)co_await mutex.lock();
}
Awaitable<void> timeout_forever(TestRuntime& rt, std::shared_ptr<int>) {
  (void)co_await timeout(rt.clock(), 2h, sleep_for(rt.clock(), 3h));
}

INSTANTIATE_TEST_SUITE_P(Waits, TaskCancellation,
                         ::testing::Values(CancelCase{"sleep", sleep_forever}, CancelCase{"recv", recv_forever},
                                           CancelCase{"send", send_forever}, CancelCase{"select", select_forever},
                                           CancelCase{"mutex", lock_forever},
                                           CancelCase{"timeout", timeout_forever}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Task, StopsAtItsNextWaitWhenTheTokenFiresWhileItRuns) {
  TestRuntime rt;
  CancellationToken token;
  int steps = 0;
  auto body = [&]() -> Awaitable<void> {
    ++steps;
    token.cancel();  // fires while the task is running, not waiting
    ++steps;
    co_await sleep_for(rt.clock(), 1ms);
    ++steps;  // never reached
  };
  auto handle = spawn(rt.executor(), body(), token);
  rt.run_until_idle();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_EQ(steps, 2);
  auto result = handle.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled());
}

TEST(Task, ValueExceptionAndCancellationAreTellApart) {
  TestRuntime rt;
  auto value = [&]() -> Awaitable<int> {
    co_await sleep_for(rt.clock(), 5s);
    co_return 42;
  };
  auto failing = [&]() -> Awaitable<int> {
    co_await sleep_for(rt.clock(), 1s);
    throw std::runtime_error("capture device gone");
  };
  auto a = spawn(rt.executor(), value());
  auto b = spawn(rt.executor(), failing());
  rt.run_until_idle();
  auto ra = a.join_blocking();
  ASSERT_TRUE(ra);
  EXPECT_EQ(*ra, 42);
  auto rb = b.join_blocking();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().kind(), TaskError::Kind::Failed);
  EXPECT_EQ(rb.error().message(), "capture device gone");
  EXPECT_FALSE(a.join_blocking());  // handed out once
}

TEST(Task, JoinCanTimeOutAndBeRetried) {
  TestRuntime rt;
  auto slow = [&]() -> Awaitable<int> {
    co_await sleep_for(rt.clock(), 10s);
    co_return 7;
  };
  std::vector<std::string> log;
  auto body = [&]() -> Awaitable<void> {
    auto writer = spawn(rt.executor(), slow());
    auto first = co_await timeout(rt.clock(), 5s, writer.join());
    log.push_back(first ? "joined" : "timed out at " + std::to_string(ms_since(rt.clock(), TimePoint{})));
    auto second = co_await writer.join();
    log.push_back(second ? "value " + std::to_string(*second) : "error");
  };
  const auto start = rt.clock().now();
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "value 7");
  EXPECT_EQ(ms_since(rt.clock(), start), 10000);
}

// ---------------------------------------------------------------------------------------------------------
// First of several

TEST(FirstReady, BiasedAlwaysPrefersTheEarlierSource) {
  TestRuntime rt;
  auto [tx_a, rx_a] = channel<int>(8);
  auto [tx_b, rx_b] = channel<int>(8);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(100 + i));
  }
  std::vector<int> taken;
  auto body = [&]() -> Awaitable<void> {
    for (int i = 0; i < 8; ++i) {
      const auto which = co_await first_ready(rx_a, rx_b);
      taken.push_back(*(which == 0 ? rx_a : rx_b).try_recv());
    }
  };
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 100, 101, 102, 103}));
}

TEST(FirstReady, FairRotatesBetweenReadySources) {
  TestRuntime rt;
  auto [tx_a, rx_a] = channel<int>(8);
  auto [tx_b, rx_b] = channel<int>(8);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(100 + i));
  }
  std::vector<int> taken;
  auto body = [&]() -> Awaitable<void> {
    FairOrder order;
    for (int i = 0; i < 8; ++i) {
      const auto which = co_await first_ready_fair(order, rx_a, rx_b);
      taken.push_back(*(which == 0 ? rx_a : rx_b).try_recv());
    }
  };
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(taken, (std::vector<int>{0, 100, 1, 101, 2, 102, 3, 103}));
}

TEST(FirstReady, UnchosenSourcesLoseNothing) {
  // The read loop shape: token, tick, messages. A message that arrives together with the tick stays
  // queued for the next pass.
  TestRuntime rt;
  CancellationToken stop;
  Interval tick(rt.clock(), 1s);
  auto [tx, rx] = channel<std::string>(8);
  std::vector<std::string> events;
  auto loop = [&]() -> Awaitable<void> {
    for (;;) {
      switch (co_await first_ready(stop, tick, rx)) {
        case 0:
          events.push_back("stop");
          co_return;
        case 1:
          (void)tick.try_tick();
          events.push_back("tick@" + std::to_string(ms_since(rt.clock(), TimePoint(std::chrono::hours(1000)))));
          break;
        default:
          if (auto m = rx.try_recv()) events.push_back(*m);
      }
    }
  };
  auto handle = spawn(rt.executor(), loop());
  rt.run_ready();  // first tick at once
  ASSERT_TRUE(tx.try_send("a"));
  rt.run_for(1s);  // the message first, then the tick at 1 s
  ASSERT_TRUE(tx.try_send("b"));
  ASSERT_TRUE(tx.try_send("c"));
  rt.clock().advance(1s);  // tick due together with two messages
  rt.run_ready();
  stop.cancel();
  rt.run_ready();
  EXPECT_EQ(events, (std::vector<std::string>{"tick@0", "a", "tick@1000", "tick@2000", "b", "c", "stop"}));
  EXPECT_TRUE(handle.is_finished());
}

TEST(FirstReady, DeadlineAndJoinHandleAsSources) {
  TestRuntime rt;
  auto work = [&]() -> Awaitable<int> {
    co_await sleep_for(rt.clock(), 3s);
    co_return 1;
  };
  std::vector<std::string> seen;
  auto body = [&]() -> Awaitable<void> {
    auto task = spawn(rt.executor(), work());
    auto deadline = Deadline::after(rt.clock(), 2s);
    const auto first = co_await first_ready(task, deadline);
    seen.push_back(first == 0 ? "task" : "deadline");
    auto later = Deadline::after(rt.clock(), 2s);
    const auto second = co_await first_ready(task, later);
    seen.push_back(second == 0 ? "task" : "deadline");
  };
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(seen, (std::vector<std::string>{"deadline", "task"}));
}

// ---------------------------------------------------------------------------------------------------------
// Notify

TEST(Notify, KeepsOnePermitNoMatterHowOftenNotified) {
  TestRuntime rt;
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  notify.notify_one();
  std::vector<bool> woke;
  auto body = [&]() -> Awaitable<void> {
    const bool first = co_await timeout(rt.clock(), 1s, notify.notified());
    const bool second = co_await timeout(rt.clock(), 1s, notify.notified());
    woke = {first, second};
  };
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(woke, (std::vector<bool>{true, false}));
}

TEST(Notify, WakesAWaiterAndAPermitStoredWhileBusyStillCounts) {
  TestRuntime rt;
  Notify notify;
  int wakeups = 0;
  auto writer = [&]() -> Awaitable<void> {
    for (;;) {
      co_await notify.notified();
      ++wakeups;
      co_await sleep_for(rt.clock(), 100ms);  // busy sending
    }
  };
  auto handle = spawn(rt.executor(), writer());
  rt.run_ready();
  notify.notify_one();
  rt.run_ready();
  EXPECT_EQ(wakeups, 1);
  notify.notify_one();  // while busy: stored
  notify.notify_one();
  rt.run_for(1s);
  EXPECT_EQ(wakeups, 2);
  handle.abort();
  rt.run_ready();
}

// ---------------------------------------------------------------------------------------------------------
// Channels

TEST(Channel, TrySendNeverWaitsAndHandsTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
  EXPECT_EQ(tx.size(), 2u);
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, SendFailure::Full);
  ASSERT_TRUE(full.error().value);
  EXPECT_EQ(*full.error().value, 3);

  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(rx.size(), 1u);
  rx.close();
  auto closed = tx.try_send(std::make_unique<int>(4));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, SendFailure::Closed);
  EXPECT_EQ(*closed.error().value, 4);
  EXPECT_EQ(**rx.try_recv(), 2);  // queued items survive close
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, SendWaitsForRoomInOrder) {
  TestRuntime rt;
  auto [tx, rx] = channel<int>(1);
  std::vector<int> got;
  auto producer = [&](Sender<int> s, int base) -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await s.send(base + i);
      EXPECT_TRUE(r);
    }
  };
  auto consumer = [&]() -> Awaitable<void> {
    while (auto v = co_await rx.recv()) {
      got.push_back(*v);
      co_await sleep_for(rt.clock(), 10ms);
    }
  };
  auto c = spawn(rt.executor(), consumer());
  {
    auto p = spawn(rt.executor(), producer(std::move(tx), 0));
    rt.run_until_idle();
    EXPECT_TRUE(p.is_finished());
  }
  EXPECT_TRUE(c.is_finished());  // every sender gone: recv ends after the last item
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Channel, ClosingEndsBothSides) {
  TestRuntime rt;
  // The receiver goes away while a sender waits for room: the sender gets its value back.
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued"));
  std::optional<Result<void, SendError<std::string>>> outcome;
  auto sender = [&]() -> Awaitable<void> {
    auto r = co_await tx.send("waiting");
    outcome.emplace(std::move(r));
  };
  auto handle = spawn(rt.executor(), sender());
  rt.run_ready();
  EXPECT_FALSE(outcome);
  { auto gone = std::move(rx); }
  rt.run_ready();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().reason, SendFailure::Closed);
  EXPECT_EQ(outcome->error().value, "waiting");
  EXPECT_TRUE(tx.is_closed());

  // Every sender goes away: the receiver drains, then sees the end.
  auto [tx2, rx2] = channel<int>(4);
  ASSERT_TRUE(tx2.try_send(1));
  auto copy = tx2;
  { auto a = std::move(tx2); }
  EXPECT_FALSE(rx2.is_finished());
  { auto b = std::move(copy); }
  std::vector<std::optional<int>> got;
  auto receiver = [&]() -> Awaitable<void> {
    auto a = co_await rx2.recv();
    auto b = co_await rx2.recv();
    got = {a, b};
  };
  auto r = rt.run(receiver());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

// Only the push onto an empty channel wakes the receiver, and only the take from a full one wakes the
// senders: a waiter parked at any other moment would never be woken. Several senders on several threads push
// through a small channel to a receiver that parks whenever it runs dry; every item arrives, each sender's
// in its order.
TEST(Channel, EveryWaiterIsWokenUnderContention) {
  const struct {
    std::size_t capacity;
    int senders;
    int items;  // per sender
  } cases[] = {{1, 1, 2000}, {1, 4, 1000}, {3, 3, 1000}, {32, 8, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", senders " << c.senders);
    Runtime rt(4, 1);
    auto [tx, rx] = channel<std::pair<int, int>>(c.capacity);
    auto produce = [](Sender<std::pair<int, int>> s, int id, int n) -> Awaitable<bool> {
      for (int i = 0; i < n; ++i) {
        if (!co_await s.send(std::pair{id, i})) co_return false;
      }
      co_return true;
    };
    auto consume = [](Receiver<std::pair<int, int>> r, int senders) -> Awaitable<std::vector<int>> {
      std::vector<int> next(static_cast<std::size_t>(senders), 0);
      while (auto item = co_await r.recv()) {
        auto& expected = next[static_cast<std::size_t>(item->first)];
        if (item->second != expected) break;  // out of order: the counts below come out short
        ++expected;
      }
      co_return next;
    };
    auto consumer = spawn(rt.executor(), consume(std::move(rx), c.senders));
    std::vector<JoinHandle<bool>> producers;
    for (int id = 0; id < c.senders; ++id) producers.push_back(spawn(rt.executor(), produce(tx, id, c.items)));
    { auto last = std::move(tx); }
    for (auto& p : producers) {
      auto sent = p.join_blocking();
      ASSERT_TRUE(sent);
      EXPECT_TRUE(*sent);
    }
    auto counts = consumer.join_blocking();
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, std::vector<int>(static_cast<std::size_t>(c.senders), c.items));
  }
}

TEST(YieldNow, LetsTheReadyTasksRunFirst) {
  TestRuntime rt;
  std::vector<std::string> order;
  auto yielder = [&]() -> Awaitable<void> {
    order.push_back("yielder starts");
    co_await yield_now();
    order.push_back("yielder resumes");
  };
  auto other = [&]() -> Awaitable<void> {
    order.push_back("other runs");
    co_return;
  };
  auto a = spawn(rt.executor(), yielder());
  auto b = spawn(rt.executor(), other());
  rt.run_ready();
  ASSERT_TRUE(a.is_finished());
  ASSERT_TRUE(b.is_finished());
  EXPECT_EQ(order, (std::vector<std::string>{"yielder starts", "other runs", "yielder resumes"}));
}

// ---------------------------------------------------------------------------------------------------------
// Interval

TEST(Interval, FirstTickAtOnceThenSkipsMissedTicks) {
  TestRuntime rt;
  const auto start = rt.clock().now();
  std::vector<std::pair<long long, long long>> ticks;  // (scheduled, delivered), ms
  auto body = [&]() -> Awaitable<void> {
    Interval interval(rt.clock(), 100ms);
    for (int i = 0; i < 6; ++i) {
      const auto t = co_await interval.tick();
      ticks.emplace_back(ms_since(rt.clock(), start) - ms_since(rt.clock(), t), ms_since(rt.clock(), start));
      if (i == 1) co_await sleep_for(rt.clock(), 350ms);  // a long capture
    }
  };
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  // Ticks at 0 and 100; busy until 450; the missed tick is delivered once, late (scheduled 200), then the
  // schedule resumes on the next boundary after now: 500, 600, 700.
  const std::vector<std::pair<long long, long long>> expected{{0, 0},     {100, 100}, {200, 450},
                                                              {500, 500}, {600, 600}, {700, 700}};
  EXPECT_EQ(ticks, expected);
}

TEST(Interval, TryTickAndReset) {
  ManualClock clock;
  Interval interval(clock, 1s);
  EXPECT_TRUE(interval.try_tick());
  EXPECT_FALSE(interval.try_tick());
  clock.advance(999ms);
  EXPECT_FALSE(interval.try_tick());
  clock.advance(1ms);
  EXPECT_TRUE(interval.try_tick());
  clock.advance(500ms);
  interval.reset();
  clock.advance(999ms);
  EXPECT_FALSE(interval.try_tick());
  clock.advance(1ms);
  EXPECT_TRUE(interval.try_tick());
}

// ---------------------------------------------------------------------------------------------------------
// Task set

TEST(TaskSet, ReportsEachEndAndAnExceptionAsAbnormal) {
  TestRuntime rt;
  TaskSet set(rt.executor());
  auto ok = [&]() -> Awaitable<void> { co_await sleep_for(rt.clock(), 3s); };
  auto boom = [&]() -> Awaitable<void> {
    co_await sleep_for(rt.clock(), 1s);
    throw std::runtime_error("boom");
  };
  auto forever = [&]() -> Awaitable<void> { co_await sleep_for(rt.clock(), 24h); };
  const auto id_ok = set.spawn(ok());
  const auto id_boom = set.spawn(boom());
  const auto id_forever = set.spawn(forever());
  EXPECT_EQ(set.size(), 3u);

  std::vector<std::string> ends;
  auto collect = [&]() -> Awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto end = co_await set.join_next();
      if (!end) co_return;
      ends.push_back(std::to_string(end->id) + ":" + (end->result ? "ok" : end->result.error().to_string()));
    }
    set.abort_all();
    auto last = co_await set.join_next();
    ends.push_back(std::to_string(last->id) + ":" + (last->result ? "ok" : last->result.error().to_string()));
    auto none = co_await set.join_next();
    ends.push_back(none ? "more" : "empty");
  };
  auto r = rt.run(collect(), 10s);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(ends, (std::vector<std::string>{std::to_string(id_boom) + ":task failed: boom",
                                            std::to_string(id_ok) + ":ok",
                                            std::to_string(id_forever) + ":task cancelled", "empty"}));
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  TestRuntime rt;
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> watch = probe;
  auto waiting = [&rt](std::shared_ptr<int>) -> Awaitable<void> { co_await sleep_for(rt.clock(), 1h); };
  {
    TaskSet set(rt.executor());
    set.spawn(waiting(std::move(probe)));
    rt.run_ready();
    EXPECT_FALSE(watch.expired());
  }
  rt.run_ready();
  EXPECT_TRUE(watch.expired());
}

TEST(TaskSet, ParentTokenCancelsEveryTask) {
  TestRuntime rt;
  CancellationToken server;
  TaskSet set(rt.executor(), server);
  auto waiting = [&]() -> Awaitable<void> { co_await sleep_for(rt.clock(), 1h); };
  set.spawn(waiting());
  set.spawn(waiting());
  rt.run_ready();
  server.cancel();
  rt.run_ready();
  int cancelled = 0;
  while (auto end = set.try_join_next()) cancelled += !end->result && end->result.error().cancelled();
  EXPECT_EQ(cancelled, 2);
}

// ---------------------------------------------------------------------------------------------------------
// Mutex and semaphore

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  TestRuntime rt;
  Locked<std::vector<int>> shared;
  auto holder = [&]() -> Awaitable<void> {
    auto g = co_await shared.lock();
    co_await sleep_for(rt.clock(), 1s);  // held across a wait
    g->push_back(0);
  };
  auto waiter = [&](int n) -> Awaitable<void> {
    auto g = co_await shared.lock();
    g->push_back(n);
  };
  auto h0 = spawn(rt.executor(), holder());
  rt.run_ready();
  auto h3 = spawn(rt.executor(), waiter(3));
  rt.run_ready();
  auto h1 = spawn(rt.executor(), waiter(1));
  rt.run_ready();
  auto h2 = spawn(rt.executor(), waiter(2));
  rt.run_ready();
  EXPECT_FALSE(shared.try_lock());
  rt.run_until_idle();
  auto g = shared.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 3, 1, 2}));
}

TEST(AsyncMutex, ABlockingPoolThreadTakesItInTurn) {
  TestRuntime rt;
  Locked<std::vector<std::string>> platform;
  std::size_t seen = 0;
  auto launcher = [&]() -> Awaitable<void> {
    auto n = co_await rt.blocking().run([&] {
      auto g = platform.lock_blocking();
      g->push_back("launch");
      return g->size();
    });
    seen = *n;
  };
  auto body = [&]() -> Awaitable<void> {
    auto g = co_await platform.lock();
    g->push_back("capture");
    auto pending = spawn(rt.executor(), launcher());
    // Real time for the pool thread to queue on the lock while this task holds it.
    (void)co_await rt.blocking().run([] { std::this_thread::sleep_for(30ms); });
    g->push_back("list");
  };
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  rt.run_until_idle();
  EXPECT_EQ(seen, 3u);
  auto g = platform.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<std::string>{"capture", "list", "launch"}));
}

TEST(Semaphore, TryAcquireNeverWaitsAndNeverJumpsTheQueue) {
  TestRuntime rt;
  Semaphore sem(4);
  auto a = sem.try_acquire(3);
  ASSERT_TRUE(a);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire(2));

  std::optional<Semaphore::Permit> big;
  auto waiter = [&]() -> Awaitable<void> { big = co_await sem.acquire(4); };
  auto h = spawn(rt.executor(), waiter());
  rt.run_ready();
  EXPECT_FALSE(big);
  // One permit is free, but a waiter queues ahead: try_acquire refuses rather than starve it.
  EXPECT_FALSE(sem.try_acquire(1));
  a->release();
  rt.run_ready();
  ASSERT_TRUE(big && *big);
  EXPECT_EQ(big->count(), 4u);
  EXPECT_EQ(sem.available(), 0u);
  big.reset();  // owned permits come back when dropped
  EXPECT_EQ(sem.available(), 4u);
}

TEST(Semaphore, AWaiterThatGivesUpLetsTheNextOnesThrough) {
  TestRuntime rt;
  Semaphore sem(1);
  auto held = sem.try_acquire(1);
  std::vector<std::string> got;
  auto want = [&](std::size_t n, std::string name) -> Awaitable<void> {
    auto p = co_await sem.acquire(n);
    got.push_back(name);
  };
  auto greedy = spawn(rt.executor(), want(2, "greedy"));  // more than will ever be free
  rt.run_ready();
  auto small = spawn(rt.executor(), want(1, "small"));
  rt.run_ready();
  held->release();
  rt.run_ready();
  EXPECT_TRUE(got.empty());  // first come, first served: the greedy waiter holds the small one back
  greedy.abort();
  rt.run_ready();
  EXPECT_EQ(got, (std::vector<std::string>{"small"}));
  EXPECT_EQ(sem.available(), 1u);
}

// ---------------------------------------------------------------------------------------------------------
// Watch and one-shot

TEST(Watch, ReceiversSeeTheLatestValueAndTheEnd) {
  TestRuntime rt;
  auto [tx, rx] = watch<std::vector<std::string>>({"relay-a"});
  auto other = tx.subscribe();
  std::vector<std::vector<std::string>> seen;
  bool ended = false;
  auto follower = [&]() -> Awaitable<void> {
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    ended = true;
  };
  auto h = spawn(rt.executor(), follower());
  rt.run_ready();
  EXPECT_TRUE(seen.empty());  // the initial value counts as seen
  tx.send({"relay-b"});
  tx.send({"relay-b", "relay-c"});  // before the follower runs: only the latest counts
  rt.run_ready();
  tx.send({"relay-d"});
  rt.run_ready();
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"relay-b", "relay-c"}, {"relay-d"}}));
  EXPECT_TRUE(other.has_changed());
  EXPECT_EQ(other.borrow_and_update(), std::vector<std::string>{"relay-d"});
  EXPECT_FALSE(other.has_changed());
  { auto gone = std::move(tx); }
  rt.run_ready();
  EXPECT_TRUE(ended);
  EXPECT_EQ(other.borrow(), std::vector<std::string>{"relay-d"});
}

TEST(OneShot, DeliversOnceOrReportsTheSenderGone) {
  TestRuntime rt;
  auto [tx, rx] = oneshot<std::string>();
  auto [tx2, rx2] = oneshot<std::string>();
  std::vector<std::optional<std::string>> got;
  auto body = [&]() -> Awaitable<void> {
    auto a = co_await rx.recv();
    auto b = co_await rx2.recv();
    got = {a, b};
  };
  auto h = spawn(rt.executor(), body());
  rt.run_ready();
  EXPECT_TRUE(tx.send("done"));
  EXPECT_FALSE(tx.send("again"));
  rt.run_ready();
  { auto gone = std::move(tx2); }
  rt.run_ready();
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"done", std::nullopt}));

  auto [tx3, rx3] = oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(1));
}

// ---------------------------------------------------------------------------------------------------------
// timeout, until_cancelled, blocking pool

TEST(Timeout, CancelsTheSlowOperationBeforeReturning) {
  TestRuntime rt;
  bool cleaned_up = false;
  struct Cleanup {
    bool* flag;
    ~Cleanup() { *flag = true; }
  };
  auto slow = [&]() -> Awaitable<int> {
    Cleanup c{&cleaned_up};
    co_await sleep_for(rt.clock(), 30s);
    co_return 1;
  };
  auto fast = [&]() -> Awaitable<int> {
    co_await sleep_for(rt.clock(), 1s);
    co_return 2;
  };
  auto failing = [&]() -> Awaitable<int> {
    co_await sleep_for(rt.clock(), 1s);
    throw std::runtime_error("handshake failed");
  };
  std::vector<std::string> log;
  auto body = [&]() -> Awaitable<void> {
    auto a = co_await timeout(rt.clock(), 20s, slow());
    log.push_back(a ? "slow done" : (cleaned_up ? "slow timed out, cleaned" : "slow timed out, still running"));
    auto b = co_await timeout(rt.clock(), 20s, fast());
    log.push_back(b ? "fast " + std::to_string(*b) : "fast timed out");
    try {
      (void)co_await timeout(rt.clock(), 20s, failing());
      log.push_back("no error");
    } catch (const std::exception& e) {
      log.push_back(e.what());
    }
  };
  const auto start = rt.clock().now();
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(log, (std::vector<std::string>{"slow timed out, cleaned", "fast 2", "handshake failed"}));
  EXPECT_EQ(ms_since(rt.clock(), start), 22000);  // the failure came after 1 s, not after the 20 s limit
}

TEST(UntilCancelled, EndsTheOperationWhenTheTokenFires) {
  TestRuntime rt;
  CancellationToken server;
  auto upgrade = [&]() -> Awaitable<std::string> {
    co_await sleep_for(rt.clock(), 10s);
    co_return "upgraded";
  };
  std::vector<std::string> log;
  auto body = [&]() -> Awaitable<void> {
    auto first = co_await until_cancelled(server, upgrade());
    log.push_back(first ? *first : "stopped");
    auto stopper = [&]() -> Awaitable<void> {
      co_await sleep_for(rt.clock(), 2s);
      server.cancel();
    };
    auto s = spawn(rt.executor(), stopper());
    auto second = co_await until_cancelled(server, upgrade());
    log.push_back(second ? *second : "stopped at " + std::to_string(ms_since(rt.clock(), TimePoint{}) % 100000));
    auto third = co_await until_cancelled(server, upgrade());  // already fired: not even started
    log.push_back(third ? *third : "stopped");
  };
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "upgraded");
  EXPECT_EQ(log[1].rfind("stopped", 0), 0u);
  EXPECT_EQ(log[2], "stopped");
}

TEST(BlockingPool, ReturnsValuesAndTurnsExceptionsIntoErrors) {
  TestRuntime rt;
  std::vector<std::string> log;
  auto body = [&]() -> Awaitable<void> {
    auto v = co_await rt.blocking().run([] { return std::string("jpeg"); });
    log.push_back(v ? *v : v.error().to_string());
    auto e = co_await rt.blocking().run([]() -> int { throw std::runtime_error("encoder crashed"); });
    log.push_back(e ? "value" : e.error().to_string());
    auto unit = co_await rt.blocking().run([] {});
    log.push_back(unit ? "void ok" : "void failed");
  };
  auto r = rt.run(body());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(log, (std::vector<std::string>{"jpeg", "blocking task failed: encoder crashed", "void ok"}));
}

TEST(BlockingPool, AnAbortedTaskWaitsForItsJobBeforeUnwinding) {
  TestRuntime rt;
  std::atomic<bool> release{false};
  std::atomic<bool> job_started{false};
  std::atomic<int> written{0};
  auto body = [&]() -> Awaitable<void> {
    int local = 0;  // the job writes into the task's frame
    (void)co_await rt.blocking().run([&] {
      job_started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      local = 5;
    });
    written = local;
    co_await sleep_for(rt.clock(), 1s);  // the next wait is where the cancellation lands
    written = -1;
  };
  auto h = spawn(rt.executor(), body());
  std::thread aborter([&] {
    while (!job_started) std::this_thread::sleep_for(1ms);
    h.abort();
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  rt.run_ready();  // returns once the job is back and everything it woke has run
  aborter.join();
  rt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(written.load(), 5);
  auto result = h.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled());
}

// ---------------------------------------------------------------------------------------------------------
// The real runtime

TEST(Runtime, SleepsInRealTimeAndBlockOnReturnsTheValue) {
  Runtime rt(2, 2);
  auto ctx = rt.context();
  auto body = [&]() -> Awaitable<long long> {
    const auto start = ctx.clock->now();
    co_await sleep_for(*ctx.clock, 20ms);
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->now() - start).count();
  };
  auto r = rt.block_on(body());
  ASSERT_TRUE(r);
  EXPECT_GE(*r, 20);
}

TEST(Runtime, ShuttingDownDropsWaitingTasks) {
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> watch = probe;
  {
    Runtime rt(2, 1);
    auto ctx = rt.context();
    auto [tx, rx] = channel<int>(1);
    auto waiter = [](Receiver<int> r, std::shared_ptr<int>) -> Awaitable<void> { (void)co_await r.recv(); };
    auto sleeper = [](std::shared_ptr<Clock> clock, std::shared_ptr<int>) -> Awaitable<void> {
      co_await sleep_for(*clock, 1h);
    };
    auto notified = [](Notify n, std::shared_ptr<int>) -> Awaitable<void> { co_await n.notified(); };
    Notify never;
    spawn(rt.executor(), waiter(std::move(rx), probe));
    spawn(rt.executor(), sleeper(ctx.clock, probe));
    spawn(rt.executor(), notified(never, std::move(probe)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(watch.expired());  // no task frame leaked
}

// Many tasks on several threads select over channels, timers and tokens while others abort them at
// random moments. Run under AddressSanitizer, this catches use-after-free in the cancellation paths.
TEST(Runtime, AbortsRacingWithWakeUpsAreClean) {
  Runtime rt(4, 2);
  auto ctx = rt.context();
  constexpr int kTasks = 64;
  std::vector<Sender<int>> senders;
  std::vector<JoinHandle<void>> handles;
  std::atomic<long> received{0};
  auto worker = [](RuntimeContext c, Receiver<int> rx, std::atomic<long>* count) -> Awaitable<void> {
    Interval tick(*c.clock, 1ms);
    Notify never;
    for (;;) {
      const auto which = co_await first_ready(never, rx, tick);
      if (which == 1) {
        if (auto v = rx.try_recv()) count->fetch_add(1);
        if (rx.is_finished()) co_return;
      } else {
        (void)tick.try_tick();
      }
      if (which == 2) co_await sleep_for(*c.clock, std::chrono::microseconds(200));
    }
  };
  for (int i = 0; i < kTasks; ++i) {
    auto [tx, rx] = channel<int>(4);
    senders.push_back(std::move(tx));
    handles.push_back(spawn(rt.executor(), worker(ctx, std::move(rx), &received)));
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const auto i = rng() % kTasks;
    (void)senders[i].try_send(round);
    if (round % 5 == 0) handles[rng() % kTasks].abort();
    if (round % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  senders.clear();
  for (auto& h : handles) {
    auto r = h.join_blocking();
    if (!r) {
      EXPECT_TRUE(r.error().cancelled()) << r.error().to_string();
    }
  }
  EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace korvel::core
