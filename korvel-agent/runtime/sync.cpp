#include "korvel-agent/runtime/sync.hpp"

#include <deque>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "korvel-agent/runtime/parker.hpp"

namespace korvel::core {

namespace asio = boost::asio;
using boost::system::error_code;

struct Notify::State final : detail::Readiness {
  bool ready() override {
    std::lock_guard lock(mutex);
    return permit;
  }
  void subscribe(const std::shared_ptr<detail::Parker>& p) override { wake.add(p); }
  void unsubscribe(const detail::Parker* p) override { wake.remove(p); }
  std::mutex mutex;
  bool permit = false;
  detail::WakeList wake;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->permit = true;
  }
  state_->wake.wake_all();
}

bool Notify::try_take() const {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

Awaitable<void> Notify::notified() const {
  auto st = state_;
  for (;;) {
    {
      std::lock_guard lock(st->mutex);
      if (std::exchange(st->permit, false)) co_return;
    }
    co_await detail::wait_ready(*st);
  }
}

detail::Readiness& Notify::ready_source() const { return *state_; }

namespace detail {

struct PermitQueue {
  struct Waiter {
    Waiter(std::size_t count, std::shared_ptr<Parker> p) : n(count), parker(std::move(p)) {}
    std::size_t n;
    std::shared_ptr<Parker> parker;
    bool granted = false;
  };

  explicit PermitQueue(std::size_t initial) : permits(initial) {}

  // Under the lock: hands free permits to the waiters at the front, in order.
  void grant(std::vector<std::shared_ptr<Parker>>& wake) {
    while (!queue.empty() && queue.front()->n <= permits) {
      auto& w = queue.front();
      permits -= w->n;
      w->granted = true;
      wake.push_back(w->parker);
      queue.pop_front();
    }
  }

  void release(std::size_t n) {
    std::vector<std::shared_ptr<Parker>> wake;
    {
      std::lock_guard lock(mutex);
      permits += n;
      grant(wake);
    }
    for (auto& p : wake) p->wake();
  }

  // A waiter gives up: granted permits go back; otherwise it leaves the queue, which may let the
  // waiters behind it through.
  void withdraw(const std::shared_ptr<Waiter>& w) {
    std::vector<std::shared_ptr<Parker>> wake;
    {
      std::lock_guard lock(mutex);
      if (w->granted) {
        permits += w->n;
      } else {
        std::erase(queue, w);
      }
      grant(wake);
    }
    for (auto& p : wake) p->wake();
  }

  bool is_granted(const Waiter& w) {
    std::lock_guard lock(mutex);
    return w.granted;
  }

  // Takes the permits at once, or queues a waiter.
  std::shared_ptr<Waiter> take_or_queue(std::size_t n, std::shared_ptr<Parker> parker) {
    std::lock_guard lock(mutex);
    if (queue.empty() && permits >= n) {
      permits -= n;
      return nullptr;
    }
    auto w = std::make_shared<Waiter>(n, std::move(parker));
    queue.push_back(w);
    return w;
  }

  std::mutex mutex;
  std::size_t permits;
  std::deque<std::shared_ptr<Waiter>> queue;
};

namespace {
struct WithdrawGuard {
  std::shared_ptr<PermitQueue> q;
  std::shared_ptr<PermitQueue::Waiter> w;
  ~WithdrawGuard() {
    if (w) q->withdraw(w);
  }
};
}  // namespace

}  // namespace detail

Semaphore::Permit::Permit(Permit&& other) noexcept
    : queue_(std::move(other.queue_)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (queue_ && count_) queue_->release(count_);
  queue_.reset();
  count_ = 0;
}

void Semaphore::Permit::forget() {
  queue_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : queue_(std::make_shared<detail::PermitQueue>(permits)) {}

Awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) const {
  auto q = queue_;
  const Executor ex = co_await asio::this_coro::executor;
  auto parker = std::make_shared<detail::Parker>(ex);
  auto waiter = q->take_or_queue(n, parker);
  if (!waiter) co_return Permit(q, n);
  detail::WithdrawGuard guard{q, waiter};
  while (!q->is_granted(*waiter)) co_await parker->park(true);
  guard.w.reset();
  co_return Permit(q, n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lock(queue_->mutex);
  if (!queue_->queue.empty() || queue_->permits < n) return std::nullopt;
  queue_->permits -= n;
  return Permit(queue_, n);
}

Semaphore::Permit Semaphore::acquire_blocking(std::size_t n) const {
  auto parker = std::make_shared<detail::Parker>();
  auto waiter = queue_->take_or_queue(n, parker);
  if (waiter) {
    while (!queue_->is_granted(*waiter)) parker->park_blocking();
  }
  return Permit(queue_, n);
}

void Semaphore::add_permits(std::size_t n) const { queue_->release(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->permits;
}

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto permit = co_await sem_.acquire(1);
  co_return Guard(std::move(permit));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (auto permit = sem_.try_acquire(1)) return Guard(std::move(*permit));
  return std::nullopt;
}

AsyncMutex::Guard AsyncMutex::lock_blocking() { return Guard(sem_.acquire_blocking(1)); }

}  // namespace korvel::core
