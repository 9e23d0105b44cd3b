#pragma once

// The video app's one coroutine type. Everything runs on the app's single Qt event loop; a coroutine
// suspends only at a `co_await` and is resumed from the loop (a network signal, a keychain job) or from a
// timer of the injected `TimerSource`.
//
// Why our own small type rather than QCoro's: lazy start (a task runs only when awaited or spawned, so the
// caller owns it), cancellation by destruction (destroying a suspended task destroys its frame, whose awaiters
// cancel their timers and drop their signal connections on the way out), resumption only from our own
// sources so virtual time drives it in tests, and no template depth in widely included headers.
//
// Compiler note (GCC 12): a brace-initialised aggregate, a lambda with captures or a braced argument created
// in a statement that holds `co_await` is destroyed twice. Build such values in a statement of their own and
// move them in; keep `co_await` out of call arguments.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      const auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A lazily started coroutine returning T. Move-only; destroying it destroys a frame that has not finished.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(h_); }
  bool done() const noexcept { return h_ && h_.done(); }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return h.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
      h.promise().continuation = caller;
      return h;
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() && {
    if (!h_) throw StateError("Awaiting an empty task");
    return Awaiter{h_};
  }
  Awaiter operator co_await() & {
    if (!h_) throw StateError("Awaiting an empty task");
    return Awaiter{h_};
  }

  // Runs the task up to its first suspension (used by `spawn` and the test drivers).
  void start() {
    if (h_ && !h_.done()) h_.resume();
  }
  // The result of a finished task (or its exception).
  T result() { return h_.promise().take(); }

 private:
  Handle h_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine that starts at once and frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// An intrusive list of suspended coroutines. A waiter unlinks itself when its frame is destroyed, so a
// cancelled waiter is never resumed.
class WaitList {
 public:
  struct Waiter {
    WaitList* list = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::coroutine_handle<> handle;
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (list) list->unlink(this);
    }
  };

  bool empty() const noexcept { return head_ == nullptr; }
  void push(Waiter* w, std::coroutine_handle<> h) noexcept {
    w->handle = h;
    w->list = this;
    w->prev = tail_;
    w->next = nullptr;
    (tail_ ? tail_->next : head_) = w;
    tail_ = w;
  }
  // Resumes the oldest waiter; false when none waits.
  bool resumeOne() {
    Waiter* w = head_;
    if (!w) return false;
    unlink(w);
    w->handle.resume();
    return true;
  }
  // Resumes every waiter, oldest first.
  void resumeAll() {
    while (resumeOne()) {
    }
  }

 private:
  void unlink(Waiter* w) noexcept {
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->list = nullptr;
    w->prev = w->next = nullptr;
  }
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace detail

// Starts `task` now and lets it run to its end on its own; `done` (optional) hears how it ended.
template <typename T>
void spawn(Task<T> task, std::function<void(std::exception_ptr)> done = {}) {
  [](Task<T> t, std::function<void(std::exception_ptr)> onDone) -> detail::Detached {
    std::exception_ptr error;
    try {
      co_await std::move(t);
    } catch (...) {
      error = std::current_exception();
    }
    if (onDone) onDone(error);
  }(std::move(task), std::move(done));
}

// A result that arrives later and that any number of coroutines can wait for. Copies share one state.
template <typename T>
class Completion {
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    detail::WaitList waiters;
  };

 public:
  Completion() : state_(std::make_shared<State>()) {}

  bool done() const noexcept { return state_->done; }
  void set(T value) {
    if (state_->done) return;
    state_->value.emplace(std::move(value));
    finish();
  }
  void fail(std::exception_ptr error) {
    if (state_->done) return;
    state_->error = std::move(error);
    finish();
  }

  struct Awaiter : detail::WaitList::Waiter {
    std::shared_ptr<State> state;
    explicit Awaiter(std::shared_ptr<State> s) : state(std::move(s)) {}
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiters.push(this, h); }
    T await_resume() {
      if (state->error) std::rethrow_exception(state->error);
      return *state->value;
    }
  };
  // Waits for the result; every waiter gets a copy of the value or the same exception.
  Awaiter operator co_await() const { return Awaiter(state_); }

 private:
  void finish() {
    const auto keep = state_;
    keep->done = true;
    keep->waiters.resumeAll();
  }
  std::shared_ptr<State> state_;
};

template <>
class Completion<void> {
 public:
  bool done() const noexcept { return inner_.done(); }
  void set() { inner_.set(true); }
  void fail(std::exception_ptr error) { inner_.fail(std::move(error)); }
  struct Awaiter {
    Completion<bool>::Awaiter inner;
    bool await_ready() const noexcept { return inner.await_ready(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { inner.await_suspend(h); }
    void await_resume() { inner.await_resume(); }
  };
  Awaiter operator co_await() const { return Awaiter{inner_.operator co_await()}; }

 private:
  Completion<bool> inner_;
};

namespace detail {
// Runs `producer` and hands its value or its exception to `completion`.
template <typename T>
Task<void> fill(Task<T> producer, Completion<T> completion) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(producer);
      completion.set();
    } else {
      T value = co_await std::move(producer);
      completion.set(std::move(value));
    }
  } catch (...) {
    completion.fail(std::current_exception());
  }
}
}  // namespace detail

// Runs `producer` on its own and lets many wait for its one result: the single-flight helper (one refresh,
// one key load). The producer keeps running when every waiter has gone.
template <typename T>
Completion<T> share(Task<T> producer) {
  Completion<T> completion;
  spawn(detail::fill(std::move(producer), completion));
  return completion;
}

}  // namespace tarvo
