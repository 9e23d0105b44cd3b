#include "tarvo_video_next/foundation/keychain_store.hpp"

#include <memory>

#include <qt6keychain/keychain.h>

namespace tarvo {

namespace {

struct JobDeleter {
  void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

// Runs `job` and waits for it; the job's own error text never holds the stored value.
template <typename J>
Task<void> runJob(J* job) {
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  Completion<void> finished;
  QObject::connect(job, &QKeychain::Job::finished, job, [finished](QKeychain::Job*) mutable { finished.set(); });
  job->start();
  co_await finished;
}

[[noreturn]] void fail(const QKeychain::Job& job) {
  throw StorageException("Keychain: " + job.errorString().toStdString());
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(std::string service) : service_(std::move(service)) {}

Task<std::optional<std::string>> KeychainSecureStore::read(std::string key) {
  std::unique_ptr<QKeychain::ReadPasswordJob, JobDeleter> job(
      new QKeychain::ReadPasswordJob(QString::fromStdString(service_)));
  job->setKey(QString::fromStdString(key));
  co_await runJob(job.get());
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) fail(*job);
  co_return job->textData().toStdString();
}

Task<void> KeychainSecureStore::write(std::string key, std::string value) {
  std::unique_ptr<QKeychain::WritePasswordJob, JobDeleter> job(
      new QKeychain::WritePasswordJob(QString::fromStdString(service_)));
  job->setKey(QString::fromStdString(key));
  job->setTextData(QString::fromStdString(value));
  co_await runJob(job.get());
  if (job->error() != QKeychain::NoError) fail(*job);
}

Task<void> KeychainSecureStore::remove(std::string key) {
  std::unique_ptr<QKeychain::DeletePasswordJob, JobDeleter> job(
      new QKeychain::DeletePasswordJob(QString::fromStdString(service_)));
  job->setKey(QString::fromStdString(key));
  co_await runJob(job.get());
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) fail(*job);
}

}  // namespace tarvo
