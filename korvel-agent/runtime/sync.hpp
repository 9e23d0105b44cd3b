#pragma once

// Synchronisation for tasks: a notification with one stored permit, a FIFO semaphore with owned permits,
// an async mutex and a value behind one.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::core {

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

}  // namespace korvel::core
