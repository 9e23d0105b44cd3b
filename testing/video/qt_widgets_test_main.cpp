// main() of the video app's widget tests: a QApplication on the offscreen platform, with the time zone
// fixed so that times on screen read the same everywhere, then every test.

#include <ctime>

#include <QApplication>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TZ", "Asia/Shanghai");
  tzset();
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
