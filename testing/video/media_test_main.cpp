// main() of the media test programs: the process first moves into a network namespace holding only a
// loopback interface (tests skip with the reason when it cannot), then runs the Qt event loop and the tests.
// Built with TARVO_MEDIA_TEST_WIDGETS, the loop is a widget application's, local times eight hours east of UTC.

#ifdef TARVO_MEDIA_TEST_WIDGETS
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#else
#include <QCoreApplication>
#endif

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include "testing/video/private_network.hpp"
#include "testing/video/stack_report.hpp"

// GLib drops its old quark blocks on purpose when the table grows, and stacks through GLib end at g_malloc
// (it is built without frame pointers), so what GLib and GStreamer allocate cannot be told apart from such a
// block. The SRT library, which the H.264 decoder's plugin loads with its media library, keeps an allocation
// of its own start-up past the end at times. The SCTP plugin frees an association aborted at a close on its own
// timer thread, so one closed just before the program ends can still hold its send queue then. Leaks of our
// own allocations are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libsrt-gnutls.so\nleak:libgstsctp.so\n";
}

int main(int argc, char** argv) {
  tarvo::testing::enterPrivateLoopbackNetwork();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
#ifdef TARVO_MEDIA_TEST_WIDGETS
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  testing::InitGoogleTest(&argc, argv);
  tarvo::testing::installStackReport();
  return RUN_ALL_TESTS();
}
