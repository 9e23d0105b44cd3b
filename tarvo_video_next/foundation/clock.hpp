#pragma once

// Time for the video app: every clock reading, sleep, time-out and periodic tick goes through a `Clock` and
// a `TimerSource`. The app runs on `SystemClock` and `QtTimerSource` (qt_timers.hpp); tests run on
// `VirtualTime`, which is both and moves only when the test advances it.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tarvo_video_next/foundation/iso_time.hpp"
#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

using Duration = std::chrono::milliseconds;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC).
  virtual UtcTime now() const = 0;
  // A clock that never jumps, for stopwatches.
  virtual MonoTime monotonic() const = 0;
  // The wall clock as local time without a zone designator.
  std::string localIsoNow() const { return formatIsoLocal(now()); }
};

using TimerId = std::uint64_t;

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // Calls `fire` once after `delay`. The id stays valid until it fires or is cancelled.
  virtual TimerId singleShot(Duration delay, std::function<void()> fire) = 0;
  // Calls `tick` every `period` until cancelled.
  virtual TimerId periodic(Duration period, std::function<void()> tick) = 0;
  // Stops a timer; nothing happens for an id that has fired or is unknown.
  virtual void cancel(TimerId id) = 0;
};

// Cancels a timer when it leaves its scope, however it leaves (a coroutine frame that is destroyed included).
class TimerGuard {
 public:
  TimerGuard(TimerSource& timers, TimerId id) : timers_(timers), id_(id) {}
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;
  ~TimerGuard() { timers_.cancel(id_); }

 private:
  TimerSource& timers_;
  TimerId id_;
};

class SystemClock : public Clock {
 public:
  UtcTime now() const override;
  MonoTime monotonic() const override;
};

// Awaitable pause: `co_await sleepFor(timers, 2s)`. Destroying the waiting coroutine cancels the timer.
class SleepAwaiter {
 public:
  SleepAwaiter(TimerSource& timers, Duration delay) : timers_(timers), delay_(delay) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter() {
    if (armed_) timers_.cancel(id_);
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    armed_ = true;
    id_ = timers_.singleShot(delay_, [this, h] {
      armed_ = false;
      h.resume();
    });
  }
  void await_resume() const noexcept {}

 private:
  TimerSource& timers_;
  Duration delay_;
  TimerId id_ = 0;
  bool armed_ = false;
};

inline SleepAwaiter sleepFor(TimerSource& timers, Duration delay) { return SleepAwaiter(timers, delay); }

// Test time: a clock and a timer source that stand still until `advance` moves them. Timers fire in order of
// their due time (then of their start), each seeing the clock at its own due time.
class VirtualTime : public Clock, public TimerSource {
 public:
  explicit VirtualTime(UtcTime start = UtcTime{std::chrono::seconds{1767225600}});  // 2026-01-01T00:00:00Z

  UtcTime now() const override { return start_ + std::chrono::duration_cast<std::chrono::microseconds>(elapsed_); }
  MonoTime monotonic() const override { return MonoTime{} + std::chrono::hours{1} + elapsed_; }

  TimerId singleShot(Duration delay, std::function<void()> fire) override;
  TimerId periodic(Duration period, std::function<void()> tick) override;
  void cancel(TimerId id) override;

  // Moves time forward by `d`, firing every timer that falls due on the way.
  void advance(Duration d);
  // Fires the timers due now (zero delays).
  void runDue() { advance(Duration{0}); }
  // Sets the wall clock (the monotonic clock does not move).
  void setNow(UtcTime t);

  std::size_t activeTimers() const { return timers_.size(); }
  // How many timers were ever started: lets a test wait until code has reached a given wait.
  std::uint64_t timersStarted() const { return next_id_ - 1; }
  // Time until the next timer falls due; negative when none is active.
  Duration nextDue() const;

 private:
  struct Timer {
    Duration period{0};
    std::function<void()> fn;
  };
  UtcTime start_;
  std::chrono::nanoseconds elapsed_{0};
  TimerId next_id_ = 1;
  std::map<std::pair<std::chrono::nanoseconds, TimerId>, Timer> timers_;
  std::map<TimerId, std::chrono::nanoseconds> due_;
};

}  // namespace tarvo
