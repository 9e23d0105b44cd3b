#pragma once

// Threads for blocking work, awaited without blocking the runtime.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::core {

// Threads for blocking work (socket bind, encoding, program runs). `run` hands a function to a pool thread
// and waits for it without blocking the runtime.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Runs `fn` on a pool thread. An exception becomes an error "blocking task failed: <what>". The wait
  // cannot be cut short: a cancelled task stops at its next wait after `fn` has returned, so `fn` may
  // use the caller's locals.
  template <class F>
  auto run(F fn) -> Awaitable<Expected<std::invoke_result_t<F&>>>;
  // Jobs handed over and not yet finished.
  std::size_t in_flight() const;
  // Waits for the queued jobs and stops the threads.
  void join();

 private:
  Awaitable<void> run_job(std::function<void()> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
std::string blocking_failure_text(std::exception_ptr error);
}

template <class F>
auto BlockingPool::run(F fn) -> Awaitable<Expected<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  struct Slot {
    explicit Slot(F f) : fn(std::move(f)) {}
    F fn;
    std::optional<Expected<R>> result;
  };
  auto slot = std::make_shared<Slot>(std::move(fn));
  // Named first: GCC 12 mishandles non-trivial temporaries inside a co_await expression.
  std::function<void()> job = [slot] {
    try {
      if constexpr (std::is_void_v<R>) {
        slot->fn();
        slot->result.emplace();
      } else {
        slot->result.emplace(slot->fn());
      }
    } catch (...) {
      slot->result.emplace(unexpected(Error(detail::blocking_failure_text(std::current_exception()))));
    }
  };
  co_await run_job(std::move(job));
  co_return std::move(*slot->result);
}

}  // namespace korvel::core
