#pragma once

// Tasks that an object starts and owns. They run on their own; whatever is still suspended when the set is
// cleared or destroyed is destroyed with it (its awaiters cancel their timers and leave their wait lists), so
// no task of a dead object is ever resumed. A task's frame, and what its arguments hold, goes as soon as the
// task ends. Declare the set last among an object's members, or clear it first in the destructor, so the
// frames go while the rest of the object is whole.

#include <exception>
#include <functional>
#include <list>
#include <utility>
#include <vector>

#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { clear(); }

  // Starts `task` now; it runs up to its first suspension before this returns. Its own exceptions are
  // dropped, so it should catch what it means to handle.
  void start(Task<void> task) { add(std::move(task), {}); }

  // Starts `task` now and gives its result to wait for. Should the set go first, the waiters get
  // StateError("Abandoned").
  template <typename T>
  Completion<T> run(Task<T> task) {
    Completion<T> completion;
    add(detail::fill(std::move(task), completion),
        [completion]() mutable { completion.fail(std::make_exception_ptr(StateError("Abandoned"))); });
    return completion;
  }

  // Destroys every task still running (their results waited for through `run` fail).
  void clear() {
    std::list<Entry> gone;
    gone.swap(entries_);
    std::vector<std::function<void()>> abandon;
    for (auto& e : gone) {
      if (!e.task.done() && e.abandon) abandon.push_back(std::move(e.abandon));
    }
    gone.clear();
    for (auto& fn : abandon) fn();
  }

  // Tasks not yet finished.
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.task.done() ? 0 : 1;
    return n;
  }

 private:
  struct Entry {
    Task<void> task;
    std::function<void()> abandon;
  };
  void add(Task<void> task, std::function<void()> abandon) {
    entries_.remove_if([](const Entry& e) { return e.task.done(); });
    entries_.push_back(Entry{letGoWhenDone(std::move(task)), std::move(abandon)});
    entries_.back().task.start();
  }
  // Runs `task` and destroys its frame the moment it ends; only this small frame waits to be removed.
  static Task<void> letGoWhenDone(Task<void> task) {
    Task<void> running = std::move(task);
    co_await std::move(running);
  }
  std::list<Entry> entries_;
};

}  // namespace tarvo
