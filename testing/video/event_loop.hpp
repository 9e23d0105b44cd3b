#pragma once

// Driving coroutines from a test: the Qt event loop runs in real time (sockets, the fake's thread), while
// the code's own timers run on a VirtualTime that the test advances.

#include <chrono>
#include <functional>
#include <stdexcept>

#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo::testing {

// Runs the event loop until `done` holds or `limit` (real time) passes; false on the latter.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the event loop for `d` of real time.
void spinFor(std::chrono::milliseconds d);

// Deletes the objects whose deletion was deferred to the event loop (sockets let go of by their owners).
void flushDeferredDeletes();

// Runs a task that needs no event loop (in-memory stores, virtual time) and returns its result; a test
// failure when it did not finish.
template <typename T>
T runNow(Task<T> task) {
  task.start();
  if (!task.done()) throw std::runtime_error("the task waits for something");
  return task.result();
}

// Starts `task` and runs the event loop until it ends; returns its result or rethrows its exception.
template <typename T>
T await(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  task.start();
  if (!spinUntil([&] { return task.done(); }, limit)) throw std::runtime_error("the task did not finish in time");
  return task.result();
}

}  // namespace tarvo::testing
