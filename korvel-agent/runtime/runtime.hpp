#pragma once

// The agent's runtime: a multi-threaded io_context, the blocking pool and the steady clock, and the
// context a component is given to run its tasks.

#include <memory>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/blocking_pool.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/task.hpp"

namespace korvel::core {

// What a component needs of the runtime: where its tasks run, the clock and the blocking pool. Cheap to
// copy.
struct RuntimeContext {
  Executor executor;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<BlockingPool> blocking;
};

// The agent's runtime: a multi-threaded io_context, the blocking pool and the steady clock.
class Runtime {
 public:
  // `workers` 0 means one per hardware thread.
  explicit Runtime(unsigned workers = 0, std::size_t blocking_threads = 16);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers; tasks still waiting are dropped.
  ~Runtime();

  RuntimeContext context() const;
  Executor executor() const;
  // Runs `task` and blocks the calling thread (not a runtime thread) until it ends.
  template <class T>
  TaskResult<T> block_on(Awaitable<T> task) {
    return spawn(executor(), std::move(task)).join_blocking();
  }
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::core
