#pragma once

// Tasks: spawning a coroutine on a strand of its own, its join handle, and a set of tasks whose ends are
// reported one by one.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/cancellation_signal.hpp>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"

namespace korvel::core {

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

}  // namespace korvel::core
