// The session watcher in virtual time, and once end to end over loopback.

#include "korvel-agent/session/session_watcher.hpp"

#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/task.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::PlatformOp;
using testing::ServerHarness;
using testing::TestRuntime;
using Reading = Expected<std::optional<std::string>>;

constexpr std::uint64_t kEpochAtStart = 1'700'000'000;

// The watcher on a test runtime: a scripted screen, the outbound queue read by a collector that notes when
// each message arrived.
struct WatcherRig {
  TestRuntime rt;
  TimePoint start = rt.clock().now();
  OutboundSender tx;
  std::optional<OutboundReceiver> rx;
  CancellationToken stop;
  // The screen as a function of the time since the start.
  std::function<Reading(Duration)> screen = [](Duration) { return Reading(std::optional<std::string>()); };
  // How long each reading keeps the (imagined) platform lock.
  Duration reading_takes{0};
  std::vector<Duration> polls;
  std::vector<std::pair<Duration, ServerMessage>> sent;
  std::optional<JoinHandle<void>> watcher;
  std::optional<JoinHandle<void>> collector;

  WatcherRig() {
    auto [s, r] = channel<Outbound>(kOutboundCapacity);
    tx = std::move(s);
    rx = std::move(r);
  }

  Duration since_start() { return rt.clock().now() - start; }

  static Awaitable<Reading> scripted_reading(WatcherRig* rig) {
    const Duration at = rig->since_start();
    rig->polls.push_back(at);
    if (rig->reading_takes > Duration{0}) co_await sleep_for(rig->rt.clock(), rig->reading_takes);
    co_return rig->screen(at);
  }

  static Awaitable<void> collect(WatcherRig* rig) {
    for (;;) {
      auto item = co_await rig->rx->recv();
      if (!item) co_return;
      if (auto* m = std::get_if<ServerMessage>(&item->item)) rig->sent.emplace_back(rig->since_start(), *m);
    }
  }

  void run(std::optional<bool> last_locked, bool with_collector = true) {
    WatcherContext context;
    context.outbound = tx;
    context.stop = stop;
    context.clock = std::shared_ptr<Clock>(&rt.clock(), [](Clock*) {});
    context.read_lock_state = [this] { return scripted_reading(this); };
    context.unix_seconds = [this] {
      return kEpochAtStart + std::chrono::duration_cast<std::chrono::seconds>(since_start()).count();
    };
    watcher.emplace(spawn(rt.executor(), session_watcher(std::move(context), last_locked), stop));
    if (with_collector) collector.emplace(spawn(rt.executor(), collect(this), stop));
  }

  std::vector<std::pair<Duration, ServerMessage>> of_kind(bool lock_states) const {
    std::vector<std::pair<Duration, ServerMessage>> out;
    for (const auto& [at, m] : sent) {
      if (m.is<ServerMessage::LockState>() == lock_states) out.emplace_back(at, m);
    }
    return out;
  }

  ~WatcherRig() {
    stop.cancel();
    rt.run_ready();
    rx.reset();
    rt.run_ready();
  }
};

ServerMessage lock_state(bool locked, std::optional<std::string> reason = std::nullopt) {
  return ServerMessage::LockState{locked, std::move(reason)};
}

TEST(SessionWatcher, PollsAfterOneTwoThreeAndFourSecondsThenEveryFive) {
  WatcherRig rig;
  rig.run(std::nullopt);
  rig.rt.run_for(20s);
  EXPECT_EQ(rig.polls, (std::vector<Duration>{1s, 2s, 3s, 4s, 9s, 14s, 19s}));
  // An unknown start: the first good reading is always reported.
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0], std::make_pair(Duration(1s), lock_state(false)));
}

TEST(SessionWatcher, AnUnchangedScreenSendsOnlyHeartbeatsEveryThirtySecondsInUnixSeconds) {
  WatcherRig rig;
  rig.run(false);
  rig.rt.run_for(95s);
  EXPECT_TRUE(rig.of_kind(true).empty());
  const auto beats = rig.of_kind(false);
  ASSERT_EQ(beats.size(), 3u);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const Duration at = std::chrono::seconds(30 * (i + 1));
    EXPECT_EQ(beats[i].first, at);
    EXPECT_EQ(beats[i].second, ServerMessage(ServerMessage::Heartbeat{kEpochAtStart + 30 * (i + 1)}));
  }
}

TEST(SessionWatcher, LockChangesAreReportedAtTheNextPoll) {
  WatcherRig rig;
  rig.screen = [](Duration at) {
    const bool locked = at >= 10s && at < 20s;
    return Reading(locked ? std::optional<std::string>("screen locked") : std::nullopt);
  };
  rig.run(false);
  rig.rt.run_for(25s);
  const auto states = rig.of_kind(true);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], std::make_pair(Duration(14s), lock_state(true, "screen locked")));
  EXPECT_EQ(states[1], std::make_pair(Duration(24s), lock_state(false)));
}

TEST(SessionWatcher, FailedReadingsAndNewReasonsSendNothing) {
  WatcherRig rig;
  // Locked with a changing reason, an error at 2 s, unlocked from 4 s.
  rig.screen = [](Duration at) -> Reading {
    if (at == 2s) return unexpected(Error("no session dictionary"));
    if (at >= 4s) return std::optional<std::string>();
    return std::optional<std::string>(at == 1s ? "screen locked" : "screensaver");
  };
  rig.run(true);
  rig.rt.run_for(5s);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0], std::make_pair(Duration(4s), lock_state(false)));
}

TEST(SessionWatcher, ALockReadingThatAlwaysRunsLateDoesNotStarveTheHeartbeat) {
  WatcherRig rig;
  // Each reading holds for 6 s: a lock tick is due every time the watcher waits.
  rig.reading_takes = 6s;
  rig.run(false);
  rig.rt.run_for(100s);
  const auto beats = rig.of_kind(false);
  ASSERT_GE(beats.size(), 2u);
  EXPECT_LE(beats[0].first, 36s);
  EXPECT_LE(beats[1].first, 66s);
  EXPECT_GE(rig.polls.size(), 10u);
}

TEST(SessionWatcher, AClosedQueueDropsTheMessagesAndOnlyTheStopTokenEndsTheWatcher) {
  WatcherRig rig;
  rig.run(std::nullopt, false);
  rig.rx->close();
  rig.rt.run_for(65s);
  EXPECT_FALSE(rig.watcher->is_finished());
  EXPECT_GE(rig.polls.size(), 15u);
  rig.stop.cancel();
  rig.rt.run_ready();
  EXPECT_TRUE(rig.watcher->is_finished());
}

TEST(SessionWatcher, TheStopTokenEndsAWatcherThatWaitsForRoom) {
  WatcherRig rig;
  for (std::size_t i = 0; i < kOutboundCapacity; ++i) ASSERT_TRUE(rig.tx.try_send(Outbound(lock_state(true))));
  rig.run(std::nullopt, false);
  rig.rt.run_for(2s);  // the first reading waits for room in the full queue
  EXPECT_EQ(rig.polls.size(), 1u);
  EXPECT_FALSE(rig.watcher->is_finished());
  rig.stop.cancel();
  rig.rt.run_ready();
  EXPECT_TRUE(rig.watcher->is_finished());
  EXPECT_EQ(rig.rx->size(), kOutboundCapacity);
}

TEST(SessionWatcher, UnixSecondsAreTenDigitsNotMilliseconds) {
  const auto system_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = system_seconds();
  const auto now = unix_seconds_now();
  const auto after = system_seconds();
  EXPECT_EQ(std::to_string(now).size(), 10u);
  EXPECT_GE(static_cast<std::int64_t>(now), before);
  EXPECT_LE(static_cast<std::int64_t>(now), after);
}

// ---- End to end ---------------------------------------------------------------------------------------------

TEST(SessionWatcherE2E, TheClientLearnsOfLockChangesAndGetsHeartbeatsUntilTheSessionEnds) {
  ServerHarness h;
  ASSERT_TRUE(h.start());
  auto c = h.authenticated_client();
  auto first = c->recv_until<ServerMessage::LockState>();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->locked);
  h.platform().set_lock_reason("screen locked");
  std::optional<ServerMessage::LockState> state;
  ASSERT_TRUE(h.advance_until(
      [&] {
        if (auto m = c->recv(1ms); m && m->is<ServerMessage::LockState>()) state = *m->get_if<ServerMessage::LockState>();
        return state.has_value();
      },
      500ms, 5s));
  EXPECT_EQ(*state, (ServerMessage::LockState{true, "screen locked"}));

  std::optional<std::uint64_t> beat;
  ASSERT_TRUE(h.advance_until(
      [&] {
        if (auto m = c->recv(1ms); m && m->is<ServerMessage::Heartbeat>()) beat = m->get_if<ServerMessage::Heartbeat>()->timestamp;
        return beat.has_value();
      },
      1s, 35s));
  EXPECT_EQ(std::to_string(*beat).size(), 10u);

  c->drop();
  ASSERT_TRUE(testing::eventually([&] { return h.server().live_sessions() == 0; }));
  const auto readings = h.platform().count(PlatformOp::LockState);
  h.advance(20s);
  EXPECT_FALSE(testing::eventually([&] { return h.platform().count(PlatformOp::LockState) > readings; }, 300ms));
}

}  // namespace
}  // namespace korvel::core
