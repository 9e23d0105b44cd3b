#pragma once

// Waiting for the first of several sources (biased and fair), and running an operation against a time
// limit or a cancellation token.

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::core {

// Waits until one of `sources` is ready and returns its index. When several are ready, the lowest index
// wins. Sources: CancellationToken, Notify, Receiver, WatchReceiver, OneShotReceiver, JoinHandle,
// TaskSet, Interval, Deadline. Nothing is taken from any source.
template <class... S>
Awaitable<std::size_t> first_ready(S&... sources) {
  const std::array<detail::Readiness*, sizeof...(S)> list{&detail::readiness_of(sources)...};
  co_return co_await detail::first_ready_of(list, 0);
}

// The rotation of a fair "first of" wait: keep one per loop.
class FairOrder {
 public:
  std::size_t next(std::size_t n) { return n == 0 ? 0 : turn_++ % n; }

 private:
  std::size_t turn_ = 0;
};

// As `first_ready`, but when several sources are ready the choice rotates from call to call, so no
// source is starved.
template <class... S>
Awaitable<std::size_t> first_ready_fair(FairOrder& order, S&... sources) {
  const std::array<detail::Readiness*, sizeof...(S)> list{&detail::readiness_of(sources)...};
  co_return co_await detail::first_ready_of(list, order.next(sizeof...(S)));
}

template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Runs `op` for at most `d`. Void operations give true when they ended in time; others give their
// value, or none on time-out. On time-out `op` is cancelled and has ended when this returns.
template <class T>
Awaitable<TimeoutResult<T>> timeout(Clock& clock, Duration d, Awaitable<T> op);

// Runs `op` until `token` fires: as `timeout`, with the token in place of the clock. A token that has
// already fired wins without starting `op`.
template <class T>
Awaitable<TimeoutResult<T>> until_cancelled(const CancellationToken& token, Awaitable<T> op);

namespace detail {
template <class T>
Awaitable<void> store_into(Awaitable<T> op, std::optional<T>* out) {
  T value = co_await std::move(op);
  out->emplace(std::move(value));
}
Awaitable<void> sleep_until_for_race(Clock& clock, TimePoint when);
Awaitable<void> token_for_race(CancellationToken token);

template <class T>
Awaitable<TimeoutResult<T>> run_racing(Awaitable<T> op, Awaitable<void> stopper) {
  if constexpr (std::is_void_v<T>) {
    co_return co_await race(std::move(op), std::move(stopper));
  } else {
    std::optional<T> out;
    const bool done = co_await race(store_into<T>(std::move(op), &out), std::move(stopper));
    if (!done) out.reset();
    co_return out;
  }
}
}  // namespace detail

template <class T>
Awaitable<TimeoutResult<T>> timeout(Clock& clock, Duration d, Awaitable<T> op) {
  const TimePoint when = clock.now() + d;
  co_return co_await detail::run_racing<T>(std::move(op), detail::sleep_until_for_race(clock, when));
}

template <class T>
Awaitable<TimeoutResult<T>> until_cancelled(const CancellationToken& token, Awaitable<T> op) {
  if (token.is_cancelled()) co_return TimeoutResult<T>{};
  co_return co_await detail::run_racing<T>(std::move(op), detail::token_for_race(token));
}

}  // namespace korvel::core
