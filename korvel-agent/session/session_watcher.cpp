// GCC 12 false positives inside the coroutine frames of the runtime kit (asio's frame allocator, and a
// variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/session/session_watcher.hpp"

#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/session/server.hpp"

namespace korvel::core {

namespace {

Awaitable<Expected<std::optional<std::string>>> read_lock_state_of(std::shared_ptr<Server> server) {
  auto platform = co_await server->platform().lock();
  co_return platform->input->lock_state();
}

}  // namespace

std::uint64_t unix_seconds_now(const Clock& clock) { return unix_seconds(clock.wall_now()); }

Awaitable<void> session_watcher(WatcherContext context, std::optional<bool> last_locked) {
  Clock& clock = *context.clock;
  std::optional<Interval> lock_poll;
  lock_poll.emplace(clock, kLockPollFast);
  Interval heartbeat(clock, kHeartbeatPeriod);
  // Both first ticks are due at once: the first poll comes one period after the start, the first heartbeat 30 s.
  (void)lock_poll->try_tick();
  (void)heartbeat.try_tick();
  std::uint8_t fast_polls_left = kFastLockPolls;
  // Neither tick may starve the other when both are due.
  FairOrder order;

  for (;;) {
    const std::size_t ready = co_await first_ready_fair(order, context.stop, *lock_poll, heartbeat);
    if (ready == 0 || context.stop.is_cancelled()) co_return;

    if (ready == 1) {
      if (!lock_poll->try_tick()) continue;
      auto reading = co_await context.read_lock_state();
      // A failed reading sends nothing and keeps the last reported state.
      if (reading) {
        const bool locked = reading->has_value();
        if (last_locked != locked) {
          last_locked = locked;
          ServerMessage report = ServerMessage::LockState{locked, std::move(*reading)};
          (void)co_await queue_message(context.outbound, std::move(report));
        }
      }
      if (fast_polls_left > 0 && --fast_polls_left == 0) {
        lock_poll.emplace(clock, kLockPollSlow);
        (void)lock_poll->try_tick();
      }
      continue;
    }

    if (!heartbeat.try_tick()) continue;
    const std::uint64_t timestamp = context.unix_seconds();
    ServerMessage beat = ServerMessage::Heartbeat{timestamp};
    // A closed queue (the writer has ended) drops it; only the stop token ends the watcher.
    (void)co_await queue_message(context.outbound, std::move(beat));
  }
}

void start_session_watcher(Session& session, CancellationToken stop, std::optional<bool> last_locked) {
  WatcherContext context;
  context.outbound = session.outbound;
  context.stop = stop;
  context.clock = session.server->runtime().clock;
  std::shared_ptr<Server> server = session.server;
  context.read_lock_state = [server] { return read_lock_state_of(server); };
  context.unix_seconds = [clock = context.clock] { return unix_seconds_now(*clock); };
  auto watching = session_watcher(std::move(context), last_locked);
  // Detached: nobody waits for it; it ends when `stop` fires.
  (void)spawn(session.server->runtime().executor, std::move(watching), stop);
}

}  // namespace korvel::core
