#include "korvel-agent/runtime/awaitable.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel-agent/runtime/parker.hpp"

namespace korvel::core {

namespace asio = boost::asio;
using boost::system::error_code;

Awaitable<void> yield_now() {
  const Executor ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable_t<Executor>());
}

namespace detail {

void WakeList::add(const std::shared_ptr<Parker>& parker) {
  {
    std::lock_guard lock(mutex_);
    parkers_.push_back(parker);
    count_.store(parkers_.size(), std::memory_order_relaxed);
  }
  // Pairs with the fence in wake_all: either the waker sees this parker, or the waiter's next look at the
  // source sees the waker's change.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void WakeList::remove(const Parker* parker) {
  std::lock_guard lock(mutex_);
  std::erase_if(parkers_, [&](const auto& p) { return p.get() == parker; });
  count_.store(parkers_.size(), std::memory_order_relaxed);
}

void WakeList::wake_all() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (count_.load(std::memory_order_relaxed) == 0) return;
  // A few parkers are copied on the stack: waking happens outside the lock, and the usual list holds one.
  constexpr std::size_t kInline = 4;
  std::array<std::shared_ptr<Parker>, kInline> few;
  std::vector<std::shared_ptr<Parker>> many;
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = parkers_.size();
    if (n <= kInline) {
      std::copy(parkers_.begin(), parkers_.end(), few.begin());
    } else {
      many = parkers_;
    }
  }
  if (n <= kInline) {
    for (std::size_t i = 0; i < n; ++i) few[i]->wake();
  } else {
    for (auto& p : many) p->wake();
  }
}

namespace {

class Subscriptions {
 public:
  Subscriptions(std::span<Readiness* const> sources, const std::shared_ptr<Parker>& parker)
      : sources_(sources), parker_(parker.get()) {
    for (auto* s : sources_) s->subscribe(parker);
  }
  ~Subscriptions() {
    for (auto* s : sources_) s->unsubscribe(parker_);
  }
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

 private:
  std::span<Readiness* const> sources_;
  const Parker* parker_;
};

std::optional<std::size_t> scan(std::span<Readiness* const> sources, std::size_t first) {
  const std::size_t n = sources.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t index = (first + i) % n;
    if (sources[index]->ready()) return index;
  }
  return std::nullopt;
}

}  // namespace

Awaitable<std::size_t> first_ready_of(std::span<Readiness* const> sources, std::size_t first) {
  if (auto index = scan(sources, first)) co_return *index;
  const Executor ex = co_await asio::this_coro::executor;  // (GCC 12: no co_await inside call arguments)
  auto parker = std::make_shared<Parker>(ex);
  Subscriptions subscriptions(sources, parker);
  for (;;) {
    if (auto index = scan(sources, first)) co_return *index;
    co_await parker->park(true);
  }
}

Awaitable<void> wait_ready(Readiness& source) {
  Readiness* const one[1] = {&source};
  co_await first_ready_of(one, 0);
}

Awaitable<bool> race(Awaitable<void> op, Awaitable<void> stopper) {
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                                 asio::co_spawn(ex, std::move(stopper), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& order = std::get<0>(result);
  if (order[0] == 0) {
    if (auto e = std::get<1>(result)) std::rethrow_exception(e);
    co_return true;
  }
  // The stopper only ends with an exception when we ourselves were cancelled.
  if (auto e = std::get<2>(result)) std::rethrow_exception(e);
  co_return false;
}

}  // namespace detail

}  // namespace korvel::core
