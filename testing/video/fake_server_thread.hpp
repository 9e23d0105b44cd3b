#pragma once

// The thread a fake service lives on (internal to the fakes): objects parented to `context()` live on it and
// go with it. Stopping deletes them on the thread and frees OpenSSL's per-thread state there, not at process
// exit (where Qt's network threads may still be winding down).

#include <functional>

#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QThread>

#include "testing/ca/test_authority.hpp"

namespace tarvo::testing {

class FakeServerThread {
 public:
  explicit FakeServerThread(const QString& name);
  ~FakeServerThread();
  FakeServerThread(const FakeServerThread&) = delete;
  FakeServerThread& operator=(const FakeServerThread&) = delete;

  QObject* context() const { return context_; }
  // Runs `fn` on the thread and waits for it.
  void run(const std::function<void()>& fn);
  // Runs `fn` on the thread later.
  void post(std::function<void()> fn);
  // Deletes the context and its children, then ends the thread; nothing happens a second time.
  void stop();

 private:
  QThread thread_;
  QObject* context_ = nullptr;
};

// A server's TLS set-up with a certificate of the test authority; clients are not asked for one.
QSslConfiguration serverTls(const korvel::testing::IssuedCert& cert);

}  // namespace tarvo::testing
