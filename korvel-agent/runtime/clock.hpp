#pragma once

// Clocks and timers: every timer of the agent goes through a `Clock`, so tests run in virtual time
// (`ManualClock`). Sleeps, deadlines and intervals. The clock also gives the wall-clock time for timestamps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::core {

using WallTime = std::chrono::system_clock::time_point;

// A timer registered with a clock.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Stops the timer; its callback does not run afterwards unless it is already running.
  virtual void cancel() = 0;
};

// The source of time for every timer of the agent. Production code uses `SteadyClock`; tests inject a
// `ManualClock` and move time themselves.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Calls `fire` once when the clock reaches `when`, unless cancelled first. `fire` must be cheap and
  // thread-safe: it may run on any thread, or at once inside this call when `when` has passed.
  // `executor` is the waiting task's executor.
  virtual std::shared_ptr<ClockTimer> schedule(const Executor& executor, TimePoint when,
                                               std::function<void()> fire) = 0;
  // The wall-clock time, for timestamps only (it may jump): never for timers.
  virtual WallTime wall_now() const = 0;
};

// The process's real clock: steady time and the system's wall clock, for code that is given no clock.
Clock& real_clock();

// Whole milliseconds and seconds since the Unix epoch; 0 before it.
std::uint64_t unix_millis(WallTime t);
std::uint64_t unix_seconds(WallTime t);

// Real monotonic time (std::chrono::steady_clock) with Asio timers, and the system's wall clock.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override;
  std::shared_ptr<ClockTimer> schedule(const Executor& executor, TimePoint when,
                                       std::function<void()> fire) override;
  WallTime wall_now() const override;
};

// Virtual time for tests: time stands still until `advance` moves it, and each timer fires, in deadline
// order, as time passes it. Its wall clock starts at `wall_start` and moves with it. Thread-safe.
class ManualClock final : public Clock {
 public:
  // 2023-11-14 22:13:20 UTC.
  static constexpr WallTime kWallStart = WallTime(std::chrono::seconds(1'700'000'000));

  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1000)), WallTime wall_start = kWallStart);
  TimePoint now() const override;
  std::shared_ptr<ClockTimer> schedule(const Executor& executor, TimePoint when,
                                       std::function<void()> fire) override;
  WallTime wall_now() const override;

  // Moves time forward by `d`, firing every timer it passes (timers with equal deadlines in the order
  // they were scheduled). The fired waits complete when their executor next runs.
  void advance(Duration d);
  void advance_to(TimePoint t);
  // The earliest pending deadline.
  std::optional<TimePoint> next_deadline() const;
  std::size_t pending_timers() const;

  struct State;  // clock.cpp

 private:
  std::shared_ptr<State> state_;
};

Awaitable<void> sleep_until(Clock& clock, TimePoint when);
Awaitable<void> sleep_for(Clock& clock, Duration d);

// A deadline as a source for `first_ready`: ready once the clock has reached it.
class Deadline final : private detail::Readiness {
 public:
  Deadline(Clock& clock, TimePoint when) : clock_(&clock), when_(when) {}
  static Deadline after(Clock& clock, Duration d);
  bool expired() const;
  TimePoint when() const { return when_; }
  detail::Readiness& ready_source() { return *this; }

 private:
  bool ready() override { return expired(); }
  void subscribe(const std::shared_ptr<detail::Parker>& parker) override;
  void unsubscribe(const detail::Parker* parker) override;
  Clock* clock_;
  TimePoint when_;
  std::vector<std::pair<const detail::Parker*, std::shared_ptr<ClockTimer>>> timers_;
};

// A periodic timer. The first tick is due at once; each later tick one period after the previous one.
// Ticks missed while the owner was busy are skipped, not made up: a late tick is delivered once, and
// the next one falls on the next period boundary after now. Owned by one task.
class Interval final : private detail::Readiness {
 public:
  Interval(Clock& clock, Duration period);
  // Waits for the next tick and returns its scheduled time.
  Awaitable<TimePoint> tick();
  // The due tick, if there is one, without waiting.
  std::optional<TimePoint> try_tick();
  // The next tick is one period from now.
  void reset();
  Duration period() const { return period_; }
  TimePoint next_tick() const { return next_; }
  detail::Readiness& ready_source() { return *this; }

 private:
  bool ready() override;
  void subscribe(const std::shared_ptr<detail::Parker>& parker) override;
  void unsubscribe(const detail::Parker* parker) override;
  Clock* clock_;
  Duration period_;
  TimePoint next_;
  std::vector<std::pair<const detail::Parker*, std::shared_ptr<ClockTimer>>> timers_;
};

}  // namespace korvel::core
