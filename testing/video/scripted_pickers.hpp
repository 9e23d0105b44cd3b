#pragma once

// File and folder pickers that answer from a script, and file contents held in memory.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvo_video_next/files/file_transfer.hpp"

namespace tarvo::testing {

using Bytes = std::vector<std::uint8_t>;

// `size` pseudo-random bytes, the same for the same seed.
Bytes randomBytes(std::size_t size, std::uint32_t seed = 1);
// A file's whole content; empty when it cannot be read.
Bytes readFileBytes(const std::string& path);
// SHA-256 in one call, in hex; independent of the streaming digest of the file channel.
std::string sha256Of(std::span<const std::uint8_t> bytes);

// Streams over `content` in blocks of `blockSize`.
ByteStreamOpener memoryContent(std::shared_ptr<const Bytes> content, std::size_t blockSize = 65536);
// The first opening reads `first`, every later one `later`: a file that changes after it was hashed.
ByteStreamOpener changingContent(Bytes first, Bytes later, std::size_t blockSize = 65536);
// Every opening fails.
ByteStreamOpener unreadableContent();
// The first opening (the digest) reads all of `content`; every later one (the sending) gives its first
// `stallAt` bytes and then waits until it is cancelled: a transfer that stays mid-way as long as the test likes.
ByteStreamOpener stallingContent(std::shared_ptr<const Bytes> content, std::size_t stallAt,
                                 std::size_t blockSize = 65536);

// A picked file with content in memory; the picker reports `reportedSize` (the content's length by default).
PickedFile pickedBytes(std::string name, Bytes content, std::size_t blockSize = 65536,
                       std::optional<std::int64_t> reportedSize = std::nullopt);

class ScriptedFilePicker : public FilePicker {
 public:
  void pick(PickedFile file) { script_.emplace_back(std::move(file)); }
  void pickNothing() { script_.emplace_back(std::nullopt); }
  // Picks started from now on wait until `release`.
  void hold();
  void release();
  int calls() const { return calls_; }

  // The next scripted answer; nothing when the script has run out.
  Task<std::optional<PickedFile>> pickFile() override;

 private:
  std::deque<std::optional<PickedFile>> script_;
  int calls_ = 0;
  std::optional<Completion<void>> gate_;
};

class ScriptedFolderPicker : public FolderPicker {
 public:
  void pick(std::string folder) { script_.emplace_back(std::move(folder)); }
  void cancel() { script_.emplace_back(std::nullopt); }
  // Picks started from now on stay open until `release`.
  void hold();
  void release();
  int calls() const { return calls_; }
  // A pick started and not answered yet.
  bool open() const { return open_ > 0; }

  Task<std::optional<std::string>> pickFolder() override;

 private:
  std::deque<std::optional<std::string>> script_;
  int calls_ = 0;
  int open_ = 0;
  std::optional<Completion<void>> gate_;
};

}  // namespace tarvo::testing
