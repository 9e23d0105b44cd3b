#pragma once

// FileTransferChannel: one file at a time, in either direction, over the data channel "tarvo-files-v2".
// It offers a picked file with its SHA-256, sends it in chunk frames of at most 16,384 bytes with at most
// 262,144 bytes unacknowledged, and on the other side writes the frames in order into a private staging
// folder, verifies size and digest, and saves the file under a free name in a folder the user picks. The
// UI observes it through `listen` and reads its state; all of it runs on the app's event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/files/file_transfer_protocol.hpp"
#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/task.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"

namespace tarvo {

class Clock;
class SecureStore;
class TimerSource;

inline constexpr const char* kFileChannelLabel = "tarvo-files-v2";

enum class FileTransferPhase {
  idle,
  preparing,
  waitingForApproval,
  offerReceived,
  sending,
  receiving,
  verifying,
  received,
  complete,
  rejected,
  failed,
};

const char* toString(FileTransferPhase phase);

// A file the user picked.
struct PickedFile {
  std::string name;
  std::int64_t size = 0;  // as the picker reports it; below 1 the file system is asked
  std::string path;       // where the file system can tell its length; may be empty
  ByteStreamOpener open;  // a fresh stream of the content; empty: the file at `path`
};

// The picked file at `path`, named after its last path element.
PickedFile pickedFileAt(const std::string& path);

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Nothing when the user picked nothing.
  virtual Task<std::optional<PickedFile>> pickFile() = 0;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // The chosen folder's path; nothing when the user cancelled.
  virtual Task<std::optional<std::string>> pickFolder() = 0;
};

// The channel's status texts: "12 KiB" below 1,048,576 bytes (rounded, halves up), else "1.5 MiB" (one
// decimal, halves up).
std::string formatTransferSize(std::int64_t bytes);

// The size that the offer dialogs, the file panel and the histories show: below 1,048,576 bytes the KiB rounded
// up ("0 KiB", "1 KiB", "1024 KiB"), else the MiB with one decimal as printf rounds the exact quotient ("1.0
// MiB", "1.2 MiB" for 1.25 MiB). Negative sizes read as 0.
std::string transferSizeText(std::int64_t bytes);

// How a transfer whose history entry still reads `result` ends when its app goes: one under way fails as its
// channel closed ("失败：文件通道已断开"); a verified file that waited to be saved is let go on this side, as the
// user's cancel lets it go ("已取消"). Nothing for a result that says the transfer has ended.
std::optional<std::string> closingResultAtExit(const std::string& result);

class FileTransferChannel {
 public:
  struct Dependencies {
    std::shared_ptr<FilePicker> filePicker;
    std::shared_ptr<FolderPicker> folderPicker;
    // The history to record into; none: the app's shared model over `secureStore` (the keychain when none).
    std::shared_ptr<FileTransferHistoryModel> history;
    std::shared_ptr<SecureStore> secureStore;
    // Not owned; none: the system clock and Qt timers.
    const Clock* clock = nullptr;
    TimerSource* timers = nullptr;
    // Where staging folders are made; empty: the system temporary folder.
    std::string tempFolder;
  };

  explicit FileTransferChannel(Dependencies dependencies);
  ~FileTransferChannel();
  FileTransferChannel(const FileTransferChannel&) = delete;
  FileTransferChannel& operator=(const FileTransferChannel&) = delete;

  // Takes the session's file channel: kept when `allowed` and labelled "tarvo-files-v2", else closed.
  void bind(std::shared_ptr<DataChannel> channel, bool allowed);
  // Lets go of the channel and abandons any transfer in flight, whose history entry then reads
  // "失败：文件通道已断开". A verified file waiting to be saved stays, through later sessions too, until it is
  // saved, cancelled or replaced by a new transfer.
  void unbind();

  // The asynchronous operations run inside the channel once started; should the channel go first, a task
  // still waiting for one fails with StateError.

  // Lets the user pick a file, hashes it and offers it. The offer replaces a verified file that waits; a pick
  // that ends without an offer leaves that file as it was.
  Task<void> pickAndSend();
  // Abandons the current transfer in either direction and tells the peer.
  void cancel();
  // Answers the current incoming offer.
  Task<void> acceptIncoming();
  void rejectIncoming();
  // Lets the user pick a folder and saves the verified file there, also once its session has ended.
  Task<void> saveReceived();
  // Empties the shared history and waits until that is stored.
  Task<void> clearHistory();
  // Ends the channel for good as the app quits: what is under way ends as `closingResultAtExit` says (the peer
  // told when it still can be), a verified file that waits is let go, the staging folder goes, and channels
  // bound later are closed at once. Waits until the history is stored.
  Task<void> shutdown();

  FileTransferPhase phase() const;
  const std::string& statusText() const;
  double progress() const;
  const std::optional<FileTransferOffer>& incomingOffer() const;
  const std::optional<FileTransferOffer>& outgoingOffer() const;
  // The verified staged file waiting to be saved.
  const std::optional<std::string>& receivedFile() const;
  // The staging folder of the incoming file, while there is one.
  const std::optional<std::string>& stagingFolder() const;
  // Newest first.
  std::vector<FileTransferHistoryEntry> history() const;
  const std::shared_ptr<FileTransferHistoryModel>& historyModel() const;
  bool isAvailable() const;
  bool busy() const;

  // Called after every change of what the UI reads.
  Subscription listen(std::function<void()> listener);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
