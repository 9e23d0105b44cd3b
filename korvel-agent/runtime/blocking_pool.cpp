#include "korvel-agent/runtime/blocking_pool.hpp"

#include <atomic>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel-agent/runtime/parker.hpp"

namespace korvel::core {

namespace asio = boost::asio;
using boost::system::error_code;

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads == 0 ? 1 : threads) {}
  asio::thread_pool pool;
  std::atomic<std::size_t> in_flight{0};
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

std::size_t BlockingPool::in_flight() const { return impl_->in_flight.load(); }

void BlockingPool::join() { impl_->pool.join(); }

Awaitable<void> BlockingPool::run_job(std::function<void()> job) {
  const Executor ex = co_await asio::this_coro::executor;
  auto parker = std::make_shared<detail::Parker>(ex);
  // From here on the wait must not be cut short: `job` may use the caller's locals.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  impl_->in_flight.fetch_add(1);
  asio::post(impl_->pool, [job = std::move(job), parker, impl = impl_.get()] {
    job();
    parker->wake();
    impl->in_flight.fetch_sub(1);  // after the wake-up is queued, so an idle check never misses it
  });
  co_await parker->park(false);
  co_await asio::this_coro::throw_if_cancelled(throwing);
}

}  // namespace korvel::core
