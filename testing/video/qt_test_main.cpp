// main() of the video app's test programs: a QCoreApplication for the event loop, then every test.

#include <QCoreApplication>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include "testing/video/stack_report.hpp"

int main(int argc, char** argv) {
  // OpenSSL keeps its state until the process ends: threads of Qt's network stack may still be winding down
  // when the exit handlers run, and a cleanup at exit would free the tables their thread-local state hangs on.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  tarvo::testing::installStackReport();
  return RUN_ALL_TESTS();
}
