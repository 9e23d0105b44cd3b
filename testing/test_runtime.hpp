#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/blocking_pool.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/runtime.hpp"
#include "korvel-agent/runtime/task.hpp"

namespace korvel::testing {

// A runtime for tests: one io_context run by the test thread, a `ManualClock` and a small blocking pool.
// Time only moves when the test lets it, so 15 s and 300 s behaviours run at once and deterministically.
class TestRuntime {
 public:
  explicit TestRuntime(std::size_t blocking_threads = 2);
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;
  ~TestRuntime();

  core::Executor executor() const;
  core::ManualClock& clock() { return *clock_; }
  core::BlockingPool& blocking() { return *blocking_; }
  core::RuntimeContext context() const;

  // Runs everything that can run without time moving (waiting for blocking jobs to come back).
  void run_ready();
  // Runs until nothing can run, moving time to each next timer in turn; stops before a timer beyond
  // `limit` from now.
  void run_until_idle(core::Duration limit = std::chrono::hours(24));
  // Lets `d` of time pass: each timer inside it fires at its time, with everything runnable run in between.
  void run_for(core::Duration d);

  // Spawns `task` and runs (moving time as needed) until it ends; none when it is still waiting at the
  // end of `limit`.
  template <class T>
  std::optional<core::TaskResult<T>> run(core::Awaitable<T> task,
                                         core::Duration limit = std::chrono::hours(24)) {
    auto handle = core::spawn(executor(), std::move(task));
    const auto end = clock().now() + limit;
    for (;;) {
      run_ready();
      if (handle.is_finished()) return handle.join_blocking();
      const auto next = clock().next_deadline();
      if (!next || *next > end) return std::nullopt;
      clock().advance_to(*next);
    }
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<core::ManualClock> clock_;
  std::shared_ptr<core::BlockingPool> blocking_;
};

}  // namespace korvel::testing
