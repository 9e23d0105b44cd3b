#pragma once

// One connection to an X display, used only from a thread of its own, so that no X request ever holds up the
// app's event loop. Jobs run there in the order given; their results come back on the app's thread. X errors
// of the connection (a window that went away mid-call) are caught there and never end the process.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarvo_video_next/foundation/task.hpp"
#include "tarvo_video_next/publisher/desktop_channel.hpp"

namespace tarvo::x11 {

struct X11Link;  // the connection's state on its thread (x11_link.hpp)
struct ShownPicture;

class X11Worker {
 public:
  // Opens `display` (empty: the one DISPLAY names) and starts the thread. Nothing when it does not open;
  // `why` says why.
  static std::shared_ptr<X11Worker> open(const std::string& display, std::string* why);
  ~X11Worker();
  X11Worker(const X11Worker&) = delete;
  X11Worker& operator=(const X11Worker&) = delete;

  // The display's name as the X server's clients give it (":99").
  const std::string& displayName() const { return name_; }
  // Whether the server has the XTest extension (input needs it).
  bool canInject() const { return canInject_; }
  // The picture a capture of this display makes now, which input maps points from (x11_ops.hpp).
  std::shared_ptr<ShownPicture> shownPicture() const { return shown_; }

  // Runs `job` on the connection's thread, then `done` on the app's thread. False when the connection is
  // closed (neither runs).
  bool post(std::function<void(X11Link&)> job, std::function<void()> done);

 private:
  struct Impl;
  X11Worker() = default;
  std::unique_ptr<Impl> impl_;
  std::string name_;
  bool canInject_ = false;
  std::shared_ptr<ShownPicture> shown_;
};

// Runs `job` on the worker's thread and hands its value, or its exception, to the awaiting coroutine.
template <typename T>
Task<T> onX(std::shared_ptr<X11Worker> worker, std::function<T(X11Link&)> job) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  const auto outcome = std::make_shared<Outcome>();
  Completion<T> finished;
  std::function<void(X11Link&)> work = [outcome, job = std::move(job)](X11Link& link) {
    try {
      outcome->value.emplace(job(link));
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  std::function<void()> done = [outcome, finished]() mutable {
    if (outcome->error) {
      finished.fail(outcome->error);
    } else {
      finished.set(std::move(*outcome->value));
    }
  };
  if (!worker->post(std::move(work), std::move(done))) {
    throw DesktopChannelError("display_closed", "the X display connection is closed");
  }
  T value = co_await finished;
  co_return value;
}

}  // namespace tarvo::x11
