#pragma once

// Driving a virtual-time test runtime while real sockets are in use: handlers run as I/O completes, and
// virtual time moves only where the test allows it, never on its own while I/O is in flight.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "testing/test_runtime.hpp"

namespace korvel::testing {

// Runs ready work, waiting briefly in real time between polls, until `done()` holds. Virtual time moves
// only to a deadline at most `auto_advance` ahead (short pauses); longer waits stay for the test to
// release. False when `real_limit` passes first.
inline bool drive_until(TestRuntime& rt, const std::function<bool()>& done,
                        core::Duration auto_advance = core::Duration::zero(),
                        std::chrono::milliseconds real_limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + real_limit;
  for (;;) {
    rt.run_ready();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    const auto next = rt.clock().next_deadline();
    if (next && *next - rt.clock().now() <= auto_advance) {
      rt.clock().advance_to(*next);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Drives until the task has ended and returns its result; throws when `real_limit` passes first.
template <class T>
core::TaskResult<T> drive(TestRuntime& rt, core::JoinHandle<T>& handle,
                          core::Duration auto_advance = core::Duration::zero(),
                          std::chrono::milliseconds real_limit = std::chrono::seconds(20)) {
  if (!drive_until(rt, [&] { return handle.is_finished(); }, auto_advance, real_limit)) {
    throw std::runtime_error("task still running after the real-time limit");
  }
  return handle.join_blocking();
}

// Runs real I/O for `d` of real time without moving virtual time (to let things that should not happen
// have their chance).
inline void settle(TestRuntime& rt, std::chrono::milliseconds d = std::chrono::milliseconds(50)) {
  drive_until(rt, [] { return false; }, core::Duration::zero(), d);
}

}  // namespace korvel::testing
