#include "tarvo_video_next/platform/linux/x11_worker.hpp"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "tarvo_video_next/platform/linux/x11_link.hpp"
#include "tarvo_video_next/platform/linux/x11_ops.hpp"

#include <X11/extensions/XTest.h>

Q_LOGGING_CATEGORY(lcX11, "tarvo.x11")

namespace tarvo::x11 {

namespace {

thread_local ErrorTrap* currentTrap = nullptr;
std::atomic<std::uint64_t> foreignErrors{0};

}  // namespace

// Xlib calls the handler on the thread whose request failed. An error of a trapped request is the trap's;
// any other (another connection of the process, as the screen capture's) is logged, now and then.
int onXError(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = currentTrap; trap != nullptr; trap = trap->outer_) {
    if (trap->link_.display == display) {
      if (trap->errorCode_ == 0) trap->errorCode_ = event->error_code;
      return 0;
    }
  }
  const std::uint64_t seen = foreignErrors.fetch_add(1) + 1;
  if (seen == 1 || seen % 1000 == 0) {
    qCWarning(lcX11, "X error %d (request %d.%d) on resource 0x%lx, %llu so far", event->error_code,
              event->request_code, event->minor_code, event->resourceid, static_cast<unsigned long long>(seen));
  }
  return 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
  });
}

ErrorTrap::ErrorTrap(X11Link& link) : link_(link), outer_(currentTrap) { currentTrap = this; }

ErrorTrap::~ErrorTrap() { currentTrap = outer_; }

bool ErrorTrap::failedAfterSync() {
  XSync(link_.display, False);
  return failed();
}

struct X11Worker::Impl {
  X11Link link;
  std::unique_ptr<QObject> anchor = std::make_unique<QObject>();
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::function<void(X11Link&)>, std::function<void()>>> jobs;
  bool stopping = false;
  std::thread thread;

  void run() {
    for (;;) {
      std::pair<std::function<void(X11Link&)>, std::function<void()>> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job.first(link);
      } catch (const std::exception& e) {
        qCWarning(lcX11, "X job failed: %s", e.what());
      }
      QMetaObject::invokeMethod(anchor.get(), std::move(job.second), Qt::QueuedConnection);
    }
    // Nothing stays pressed or borrowed after the connection.
    try {
      releaseAll(link);
      returnBorrowedKeys(link);
    } catch (const std::exception& e) {
      qCWarning(lcX11, "X input not released: %s", e.what());
    }
    XCloseDisplay(link.display);
    link.display = nullptr;
  }
};

std::shared_ptr<X11Worker> X11Worker::open(const std::string& display, std::string* why) {
  const auto fail = [why](const std::string& text) {
    if (why != nullptr) *why = text;
    return std::shared_ptr<X11Worker>();
  };
  if (QCoreApplication::instance() == nullptr) return fail("no application event loop");
  installErrorHandler();
  Display* connection = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (connection == nullptr) {
    const char* named = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    return fail(std::string("cannot open the X display \"") + (named != nullptr ? named : "") + "\"");
  }
  std::shared_ptr<X11Worker> worker(new X11Worker());
  worker->impl_ = std::make_unique<Impl>();
  X11Link& link = worker->impl_->link;
  link.display = connection;
  link.screen = DefaultScreen(connection);
  link.root = RootWindow(connection, link.screen);
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  link.xtest = XTestQueryExtension(connection, &event, &error, &major, &minor) != False;
  // Keys and buttons from XTest are not held up by another client's grab.
  if (link.xtest) XTestGrabControl(connection, True);
  const char* names[] = {"_NET_CLIENT_LIST",    "_NET_WM_NAME", "UTF8_STRING",
                         "_NET_WM_PID",         "WM_STATE",     "_NET_ACTIVE_WINDOW"};
  Atom atoms[6] = {};
  XInternAtoms(connection, const_cast<char**>(names), 6, False, atoms);
  link.atoms.clientList = atoms[0];
  link.atoms.netWmName = atoms[1];
  link.atoms.utf8String = atoms[2];
  link.atoms.netWmPid = atoms[3];
  link.atoms.wmState = atoms[4];
  link.atoms.activeWindow = atoms[5];
  const auto [width, height] = rootSize(link);
  link.target = InputTarget{0, width, height};
  worker->shown_ = link.shown;
  worker->name_ = DisplayString(connection);
  worker->canInject_ = link.xtest;
  Impl* impl = worker->impl_.get();
  impl->thread = std::thread([impl] { impl->run(); });
  qCInfo(lcX11, "desktop of X display %s, %dx%d, input %s", worker->name_.c_str(), width, height,
         link.xtest ? "through XTest" : "unavailable (no XTest)");
  return worker;
}

X11Worker::~X11Worker() {
  if (!impl_) return;
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The last owner may let go inside a result delivered through the anchor: it goes once that returns.
  impl_->anchor.release()->deleteLater();
}

bool X11Worker::post(std::function<void(X11Link&)> job, std::function<void()> done) {
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return false;
    impl_->jobs.emplace_back(std::move(job), std::move(done));
  }
  impl_->wake.notify_one();
  return true;
}

}  // namespace tarvo::x11
