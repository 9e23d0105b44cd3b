#pragma once

// The async runtime kit: the few primitives every task of the agent leans on, built on Boost.Asio
// coroutines. Every task is a coroutine (`Awaitable<T>`) spawned on its own strand; a task stops at its
// next wait when its cancellation token fires. Every timer goes through a `Clock`, so tests can run the
// kit in virtual time (`ManualClock`).
//
// Waiting on several sources at once: `first_ready` (biased) and `first_ready_fair` wait until one of
// several sources is ready without taking anything from it; the caller then takes the item with the
// source's own call (`try_recv`, `try_tick`, ...). Nothing is ever lost to the sources that were not chosen.
//
// Compiler note (GCC 12, our toolchain): a temporary of aggregate type -- a brace-initialised struct, a
// lambda with captures, a braced argument -- created in a statement that contains `co_await` is destroyed
// twice. Name such values in a statement of their own and move them in:
//     Outbound item{...};                        // not: co_await tx.send(Outbound{...});
//     co_await tx.send(std::move(item));
// Likewise keep `co_await` out of call arguments: `auto ex = co_await this_coro::executor;` first.
//
// This header holds what every piece of the kit shares: the executor and awaitable types, and the
// readiness protocol through which "first of several" waits watch their sources.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvel::core {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Lets the tasks that are ready to run on this executor go first, then resumes.
Awaitable<void> yield_now();

namespace detail {

class Parker;  // one parked waiter (parker.hpp)

// What a "first of" wait needs from a source: whether it is ready now (without taking anything), and a
// way to be woken when it may have become ready.
class Readiness {
 public:
  virtual bool ready() = 0;
  virtual void subscribe(const std::shared_ptr<Parker>& parker) = 0;
  virtual void unsubscribe(const Parker* parker) = 0;

 protected:
  ~Readiness() = default;
};

// Parkers waiting for a change of one source. Thread-safe.
class WakeList {
 public:
  void add(const std::shared_ptr<Parker>& parker);
  void remove(const Parker* parker);
  // Wakes every parker on the list (they stay on it until they remove themselves). With nobody on the list
  // it takes no lock. The caller changes the source's state before calling, and a waiter subscribes before
  // it looks at that state: one of the two sees the other.
  void wake_all();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Parker>> parkers_;
  std::atomic<std::size_t> count_{0};  // parkers_.size(), read without the lock
};

// Waits until `source` is ready. Throws operation_aborted when the task is cancelled.
Awaitable<void> wait_ready(Readiness& source);
// Waits until one of `sources` is ready; checks them starting at `first` and wrapping around.
Awaitable<std::size_t> first_ready_of(std::span<Readiness* const> sources, std::size_t first);
// Runs `op` and `stopper` side by side until one ends, then cancels the other and waits for it.
// True when `op` ended first; an exception of the winner is rethrown.
Awaitable<bool> race(Awaitable<void> op, Awaitable<void> stopper);

template <class S>
Readiness& readiness_of(S& source) {
  return source.ready_source();
}

}  // namespace detail

}  // namespace korvel::core
