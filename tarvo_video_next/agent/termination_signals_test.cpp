#include "tarvo_video_next/agent/termination_signals.hpp"

#include <signal.h>

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

sighandler_t dispositionOf(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

// Each termination signal quits the event loop once; after it, that signal's default action is back (a second
// one ends the process). A signal the process was started ignoring stays ignored.
TEST(TerminationSignals, EachQuitsTheEventLoopOnceAndAnIgnoredOneStaysIgnored) {
  ::signal(SIGHUP, SIG_IGN);  // as nohup starts a program
  quitOnTerminationSignals();
  EXPECT_EQ(dispositionOf(SIGHUP), SIG_IGN);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_NE(dispositionOf(signal), SIG_DFL);
    // The application's own loop, as the program runs it; a quit returns 0.
    QTimer::singleShot(0, [signal] { ::raise(signal); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(std::chrono::seconds(20));
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the loop ran until the limit";
    EXPECT_EQ(dispositionOf(signal), SIG_DFL);
  }
  ::signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace tarvo
