// tarvo-file-demo SRC DESTDIR: two file channels in one process, joined by the in-memory data channel pair on
// the Qt event loop. One offers SRC (showing its progress), the other accepts it, verifies it, and saves it
// into DESTDIR under a free name; then the SHA-256 of the saved copy and the history of both sides are
// printed. The history lives in the folder "DESTDIR/.tarvo-file-demo", so later runs list earlier ones.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <QCoreApplication>
#include <QTimer>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_io.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "testing/video/data_channel_pair.hpp"
#include "testing/video/scripted_pickers.hpp"

namespace {

using namespace tarvo;

constexpr const char* kPeerHistoryKey = "tarvo-file-demo.peer.file_transfer_history";

// A key-value store with one file per key in a private folder (0700, files 0600, each replaced whole). The
// demo's stand-in for the keychain; it holds nothing secret.
class FolderStore : public SecureStore {
 public:
  explicit FolderStore(std::string folder) : folder_(std::move(folder)) { ::mkdir(folder_.c_str(), 0700); }

  Task<std::optional<std::string>> read(std::string key) override {
    std::ifstream in(folder_ + "/" + key, std::ios::binary);
    if (!in) co_return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    co_return text.str();
  }
  Task<void> write(std::string key, std::string value) override {
    const std::string path = folder_ + "/" + key;
    FileWriter out = FileWriter::replace(path + ".tmp");
    out.write(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    out.close();
    if (::rename((path + ".tmp").c_str(), path.c_str()) != 0) throw StorageException("Cannot write " + path);
    co_return;
  }
  Task<void> remove(std::string key) override {
    ::unlink((folder_ + "/" + key).c_str());
    co_return;
  }

 private:
  std::string folder_;
};

std::string digestOf(const std::string& path) {
  auto stream = openFileStream(path);
  Sha256 hash;
  for (;;) {
    auto next = stream->next();
    next.start();
    const auto block = next.result();
    if (!block) break;
    hash.update(*block);
  }
  return hash.finishHex();
}

void printHistory(const char* title, const std::vector<FileTransferHistoryEntry>& entries) {
  std::cout << title << '\n';
  if (entries.empty()) std::cout << "  (empty)\n";
  for (const auto& e : entries) {
    std::cout << "  " << formatIsoUtc(e.updatedAt) << "  " << toString(e.direction) << "  " << e.name << "  "
              << e.size << " bytes  " << e.result << "  " << e.transferId << '\n';
  }
}

class Demo {
 public:
  Demo(const std::string& source, const std::string& destination)
      : pair_(timers_), source_(source), destination_(destination) {
    auto store = std::make_shared<FolderStore>(destination + "/.tarvo-file-demo");
    auto files = std::make_shared<tarvo::testing::ScriptedFilePicker>();
    files->pick(pickedFileAt(source));
    auto folders = std::make_shared<tarvo::testing::ScriptedFolderPicker>();
    folders->pick(destination);
    sender_ = channel(store, kPeerHistoryKey, files, nullptr);
    receiver_ = channel(store, kFileTransferHistoryKey, nullptr, folders);
    sender_->bind(pair_.a(), true);
    receiver_->bind(pair_.b(), true);
    senderChanges_ = sender_->listen([this] { showProgress(); });
    receiverChanges_ = receiver_->listen([this] { onReceiverChange(); });
  }

  void start() {
    auto t = sender_->pickAndSend();
    tasks_.push_back(std::move(t));
    tasks_.back().start();
    checkSender();
  }

  int status() const { return status_; }

 private:
  std::unique_ptr<FileTransferChannel> channel(std::shared_ptr<SecureStore> store, const char* key,
                                               std::shared_ptr<FilePicker> files, std::shared_ptr<FolderPicker> folders) {
    FileTransferChannel::Dependencies d;
    d.filePicker = std::move(files);
    d.folderPicker = std::move(folders);
    d.history = std::make_shared<FileTransferHistoryModel>(std::make_shared<SecureFileTransferHistoryStore>(store, key),
                                                           &clock_);
    d.clock = &clock_;
    d.timers = &timers_;
    return std::make_unique<FileTransferChannel>(std::move(d));
  }

  void showProgress() {
    const int percent = static_cast<int>(sender_->progress() * 100);
    const auto phase = sender_->phase();
    if (phase == FileTransferPhase::sending && percent / 10 != lastPercent_ / 10) {
      lastPercent_ = percent;
      std::cout << "sender:   " << sender_->statusText() << " (" << percent << "%)\n";
    }
    checkSender();
  }

  void checkSender() {
    if (sender_->phase() == FileTransferPhase::failed || sender_->phase() == FileTransferPhase::rejected) {
      finish("sender: " + sender_->statusText(), 1);
    }
  }

  void onReceiverChange() {
    const auto phase = receiver_->phase();
    if (phase == lastReceiverPhase_) return;
    lastReceiverPhase_ = phase;
    switch (phase) {
      case FileTransferPhase::offerReceived: {
        const auto& offer = *receiver_->incomingOffer();
        std::cout << "receiver: " << receiver_->statusText() << " (" << formatTransferSize(offer.size)
                  << ", sha256 " << offer.sha256 << ")\n";
        later([this] { run(receiver_->acceptIncoming()); });
        break;
      }
      case FileTransferPhase::received:
        std::cout << "receiver: " << receiver_->statusText() << '\n';
        later([this] { run(receiver_->saveReceived()); });
        break;
      case FileTransferPhase::complete: {
        std::cout << "receiver: " << receiver_->statusText() << '\n';
        savedPath_ = receiver_->statusText().substr(std::string("已保存：").size());
        later([this] { report(); });
        break;
      }
      case FileTransferPhase::failed:
        finish("receiver: " + receiver_->statusText(), 1);
        break;
      default:
        break;
    }
  }

  void report() {
    std::cout << "sender:   " << sender_->statusText() << '\n';
    std::cout << "saved:    " << savedPath_ << '\n';
    std::cout << "sha256:   " << digestOf(savedPath_) << "  " << savedPath_ << '\n';
    printHistory("history (receiving side):", receiver_->history());
    printHistory("history (sending side):", sender_->history());
    finish("", 0);
  }

  void run(Task<void> task) {
    tasks_.push_back(std::move(task));
    tasks_.back().start();
  }
  void later(std::function<void()> fn) { QTimer::singleShot(0, QCoreApplication::instance(), std::move(fn)); }
  void finish(const std::string& message, int status) {
    if (done_) return;
    done_ = true;
    if (!message.empty()) std::cerr << message << '\n';
    status_ = status;
    later([] { QCoreApplication::quit(); });
  }

  SystemClock clock_;
  QtTimerSource timers_;
  tarvo::testing::DataChannelPair pair_;
  std::string source_;
  std::string destination_;
  std::unique_ptr<FileTransferChannel> sender_;
  std::unique_ptr<FileTransferChannel> receiver_;
  Subscription senderChanges_;
  Subscription receiverChanges_;
  std::vector<Task<void>> tasks_;
  std::string savedPath_;
  FileTransferPhase lastReceiverPhase_ = FileTransferPhase::idle;
  int lastPercent_ = -100;
  int status_ = 1;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::cerr << "usage: tarvo-file-demo SRC DESTDIR\n";
    return 2;
  }
  struct stat source {}, folder {};
  if (::stat(argv[1], &source) != 0 || !S_ISREG(source.st_mode)) {
    std::cerr << "tarvo-file-demo: " << argv[1] << " is not a file\n";
    return 2;
  }
  if (::stat(argv[2], &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    std::cerr << "tarvo-file-demo: " << argv[2] << " is not a folder\n";
    return 2;
  }
  std::cout << "source:   " << argv[1] << " (" << formatTransferSize(source.st_size) << ")\n";
  Demo demo(argv[1], argv[2]);
  QTimer::singleShot(0, &app, [&] { demo.start(); });
  app.exec();
  return demo.status();
}
