#include "korvel-agent/runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "korvel-agent/base/logging.hpp"

namespace korvel::core {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// ---------------------------------------------------------------------------------------------------------
// Parker

class ParkingService;

class Parker : public std::enable_shared_from_this<Parker> {
 public:
  Parker() = default;  // for blocking waits only
  explicit Parker(Executor ex) : ex_(std::move(ex)) {}

  const Executor& executor() const { return ex_; }

  void wake() {
    Handler h;
    Executor work;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        h.swap(handler_);  // (any_completion_handler's move assignment recurses in this Asio)
        work = std::move(work_);
      } else {
        woken_ = true;
      }
    }
    cv_.notify_all();
    if (h) complete(std::move(h), error_code(), std::move(work));
  }

  void reset() {
    std::lock_guard lock(mutex_);
    woken_ = false;
  }

  // Completes when woken. A cancellable park throws operation_aborted when the coroutine is cancelled.
  Awaitable<void> park(bool cancellable) {
    auto self = shared_from_this();  // keeps the parker alive while parked
    // The initiation holds a plain pointer: GCC 12 may destroy it twice when the wait ends in an exception.
    Parker* raw = self.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(error_code)>(
        [raw, cancellable](auto handler) { raw->start(std::move(handler), cancellable); }, asio::use_awaitable);
  }

  void park_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

  void cancel_park() {
    Handler h;
    Executor work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      h.swap(handler_);
      work = std::move(work_);
    }
    complete(std::move(h), asio::error::operation_aborted, std::move(work));
  }

  // The execution context shuts down: drop the parked coroutine without resuming it.
  void abandon() {
    Handler h;
    Executor work;
    {
      std::lock_guard lock(mutex_);
      h.swap(handler_);
      work = std::move(work_);
      service_ = nullptr;
    }
  }

 private:
  using Handler = asio::any_completion_handler<void(error_code)>;

  struct CancelPark {
    std::weak_ptr<Parker> parker;
    void operator()(asio::cancellation_type_t) const {
      if (auto p = parker.lock()) p->cancel_park();
    }
  };

  template <class H>
  void start(H handler, bool cancellable);
  void complete(Handler h, error_code ec, Executor work);

  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  Handler handler_;
  Executor work_;
  ParkingService* service_ = nullptr;
  Executor ex_;
};

// Keeps track of the coroutines parked on an execution context, so that they are destroyed with it
// (a parked coroutine is owned by its parker, and the parker by the coroutine's frame).
class ParkingService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkingService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Parker>& p) {
    std::lock_guard lock(mutex_);
    parked_[p.get()] = p;
  }
  void remove(const Parker* p) {
    std::lock_guard lock(mutex_);
    parked_.erase(p);
  }

 private:
  void shutdown() override {
    std::unordered_map<const Parker*, std::weak_ptr<Parker>> parked;
    {
      std::lock_guard lock(mutex_);
      parked.swap(parked_);
    }
    for (auto& [raw, weak] : parked) {
      if (auto p = weak.lock()) p->abandon();
    }
  }

  std::mutex mutex_;
  std::unordered_map<const Parker*, std::weak_ptr<Parker>> parked_;
};

template <class H>
void Parker::start(H handler, bool cancellable) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(mutex_);
  if (woken_) {
    woken_ = false;
    lock.unlock();
    complete(Handler(std::move(handler)), error_code(), Executor());
    return;
  }
  Handler stored(std::move(handler));
  handler_.swap(stored);
  work_ = asio::prefer(ex_, asio::execution::outstanding_work.tracked);
  if (!service_) service_ = &asio::use_service<ParkingService>(asio::query(ex_, asio::execution::context));
  ParkingService* service = service_;
  lock.unlock();
  service->add(shared_from_this());
  if (cancellable && slot.is_connected()) slot.template emplace<CancelPark>(CancelPark{weak_from_this()});
}

void Parker::complete(Handler h, error_code ec, Executor work) {
  ParkingService* service;
  {
    std::lock_guard lock(mutex_);
    service = service_;
  }
  if (service) service->remove(this);
  // Always posted: the waiter resumes on its own executor, never inside the waker's call.
  asio::post(ex_, [h = std::move(h), ec, work = std::move(work)]() mutable { std::move(h)(ec); });
}

// ---------------------------------------------------------------------------------------------------------
// WakeList, first-ready waits, race

void WakeList::add(const std::shared_ptr<Parker>& parker) {
  std::lock_guard lock(mutex_);
  parkers_.push_back(parker);
}

void WakeList::remove(const Parker* parker) {
  std::lock_guard lock(mutex_);
  std::erase_if(parkers_, [&](const auto& p) { return p.get() == parker; });
}

void WakeList::wake_all() {
  std::vector<std::shared_ptr<Parker>> parkers;
  {
    std::lock_guard lock(mutex_);
    if (parkers_.empty()) return;
    parkers = parkers_;
  }
  for (auto& p : parkers) p->wake();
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

// ---------------------------------------------------------------------------------------------------------
// Cancellation

struct CancellationToken::State final : detail::Readiness {
  ~State() {
    if (parent && parent_registration) parent->remove(parent_registration);
  }

  bool ready() override { return cancelled.load(std::memory_order_acquire); }
  void subscribe(const std::shared_ptr<detail::Parker>& p) override { wake.add(p); }
  void unsubscribe(const detail::Parker* p) override { wake.remove(p); }

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
    wake.wake_all();
  }

  // 0 when already cancelled (then `fn` has run here).
  std::uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      if (!cancelled.load(std::memory_order_relaxed)) {
        const auto id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(mutex);
    if (auto it = callbacks.find(id); it != callbacks.end()) {
      dropped = std::move(it->second);
      callbacks.erase(it);
    }
  }

  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  detail::WakeList wake;
  std::shared_ptr<State> parent;
  std::uint64_t parent_registration = 0;
};

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
  if (id_ != 0) {
    if (auto st = state_.lock()) std::static_pointer_cast<CancellationToken::State>(st)->remove(id_);
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  c->parent = state_;
  std::weak_ptr<State> weak = c;
  c->parent_registration = state_->add([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return CancellationToken(std::move(c));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->ready(); }

Awaitable<void> CancellationToken::cancelled() const {
  auto st = state_;
  co_await detail::wait_ready(*st);
}

CancellationRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  const auto id = state_->add(std::move(fn));
  if (id == 0) return {};
  return CancellationRegistration(std::weak_ptr<void>(state_), id);
}

detail::Readiness& CancellationToken::ready_source() const { return *state_; }

// ---------------------------------------------------------------------------------------------------------
// Clocks

namespace {

struct SteadyTimer final : ClockTimer {
  explicit SteadyTimer(const Executor& ex) : timer(ex) {}
  void cancel() override { timer.cancel(); }
  asio::steady_timer timer;
};

struct NoTimer final : ClockTimer {
  void cancel() override {}
};

}  // namespace

TimePoint SteadyClock::now() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<ClockTimer> SteadyClock::schedule(const Executor& executor, TimePoint when,
                                                  std::function<void()> fire) {
  auto t = std::make_shared<SteadyTimer>(executor);
  t->timer.expires_at(when);
  t->timer.async_wait([t, fire = std::move(fire)](const error_code& ec) {
    if (!ec) fire();
  });
  return t;
}

struct ManualClock::State {
  using Key = std::pair<TimePoint, std::uint64_t>;
  mutable std::mutex mutex;
  TimePoint now;
  std::uint64_t next_seq = 0;
  std::map<Key, std::function<void()>> timers;
};

namespace {
struct ManualTimer final : ClockTimer {
  ManualTimer(std::weak_ptr<ManualClock::State> s, ManualClock::State::Key k) : st(std::move(s)), key(k) {}
  void cancel() override {
    auto s = st.lock();
    if (!s) return;
    std::function<void()> dropped;
    std::lock_guard lock(s->mutex);
    if (auto it = s->timers.find(key); it != s->timers.end()) {
      dropped = std::move(it->second);
      s->timers.erase(it);
    }
  }
  std::weak_ptr<ManualClock::State> st;
  ManualClock::State::Key key;
};
}  // namespace

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::shared_ptr<ClockTimer> ManualClock::schedule(const Executor&, TimePoint when, std::function<void()> fire) {
  State::Key key;
  {
    std::lock_guard lock(state_->mutex);
    if (when > state_->now) {
      key = {when, state_->next_seq++};
      state_->timers.emplace(key, std::move(fire));
      return std::make_shared<ManualTimer>(state_, key);
    }
  }
  fire();
  return std::make_shared<NoTimer>();
}

void ManualClock::advance(Duration d) { advance_to(now() + d); }

void ManualClock::advance_to(TimePoint t) {
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->timers.begin();
      if (it == state_->timers.end() || it->first.first > t) {
        if (t > state_->now) state_->now = t;
        return;
      }
      if (it->first.first > state_->now) state_->now = it->first.first;
      fire = std::move(it->second);
      state_->timers.erase(it);
    }
    fire();
  }
}

std::optional<TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  return state_->timers.begin()->first.first;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

Awaitable<void> sleep_until(Clock& clock, TimePoint when) {
  if (clock.now() >= when) co_return;
  Deadline deadline(clock, when);
  co_await detail::wait_ready(deadline.ready_source());
}

Awaitable<void> sleep_for(Clock& clock, Duration d) { return sleep_until(clock, clock.now() + d); }

namespace detail {
Awaitable<void> sleep_until_for_race(Clock& clock, TimePoint when) { return sleep_until(clock, when); }
Awaitable<void> token_for_race(CancellationToken token) { co_await token.cancelled(); }
}  // namespace detail

Deadline Deadline::after(Clock& clock, Duration d) { return Deadline(clock, clock.now() + d); }

bool Deadline::expired() const { return clock_->now() >= when_; }

void Deadline::subscribe(const std::shared_ptr<detail::Parker>& parker) {
  timers_.emplace_back(parker.get(), clock_->schedule(parker->executor(), when_, [parker] { parker->wake(); }));
}

void Deadline::unsubscribe(const detail::Parker* parker) {
  std::erase_if(timers_, [&](auto& entry) {
    if (entry.first != parker) return false;
    entry.second->cancel();
    return true;
  });
}

Interval::Interval(Clock& clock, Duration period)
    : clock_(&clock), period_(period > Duration::zero() ? period : Duration(1)), next_(clock.now()) {}

bool Interval::ready() { return clock_->now() >= next_; }

std::optional<TimePoint> Interval::try_tick() {
  const TimePoint now = clock_->now();
  if (now < next_) return std::nullopt;
  const TimePoint tick = next_;
  next_ += period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;  // skip the missed ticks
  return tick;
}

Awaitable<TimePoint> Interval::tick() {
  for (;;) {
    if (auto t = try_tick()) co_return *t;
    co_await detail::wait_ready(*this);
  }
}

void Interval::reset() { next_ = clock_->now() + period_; }

void Interval::subscribe(const std::shared_ptr<detail::Parker>& parker) {
  timers_.emplace_back(parker.get(), clock_->schedule(parker->executor(), next_, [parker] { parker->wake(); }));
}

void Interval::unsubscribe(const detail::Parker* parker) {
  std::erase_if(timers_, [&](auto& entry) {
    if (entry.first != parker) return false;
    entry.second->cancel();
    return true;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Notify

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

// ---------------------------------------------------------------------------------------------------------
// Semaphore and mutex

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

// ---------------------------------------------------------------------------------------------------------
// Tasks

namespace detail {

TaskBase::TaskBase(Executor strand, CancellationToken token) : strand_(std::move(strand)), token_(std::move(token)) {}

TaskBase::~TaskBase() = default;

bool TaskBase::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskBase::abort() const { token_.cancel(); }

void TaskBase::detach() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    detached_ = true;
    if (!failed_unseen_) return;
    failed_unseen_ = false;
    failure = failure_;
  }
  logger("core::runtime")->warn("Task ended abnormally: {}", failure);
}

void TaskBase::wait_blocking() {
  auto parker = std::make_shared<Parker>();
  joiners_.add(parker);
  while (!finished()) parker->park_blocking();
  joiners_.remove(parker.get());
}

void TaskBase::end_with(TaskResult<void> summary) {
  std::function<void(const TaskResult<void>&)> notify;
  CancellationRegistration dropped;
  bool log = false;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    notify = std::move(on_end);
    dropped = std::move(registration_);
    if (!summary && !summary.error().cancelled()) {
      failure_ = summary.error().message();
      if (detached_) {
        log = true;
      } else {
        failed_unseen_ = true;
      }
    }
  }
  if (log) logger("core::runtime")->warn("Task ended abnormally: {}", summary.error().message());
  if (notify) notify(summary);
  joiners_.wake_all();
}

void TaskBase::set_registration(CancellationRegistration registration) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      registration_ = std::move(registration);
      return;
    }
  }
  // Ended already: `registration` is dropped here, outside the lock.
}

void TaskBase::request_abort() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->done_on_strand) self->signal.emit(asio::cancellation_type::terminal);
  });
}

TaskError TaskBase::classify(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && token_.is_cancelled()) {
      return TaskError(TaskError::Kind::Cancelled, "cancelled");
    }
    return TaskError(TaskError::Kind::Failed, e.what());
  } catch (const std::exception& e) {
    return TaskError(TaskError::Kind::Failed, e.what());
  } catch (...) {
    return TaskError(TaskError::Kind::Failed, "unknown exception");
  }
}

Executor new_strand(const Executor& ex) {
  Executor base = ex;
  for (;;) {
    if (const auto* s = base.target<asio::strand<Executor>>()) {
      base = s->get_inner_executor();
    } else if (const auto* s2 = base.target<asio::strand<asio::io_context::executor_type>>()) {
      base = s2->get_inner_executor();
    } else {
      break;
    }
  }
  return asio::make_strand(base);
}

void launch(const std::shared_ptr<TaskBase>& task, Awaitable<void> body) {
  asio::co_spawn(task->strand(), std::move(body),
                 asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {
                   task->done_on_strand = true;  // runs on the strand
                 }));
  std::weak_ptr<TaskBase> weak = task;
  task->set_registration(task->token().on_cancel([weak] {
    if (auto t = weak.lock()) t->request_abort();
  }));
}

std::string blocking_failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("blocking task failed: ") + e.what();
  } catch (...) {
    return "blocking task failed: unknown exception";
  }
}

}  // namespace detail

struct TaskSet::State final : detail::Readiness {
  State(Executor e, CancellationToken t) : ex(std::move(e)), token(std::move(t)) {}

  bool ready() override {
    std::lock_guard lock(mutex);
    return !ended.empty();
  }
  void subscribe(const std::shared_ptr<detail::Parker>& p) override { wake.add(p); }
  void unsubscribe(const detail::Parker* p) override { wake.remove(p); }

  void on_task_end(std::uint64_t id, const TaskResult<void>& result) {
    std::shared_ptr<detail::TaskBase> task;
    {
      std::lock_guard lock(mutex);
      if (auto it = running.find(id); it != running.end()) {
        task = std::move(it->second);
        running.erase(it);
      }
      ended.push_back(TaskEnd{id, result});
    }
    wake.wake_all();
  }

  // An ended task: engaged inner. Nothing left: engaged outer, empty inner. Still running: empty outer.
  std::optional<std::optional<TaskEnd>> take() {
    std::lock_guard lock(mutex);
    if (!ended.empty()) {
      TaskEnd end = std::move(ended.front());
      ended.pop_front();
      return std::optional<TaskEnd>(std::move(end));
    }
    if (running.empty()) return std::optional<TaskEnd>();
    return std::nullopt;
  }

  Executor ex;
  CancellationToken token;
  mutable std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<detail::TaskBase>> running;
  std::deque<TaskEnd> ended;
  detail::WakeList wake;
};

TaskSet::TaskSet(Executor ex) : TaskSet(std::move(ex), CancellationToken()) {}

TaskSet::TaskSet(Executor ex, const CancellationToken& token)
    : state_(std::make_shared<State>(std::move(ex), token.child())) {}

TaskSet::~TaskSet() { abort_all(); }

std::uint64_t TaskSet::spawn(Awaitable<void> task) {
  auto st = std::make_shared<detail::TaskState<void>>(detail::new_strand(state_->ex), state_->token.child());
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->running.emplace(id, st);
  }
  std::weak_ptr<State> weak = state_;
  st->on_end = [weak, id](const TaskResult<void>& result) {
    if (auto s = weak.lock()) s->on_task_end(id, result);
  };
  detail::launch(st, detail::run_task<void>(st, std::move(task)));
  return id;
}

Awaitable<std::optional<TaskEnd>> TaskSet::join_next() {
  auto st = state_;
  for (;;) {
    if (auto end = st->take()) co_return std::move(*end);
    co_await detail::wait_ready(*st);
  }
}

std::optional<TaskEnd> TaskSet::try_join_next() {
  if (auto end = state_->take()) return std::move(*end);
  return std::nullopt;
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskBase>> tasks;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, t] : state_->running) tasks.push_back(t);
  }
  for (auto& t : tasks) t->abort();
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size() + state_->ended.size();
}

detail::Readiness& TaskSet::ready_source() { return *state_; }

// ---------------------------------------------------------------------------------------------------------
// Blocking pool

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

// ---------------------------------------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  explicit Impl(std::size_t blocking_threads)
      : guard(asio::make_work_guard(ctx)),
        clock(std::make_shared<SteadyClock>()),
        blocking(std::make_shared<BlockingPool>(blocking_threads)) {}
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::shared_ptr<SteadyClock> clock;
  std::shared_ptr<BlockingPool> blocking;
};

Runtime::Runtime(unsigned workers, std::size_t blocking_threads) : impl_(std::make_unique<Impl>(blocking_threads)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) impl_->threads.emplace_back([this] { impl_->ctx.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  impl_->guard.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  impl_->blocking->join();
}

Executor Runtime::executor() const { return impl_->ctx.get_executor(); }

RuntimeContext Runtime::context() const { return RuntimeContext{executor(), impl_->clock, impl_->blocking}; }

}  // namespace korvel::core
