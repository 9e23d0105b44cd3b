#include "testing/video/fake_server_thread.hpp"

#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/crypto.h>

namespace tarvo::testing {

FakeServerThread::FakeServerThread(const QString& name) {
  thread_.setObjectName(name);
  thread_.start();
  context_ = new QObject();
  context_->moveToThread(&thread_);
}

FakeServerThread::~FakeServerThread() { stop(); }

void FakeServerThread::run(const std::function<void()>& fn) {
  QMetaObject::invokeMethod(context_, fn, Qt::BlockingQueuedConnection);
}

void FakeServerThread::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

void FakeServerThread::stop() {
  if (context_ == nullptr) return;
  run([this] {
    delete context_;
    OPENSSL_thread_stop();
  });
  context_ = nullptr;
  thread_.quit();
  thread_.wait();
}

QSslConfiguration serverTls(const korvel::testing::IssuedCert& cert) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(cert.cert_pem)));
  config.setPrivateKey(QSslKey(QByteArray::fromStdString(cert.key_pem), QSsl::Ec));
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  return config;
}

}  // namespace tarvo::testing
