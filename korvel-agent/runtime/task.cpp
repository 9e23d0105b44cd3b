#include "korvel-agent/runtime/task.hpp"

#include <deque>
#include <map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/runtime/parker.hpp"

namespace korvel::core {

namespace asio = boost::asio;
using boost::system::error_code;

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

}  // namespace korvel::core
