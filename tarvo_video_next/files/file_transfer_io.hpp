#pragma once

// The file channel's files: a file read as a stream of blocks, the private staging folder, the staging file
// written at its end, and the saved copy created under a free name, never through an existing file or link.
// A staging folder is held (flock on the folder itself) by the process that made it for as long as it lives, so
// a later start of the app can tell the folders a run left behind from those a running one still uses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/files/file_transfer_protocol.hpp"
#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

// A file-system call that failed: "<what>: <system message>".
class FileIoException : public Error {
 public:
  FileIoException(const std::string& what, int error);
  int error() const { return error_; }

 private:
  int error_;
};

inline constexpr std::size_t kFileBlockSize = 65536;

// Reads the file at `path` in blocks of `blockSize`; FileIoException when it cannot be opened or read.
std::unique_ptr<ByteStream> openFileStream(const std::string& path, std::size_t blockSize = kFileBlockSize);

// The length of the file at `path`, nothing when it cannot be looked at.
std::optional<std::int64_t> fileLength(const std::string& path);

// TMPDIR when set, else "/tmp".
std::string systemTempFolder();

// A lock (flock) held on an open file or folder; let go when this goes or is released.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(int fd) : fd_(fd) {}  // takes the descriptor that holds the lock
  ~HeldLock();
  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void release() noexcept;

 private:
  int fd_ = -1;
};

// A staging folder of this process and the lock that marks it as in use.
struct StagingFolder {
  std::string path;
  HeldLock lock;
};

// A new folder "tarvo-file-" + random suffix in `parent`, mode 0700 (mkdtemp), held by this process until its
// lock is released. Remove the folder before letting go of the lock.
StagingFolder makeStagingFolder(const std::string& parent);

// Whether `name` has the form of a staging folder's name: "tarvo-file-" and six letters or digits.
bool isStagingFolderName(std::string_view name);

// Removes the staging folders in `parent` that no running process holds: entries named as staging folders that
// are folders (not links) of this user and whose lock can be taken. Links are never followed, inside them
// either. Gives the paths removed.
std::vector<std::string> removeAbandonedStagingFolders(const std::string& parent);

// The runs of the app of this user that stage in one folder. Each holds the file "tarvo-agent-<uid>.lock" there
// shared for its whole life.
class RunLock {
 public:
  // Joins the runs in `folder`. `alone()` says whether no other run held the lock at that moment; it is false
  // as well when that cannot be told (the file is not a regular file of this user, or cannot be made).
  static RunLock join(const std::string& folder);

  bool alone() const { return alone_; }
  bool held() const { return lock_.held(); }

 private:
  HeldLock lock_;
  bool alone_ = false;
};

// Deletes `path` with its contents; links are removed, not followed. Errors are ignored.
void removeTree(const std::string& path) noexcept;

// "report.pdf" -> "report (n).pdf"; the extension starts at the last "." unless that is the first character.
std::string numberedName(const std::string& name, int n);

// A file open for writing at its end.
class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter();
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates or truncates `path` (mode 0600, not through a link).
  static FileWriter replace(const std::string& path);
  // Creates `path`, failing with EEXIST when anything of that name exists (mode 0666 less the umask).
  static FileWriter createNew(const std::string& path);

  bool isOpen() const { return fd_ >= 0; }
  // Writes all of `bytes`; the data is with the system when this returns.
  void write(std::span<const std::uint8_t> bytes);
  // Hands what was written to the system (each write already does).
  void flush();
  // Closes; a failure of the close is thrown once, the handle is gone either way.
  void close();

 private:
  explicit FileWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the first free name of `name`, `numberedName(name, 1)`, ... in `folder` exclusively. A name is
// skipped only when its creation fails and something of that name exists; any other failure is thrown.
struct CreatedFile {
  std::string path;
  FileWriter writer;
};
CreatedFile createFreeFile(const std::string& folder, const std::string& name);

// Copies the content of the file at `from` into `to`, block by block.
void copyFileInto(const std::string& from, FileWriter& to);

}  // namespace tarvo
