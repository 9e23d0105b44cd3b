// main() of the widget test programs: a QApplication on the offscreen platform, then every test. Local
// times in them are eight hours east of UTC, whatever the machine's zone.

#include <stdlib.h>
#include <time.h>

#include <QApplication>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
