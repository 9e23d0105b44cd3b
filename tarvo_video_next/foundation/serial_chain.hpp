#pragma once

// Ordered work and stale results on the single event loop.
//
// `SerialChain`: jobs run one after another in the order they were queued; the next starts when the previous
// ends, whatever its outcome (value, exception, or its caller dropping it).
//
// `Epoch`: an object bumps its epoch when it moves on (a new route, a new attempt, a stop); every
// asynchronous path takes a token before it waits and checks it after each wait, dropping the result when
// the epoch has moved:
//     const auto token = epoch_.token();
//     auto reply = co_await fetch();
//     token.ensureCurrent();   // throws StaleException, or: if (!token.current()) co_return;

#include <cstdint>
#include <utility>

#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

class SerialChain {
 public:
  SerialChain() = default;
  SerialChain(const SerialChain&) = delete;
  SerialChain& operator=(const SerialChain&) = delete;

  // Queues `job` (a callable returning Task<T>) and gives the task that waits for its turn, runs it and
  // returns its result. The job is called only when its turn comes.
  template <typename Job>
  auto run(Job job) -> decltype(job()) {
    co_await Turn(*this);
    Release release(*this);
    auto task = job();
    co_return co_await std::move(task);
  }

  bool busy() const noexcept { return busy_; }

 private:
  struct Turn : detail::WaitList::Waiter {
    explicit Turn(SerialChain& c) : chain(c) {}
    SerialChain& chain;
    bool await_ready() noexcept {
      if (chain.busy_ || !chain.waiting_.empty()) return false;
      chain.busy_ = true;
      return true;
    }
    // Resumed by the previous job's release, which hands the chain over still busy.
    void await_suspend(std::coroutine_handle<> h) noexcept { chain.waiting_.push(this, h); }
    void await_resume() noexcept {}
  };
  struct Release {
    explicit Release(SerialChain& c) : chain(c) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    // Hands the chain, still busy, to the next waiter. A job that ends inside that resumption (it finished
    // without waiting) leaves the next hand-over to the loop here rather than nesting one more level, so a
    // long queue of such jobs runs in constant stack depth.
    ~Release() {
      if (chain.waiting_.empty()) {
        chain.busy_ = false;
        return;
      }
      if (chain.handingOver_) {
        chain.handOverAgain_ = true;
        return;
      }
      chain.handingOver_ = true;
      do {
        chain.handOverAgain_ = false;
        if (!chain.waiting_.resumeOne()) {
          chain.busy_ = false;  // the waiter went away before its turn
          break;
        }
      } while (chain.handOverAgain_);
      chain.handingOver_ = false;
    }
    SerialChain& chain;
  };

  bool busy_ = false;
  bool handingOver_ = false;
  bool handOverAgain_ = false;
  detail::WaitList waiting_;
};

class Epoch {
 public:
  class Token {
   public:
    bool current() const noexcept { return epoch_ && epoch_->value_ == value_; }
    void ensureCurrent() const {
      if (!current()) throw StaleException();
    }
    std::uint64_t value() const noexcept { return value_; }

   private:
    friend class Epoch;
    Token(const Epoch* e, std::uint64_t v) : epoch_(e), value_(v) {}
    const Epoch* epoch_;
    std::uint64_t value_;
  };

  Token token() const { return Token(this, value_); }
  // Makes every token taken so far stale.
  std::uint64_t bump() noexcept { return ++value_; }
  std::uint64_t value() const noexcept { return value_; }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace tarvo
