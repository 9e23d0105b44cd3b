#pragma once

// The one parked waiter behind every wait of the kit. Internal to the kit's sources.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::core::detail {

namespace asio = boost::asio;
using boost::system::error_code;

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

inline void Parker::complete(Handler h, error_code ec, Executor work) {
  ParkingService* service;
  {
    std::lock_guard lock(mutex_);
    service = service_;
  }
  if (service) service->remove(this);
  // Always posted: the waiter resumes on its own executor, never inside the waker's call.
  asio::post(ex_, [h = std::move(h), ec, work = std::move(work)]() mutable { std::move(h)(ec); });
}

}  // namespace korvel::core::detail
