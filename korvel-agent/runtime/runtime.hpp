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

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel-agent/base/result.hpp"

namespace korvel::core {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock;
class CancellationToken;

namespace detail {

class Parker;  // one parked waiter (runtime.cpp)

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
  // Wakes every parker on the list (they stay on it until they remove themselves).
  void wake_all();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Parker>> parkers_;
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

// ---------------------------------------------------------------------------------------------------------
// Cancellation

// Unregisters a cancellation callback when destroyed.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  ~CancellationRegistration();
  void reset();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// A cancellation token. Copies share one state. Cancelling is sticky and also cancels every child token;
// cancelling a child leaves its parent alone. A task spawned with a token stops at its next wait when
// the token fires.
class CancellationToken {
 public:
  // A new token, not cancelled.
  CancellationToken();

  // A token that is cancelled together with this one (and may be cancelled on its own).
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes when the token is cancelled (at once when it already is).
  Awaitable<void> cancelled() const;
  // Calls `fn` once when the token is cancelled: at once, in this call, when it already is; otherwise on
  // the thread that cancels. The callback must not block. Destroying the registration unregisters it.
  [[nodiscard]] CancellationRegistration on_cancel(std::function<void()> fn) const;

  detail::Readiness& ready_source() const;
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

  struct State;  // runtime.cpp

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------------------
// Time

// A timer registered with a clock.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Stops the timer; its callback does not run afterwards unless it is already running.
  virtual void cancel() = 0;
};

// The source of time for every timer of the agent. Production code uses `SteadyClock`; tests inject a
// `ManualClock` and move time themselves.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Calls `fire` once when the clock reaches `when`, unless cancelled first. `fire` must be cheap and
  // thread-safe: it may run on any thread, or at once inside this call when `when` has passed.
  // `executor` is the waiting task's executor.
  virtual std::shared_ptr<ClockTimer> schedule(const Executor& executor, TimePoint when,
                                               std::function<void()> fire) = 0;
};

// Real monotonic time (std::chrono::steady_clock), with Asio timers.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override;
  std::shared_ptr<ClockTimer> schedule(const Executor& executor, TimePoint when,
                                       std::function<void()> fire) override;
};

// Virtual time for tests: time stands still until `advance` moves it, and each timer fires, in deadline
// order, as time passes it. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1000)));
  TimePoint now() const override;
  std::shared_ptr<ClockTimer> schedule(const Executor& executor, TimePoint when,
                                       std::function<void()> fire) override;

  // Moves time forward by `d`, firing every timer it passes (timers with equal deadlines in the order
  // they were scheduled). The fired waits complete when their executor next runs.
  void advance(Duration d);
  void advance_to(TimePoint t);
  // The earliest pending deadline.
  std::optional<TimePoint> next_deadline() const;
  std::size_t pending_timers() const;

  struct State;  // runtime.cpp

 private:
  std::shared_ptr<State> state_;
};

Awaitable<void> sleep_until(Clock& clock, TimePoint when);
Awaitable<void> sleep_for(Clock& clock, Duration d);

// A deadline as a source for `first_ready`: ready once the clock has reached it.
class Deadline final : private detail::Readiness {
 public:
  Deadline(Clock& clock, TimePoint when) : clock_(&clock), when_(when) {}
  static Deadline after(Clock& clock, Duration d);
  bool expired() const;
  TimePoint when() const { return when_; }
  detail::Readiness& ready_source() { return *this; }

 private:
  bool ready() override { return expired(); }
  void subscribe(const std::shared_ptr<detail::Parker>& parker) override;
  void unsubscribe(const detail::Parker* parker) override;
  Clock* clock_;
  TimePoint when_;
  std::vector<std::pair<const detail::Parker*, std::shared_ptr<ClockTimer>>> timers_;
};

// A periodic timer. The first tick is due at once; each later tick one period after the previous one.
// Ticks missed while the owner was busy are skipped, not made up: a late tick is delivered once, and
// the next one falls on the next period boundary after now. Owned by one task.
class Interval final : private detail::Readiness {
 public:
  Interval(Clock& clock, Duration period);
  // Waits for the next tick and returns its scheduled time.
  Awaitable<TimePoint> tick();
  // The due tick, if there is one, without waiting.
  std::optional<TimePoint> try_tick();
  // The next tick is one period from now.
  void reset();
  Duration period() const { return period_; }
  TimePoint next_tick() const { return next_; }
  detail::Readiness& ready_source() { return *this; }

 private:
  bool ready() override;
  void subscribe(const std::shared_ptr<detail::Parker>& parker) override;
  void unsubscribe(const detail::Parker* parker) override;
  Clock* clock_;
  Duration period_;
  TimePoint next_;
  std::vector<std::pair<const detail::Parker*, std::shared_ptr<ClockTimer>>> timers_;
};

// ---------------------------------------------------------------------------------------------------------
// First of several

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

// ---------------------------------------------------------------------------------------------------------
// Notify

// A wake-up with one stored permit: `notify_one` when nobody waits stores the permit, so the next
// `notified` returns at once; further notifications before it is taken change nothing. Copies share one
// state.
class Notify {
 public:
  Notify();
  void notify_one() const;
  // Takes the permit, waiting for one when there is none.
  Awaitable<void> notified() const;
  // Takes the permit if there is one.
  bool try_take() const;
  detail::Readiness& ready_source() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------------------
// Semaphore and async mutex

namespace detail {
struct PermitQueue;
}

// A counting semaphore with owned permits. Waiters are served first come, first served: a waiter for
// many permits holds back later waiters for few. Copies share one state.
class Semaphore {
 public:
  // Permits taken from a semaphore; returned when destroyed. Move-only; may outlive the semaphore object.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    std::size_t count() const { return count_; }
    // Returns the permits now.
    void release();
    // Drops the permits without returning them.
    void forget();
    explicit operator bool() const { return count_ != 0; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<detail::PermitQueue> queue, std::size_t count)
        : queue_(std::move(queue)), count_(count) {}
    std::shared_ptr<detail::PermitQueue> queue_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  // Waits until `n` permits can be taken. A request for more permits than will ever be free waits forever.
  Awaitable<Permit> acquire(std::size_t n = 1) const;
  // Takes `n` permits without waiting; none when they are not free or others are already waiting.
  std::optional<Permit> try_acquire(std::size_t n = 1) const;
  // Blocks the calling thread; only for threads outside the runtime (the blocking pool).
  Permit acquire_blocking(std::size_t n = 1) const;
  void add_permits(std::size_t n) const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::PermitQueue> queue_;
};

// An async mutex: first come, first served. Held across waits; never blocks a runtime thread. A thread of
// the blocking pool may take it with `lock_blocking`.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const { return static_cast<bool>(permit_); }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(Semaphore::Permit permit) : permit_(std::move(permit)) {}
    Semaphore::Permit permit_;
  };

  AsyncMutex() : sem_(1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  Awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  // Blocks the calling thread; only for threads outside the runtime (the blocking pool).
  Guard lock_blocking();

 private:
  Semaphore sem_;
};

// A value behind an `AsyncMutex`.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    if (auto g = mutex_.try_lock()) return Guard(std::move(*g), &value_);
    return std::nullopt;
  }
  Guard lock_blocking() { return Guard(mutex_.lock_blocking(), &value_); }

 private:
  AsyncMutex mutex_;
  T value_;
};

// ---------------------------------------------------------------------------------------------------------
// Bounded multi-producer channel

enum class SendFailure : std::uint8_t {
  Full,    // no room right now (only from try_send)
  Closed,  // the receiver is closed or gone
};

// A refused send: the reason and the value, handed back unchanged.
template <class T>
struct SendError {
  SendFailure reason;
  T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState final : Readiness {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // Receiver side readiness: an item, or the end of the channel.
  bool ready() override {
    std::lock_guard lock(mutex);
    return !items.empty() || senders == 0 || receiver_closed;
  }
  void subscribe(const std::shared_ptr<Parker>& p) override { recv_wake.add(p); }
  void unsubscribe(const Parker* p) override { recv_wake.remove(p); }

  // Sender side readiness: room, or a closed receiver.
  struct SendReady final : Readiness {
    explicit SendReady(ChannelState* s) : st(s) {}
    bool ready() override {
      std::lock_guard lock(st->mutex);
      return st->items.size() < st->capacity || st->receiver_closed;
    }
    void subscribe(const std::shared_ptr<Parker>& p) override { st->send_wake.add(p); }
    void unsubscribe(const Parker* p) override { st->send_wake.remove(p); }
    ChannelState* st;
  };

  // Moves `value` in only on success.
  std::optional<SendFailure> try_push(T& value) {
    {
      std::lock_guard lock(mutex);
      if (receiver_closed) return SendFailure::Closed;
      if (items.size() >= capacity) return SendFailure::Full;
      items.push_back(std::move(value));
    }
    recv_wake.wake_all();
    return std::nullopt;
  }

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WakeList recv_wake;
  WakeList send_wake;
  SendReady send_ready{this};
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// The sending half of a bounded channel. Copies are further senders of the same channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&& other) noexcept : st_(std::move(other.st_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room, then queues `value`. A closed receiver gives the value back with `Closed`.
  Awaitable<Result<void, SendError<T>>> send(T value) const {
    auto st = st_;
    for (;;) {
      const auto failure = st->try_push(value);
      if (!failure) co_return Result<void, SendError<T>>();
      if (*failure == SendFailure::Closed) co_return unexpected(SendError<T>{SendFailure::Closed, std::move(value)});
      co_await detail::wait_ready(st->send_ready);
    }
  }
  // Queues `value` without waiting; `Full` or `Closed` give it back.
  Result<void, SendError<T>> try_send(T value) const {
    if (const auto failure = st_->try_push(value)) return unexpected(SendError<T>{*failure, std::move(value)});
    return {};
  }
  // Items waiting in the channel.
  std::size_t size() const {
    std::lock_guard lock(st_->mutex);
    return st_->items.size();
  }
  std::size_t capacity() const { return st_->capacity; }
  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->receiver_closed;
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lock(st_->mutex);
      last = --st_->senders == 0;
    }
    if (last) st_->recv_wake.wake_all();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving half of a bounded channel; one owner. Destroying it closes the channel and drops the
// items still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; none once the channel is closed (every sender gone, or `close` called) and drained.
  Awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      if (auto item = take(*st)) co_return std::move(*item);
      co_await detail::wait_ready(*st);
    }
  }
  // The next item without waiting; none when nothing is queued (see `is_finished` for the end).
  std::optional<T> try_recv() {
    if (auto item = take(*st_)) return std::move(*item);
    return std::nullopt;
  }
  // Refuses further sends; queued items can still be received.
  void close() {
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_closed = true;
    }
    st_->send_wake.wake_all();
  }
  // True when nothing is queued and nothing more can come.
  bool is_finished() const {
    std::lock_guard lock(st_->mutex);
    return st_->items.empty() && (st_->senders == 0 || st_->receiver_closed);
  }
  std::size_t size() const {
    std::lock_guard lock(st_->mutex);
    return st_->items.size();
  }
  detail::Readiness& ready_source() { return *st_; }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  // An item: engaged inner optional. The end: engaged outer, empty inner. Nothing yet: empty outer.
  static std::optional<std::optional<T>> take(detail::ChannelState<T>& st) {
    std::optional<T> item;
    {
      std::lock_guard lock(st.mutex);
      if (st.items.empty()) {
        if (st.senders == 0 || st.receiver_closed) return std::optional<T>();
        return std::nullopt;
      }
      item.emplace(std::move(st.items.front()));
      st.items.pop_front();
    }
    st.send_wake.wake_all();
    return item;
  }
  void drop() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_closed = true;
      dropped.swap(st_->items);
    }
    st_->send_wake.wake_all();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded channel of `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------------------
// Watch (latest value)

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  template <class U>
  explicit WatchState(U&& v) : value(std::forward<U>(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WakeList wake;
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// The sending side of a watch channel: holds the one current value. Move-only; destroying it ends the
// channel for the receivers (they keep the last value).
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value and wakes every receiver.
  void send(T value) const {
    {
      std::lock_guard lock(st_->mutex);
      st_->value = std::move(value);
      ++st_->version;
    }
    st_->wake.wake_all();
  }
  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  // A new receiver, which counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mutex);
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mutex);
      st_->sender_alive = false;
    }
    st_->wake.wake_all();
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiver of a watch channel: sees the latest value and waits for changes. Copies are independent
// receivers that start with the same seen version.
template <class T>
class WatchReceiver {
 public:
  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(r_.st->mutex);
    return r_.st->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(r_.st->mutex);
    r_.seen = r_.st->version;
    return r_.st->value;
  }
  // Whether a value was sent that this receiver has not marked seen.
  bool has_changed() const {
    std::lock_guard lock(r_.st->mutex);
    return r_.st->version != r_.seen;
  }
  // Waits for a value not yet seen and marks it seen: true. False when the sender is gone and nothing
  // new is left.
  Awaitable<bool> changed() {
    auto st = r_.st;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->version != r_.seen) {
          r_.seen = st->version;
          co_return true;
        }
        if (!st->sender_alive) co_return false;
      }
      co_await detail::wait_ready(r_);
    }
  }
  detail::Readiness& ready_source() { return r_; }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : r_(std::move(st), seen) {}

  struct Ready final : detail::Readiness {
    Ready(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t v) : st(std::move(s)), seen(v) {}
    Ready(const Ready& o) : st(o.st), seen(o.seen) {}
    Ready& operator=(const Ready& o) {
      st = o.st;
      seen = o.seen;
      return *this;
    }
    bool ready() override {
      std::lock_guard lock(st->mutex);
      return st->version != seen || !st->sender_alive;
    }
    void subscribe(const std::shared_ptr<detail::Parker>& p) override { st->wake.add(p); }
    void unsubscribe(const detail::Parker* p) override { st->wake.remove(p); }
    std::shared_ptr<detail::WatchState<T>> st;
    std::uint64_t seen;
  };
  Ready r_;
};

// A watch channel holding `initial`; the receiver counts it as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

// ---------------------------------------------------------------------------------------------------------
// One-shot

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState final : Readiness {
  bool ready() override {
    std::lock_guard lock(mutex);
    return sender_done;
  }
  void subscribe(const std::shared_ptr<Parker>& p) override { wake.add(p); }
  void unsubscribe(const Parker* p) override { wake.remove(p); }
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_alive = true;
  WakeList wake;
};
}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

// Sends one value. Move-only; destroying it unsent tells the receiver that nothing will come.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }
  // False when the receiver is gone (the value is dropped). A second send is refused.
  bool send(T value) {
    if (!st_) return false;
    return finish(std::move(value));
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  bool finish(std::optional<T> value) {
    if (!st_) return false;
    auto st = std::move(st_);
    bool delivered;
    {
      std::lock_guard lock(st->mutex);
      delivered = st->receiver_alive && value.has_value();
      if (delivered) st->value = std::move(value);
      st->sender_done = true;
    }
    st->wake.wake_all();
    return delivered;
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

// Receives the one value. Move-only.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }
  // The value; none when the sender went away without sending (or it was taken already).
  Awaitable<std::optional<T>> recv() {
    auto st = st_;
    co_await detail::wait_ready(*st);
    std::lock_guard lock(st->mutex);
    co_return std::exchange(st->value, std::nullopt);
  }
  // The value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mutex);
    return std::exchange(st_->value, std::nullopt);
  }
  // Whether the sender has sent or gone.
  bool is_done() const {
    std::lock_guard lock(st_->mutex);
    return st_->sender_done;
  }
  detail::Readiness& ready_source() { return *st_; }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->receiver_alive = false;
    st_->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------------------
// Tasks

// How a task ended other than by returning.
class TaskError {
 public:
  enum class Kind : std::uint8_t {
    Cancelled,  // its token fired and it stopped at a wait
    Failed,     // it threw (the exception's text is kept)
  };
  TaskError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  bool cancelled() const { return kind_ == Kind::Cancelled; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return cancelled() ? "task cancelled" : "task failed: " + message_; }
  friend bool operator==(const TaskError&, const TaskError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using TaskResult = Result<T, TaskError>;

namespace detail {

// The shared state of one spawned task.
class TaskBase : public Readiness, public std::enable_shared_from_this<TaskBase> {
 public:
  TaskBase(Executor strand, CancellationToken token);
  ~TaskBase();

  bool ready() override { return finished(); }
  void subscribe(const std::shared_ptr<Parker>& p) override { joiners_.add(p); }
  void unsubscribe(const Parker* p) override { joiners_.remove(p); }

  bool finished() const;
  void abort() const;
  const CancellationToken& token() const { return token_; }
  const Executor& strand() const { return strand_; }
  // The handle went away: nobody will look at the result, so a failure gets logged.
  void detach();
  // Blocks the calling thread until the task has ended.
  void wait_blocking();

  // Called once by the task's body, after the task's own frame is gone.
  void end_with(TaskResult<void> summary);
  TaskError classify(std::exception_ptr error) const;

  // The token's callback that aborts the task; dropped when the task ends.
  void set_registration(CancellationRegistration registration);
  // Emits the cancellation into the task's coroutine, on its strand.
  void request_abort();

  std::mutex& mutex() { return mutex_; }
  // Set before launch; called once with the task's end.
  std::function<void(const TaskResult<void>&)> on_end;
  boost::asio::cancellation_signal signal;  // touched only on the strand
  bool done_on_strand = false;              // likewise

 private:
  mutable std::mutex mutex_;
  CancellationRegistration registration_;
  bool finished_ = false;
  bool detached_ = false;
  bool failed_unseen_ = false;
  std::string failure_;
  Executor strand_;
  CancellationToken token_;
  WakeList joiners_;
};

template <class T>
struct TaskState final : TaskBase {
  using TaskBase::TaskBase;
  std::optional<TaskResult<T>> result;
  bool taken = false;
};

Executor new_strand(const Executor& ex);
void launch(const std::shared_ptr<TaskBase>& task, Awaitable<void> body);

// Marks a task ended as cancelled if its body is destroyed before it finishes (runtime shut down).
template <class T>
struct TaskEndGuard {
  std::shared_ptr<TaskState<T>> st;
  bool ended = false;
  ~TaskEndGuard() {
    if (!ended) st->end_with(unexpected(TaskError(TaskError::Kind::Cancelled, "runtime shut down")));
  }
};

template <class T>
Awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, Awaitable<T> task) {
  TaskEndGuard<T> guard{st};
  std::exception_ptr error;
  std::optional<TaskResult<T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace();
    } else {
      T value = co_await std::move(task);
      result.emplace(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // The task's own frame is gone by now (co_await destroys it), before anyone learns of its end.
  if (error) result.emplace(unexpected(st->classify(error)));
  TaskResult<void> summary = result->has_value() ? TaskResult<void>() : TaskResult<void>(unexpected(result->error()));
  {
    std::lock_guard lock(st->mutex());
    st->result = std::move(result);
  }
  guard.ended = true;
  st->end_with(std::move(summary));
}

}  // namespace detail

// The handle of a spawned task. Move-only; destroying it detaches the task (it keeps running, and a
// failure is then logged).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~JoinHandle() { release(); }

  // Waits for the task's end. The result is handed out once; waiting again after a cancelled or
  // timed-out join is fine.
  Awaitable<TaskResult<T>> join() {
    auto st = st_;
    co_await detail::wait_ready(*st);
    co_return take(*st);
  }
  // Blocks the calling thread until the task ends; only for threads outside the runtime.
  TaskResult<T> join_blocking() {
    st_->wait_blocking();
    return take(*st_);
  }
  // Cancels the task's token: it stops at its next wait.
  void abort() const { st_->abort(); }
  bool is_finished() const { return st_->finished(); }
  // The task's own token (a child of the one it was spawned with).
  const CancellationToken& token() const { return st_->token(); }
  detail::Readiness& ready_source() { return *st_; }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const Executor&, Awaitable<U>, const CancellationToken&);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  static TaskResult<T> take(detail::TaskState<T>& st) {
    std::lock_guard lock(st.mutex());
    if (st.taken || !st.result) return unexpected(TaskError(TaskError::Kind::Failed, "task result already taken"));
    st.taken = true;
    return std::move(*st.result);
  }
  void release() {
    if (st_) st_->detach();
    st_.reset();
  }
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns `task` on a strand of its own on `ex`'s execution context. The task's token is a child of
// `token`: when either fires, the task stops at its next wait (a wait throws operation_aborted).
template <class T>
JoinHandle<T> spawn(const Executor& ex, Awaitable<T> task, const CancellationToken& token) {
  auto st = std::make_shared<detail::TaskState<T>>(detail::new_strand(ex), token.child());
  detail::launch(st, detail::run_task<T>(st, std::move(task)));
  return JoinHandle<T>(std::move(st));
}
template <class T>
JoinHandle<T> spawn(const Executor& ex, Awaitable<T> task) {
  return spawn(ex, std::move(task), CancellationToken());
}

// How one task of a `TaskSet` ended.
struct TaskEnd {
  std::uint64_t id;
  TaskResult<void> result;
};

// A set of tasks whose ends are reported one by one, an exception as an abnormal end (`Failed`, with the
// exception's text). Destroying the set aborts the tasks still running.
class TaskSet {
 public:
  // Tasks run on strands of `ex`'s context; their tokens are children of `token`.
  explicit TaskSet(Executor ex);
  TaskSet(Executor ex, const CancellationToken& token);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Starts a task; returns its id (ids count from 1).
  std::uint64_t spawn(Awaitable<void> task);
  // The next task end, in the order they happened; none when the set holds no task.
  Awaitable<std::optional<TaskEnd>> join_next();
  std::optional<TaskEnd> try_join_next();
  // Aborts every running task; each stops at its next wait and is reported as cancelled.
  void abort_all();
  // Tasks not yet reported (running, or ended and waiting in `join_next`).
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Ready while an ended task waits to be reported.
  detail::Readiness& ready_source();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------------------
// Blocking pool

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

// ---------------------------------------------------------------------------------------------------------
// Runtime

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

// ---------------------------------------------------------------------------------------------------------
// timeout / until_cancelled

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
