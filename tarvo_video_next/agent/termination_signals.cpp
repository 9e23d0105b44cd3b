#include "tarvo_video_next/agent/termination_signals.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

namespace tarvo {

namespace {

Q_LOGGING_CATEGORY(lcSignals, "tarvo.agent")

// The handler's end and the event loop's end of one socket pair.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signal) {
  const int saved = errno;
  const char number = static_cast<char>(signal);
  [[maybe_unused]] const auto written = ::write(signalPipe[0], &number, 1);
  errno = saved;
}

}  // namespace

void quitOnTerminationSignals() {
  if (signalPipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalPipe) != 0) {
    qCWarning(lcSignals, "termination signals end the program at once: no socket pair (%s)", std::strerror(errno));
    signalPipe[0] = signalPipe[1] = -1;
    return;
  }
  auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char number = 0;
    while (::read(signalPipe[1], &number, 1) == 1) {
      const char* name = ::sigabbrev_np(number);
      qCInfo(lcSignals, "SIG%s received: quitting", name != nullptr ? name : "?");
    }
    QCoreApplication::quit();
  });
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace tarvo
