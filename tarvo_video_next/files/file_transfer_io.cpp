#include "tarvo_video_next/files/file_transfer_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

namespace {

int retryOpen(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class FileStream : public ByteStream {
 public:
  FileStream(int fd, std::size_t blockSize) : fd_(fd), buffer_(blockSize) {}
  ~FileStream() override { cancel(); }

  Task<std::optional<std::span<const std::uint8_t>>> next() override { co_return readBlock(); }

  void cancel() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::optional<std::span<const std::uint8_t>> readBlock() {
    if (fd_ < 0) return std::nullopt;
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int error = errno;
      cancel();
      throw FileIoException("Cannot read the file", error);
    }
    if (n == 0) {
      cancel();
      return std::nullopt;
    }
    return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

FileIoException::FileIoException(const std::string& what, int error)
    : Error(what + ": " + std::strerror(error)), error_(error) {}

std::unique_ptr<ByteStream> openFileStream(const std::string& path, std::size_t blockSize) {
  const int fd = retryOpen(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) throw FileIoException("Cannot open the file", errno);
  return std::make_unique<FileStream>(fd, blockSize);
}

std::optional<std::int64_t> fileLength(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::string systemTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// ---- locks and staging folders ----

HeldLock::~HeldLock() { release(); }

HeldLock::HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HeldLock::release() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

constexpr std::string_view kStagingPrefix = "tarvo-file-";
constexpr int kNestingLimit = 32;

// flock, again after an interruption.
bool tryLock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The names in the folder open at `fd`, without "." and "..".
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Empties the folder open at `fd`: files and links are unlinked, folders emptied through descriptors opened
// without following links, then removed.
void removeContents(int fd, int depth) {
  for (const auto& name : namesIn(fd)) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kNestingLimit) continue;
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      removeContents(sub, depth + 1);
      ::close(sub);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
}

}  // namespace

StagingFolder makeStagingFolder(const std::string& parent) {
  // A start of the app that sweeps this folder between its making and its lock takes it away: then another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = parent + "/tarvo-file-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw FileIoException("Cannot create the staging folder", errno);
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      const int error = errno;
      removeTree(pattern);
      throw FileIoException("Cannot open the staging folder", error);
    }
    struct stat st {};
    if (tryLock(fd, LOCK_EX | LOCK_NB) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      return StagingFolder{std::move(pattern), HeldLock(fd)};
    }
    ::close(fd);
  }
  throw FileIoException("Cannot create the staging folder", EAGAIN);
}

bool isStagingFolderName(std::string_view name) {
  if (name.size() != kStagingPrefix.size() + 6 || name.substr(0, kStagingPrefix.size()) != kStagingPrefix) {
    return false;
  }
  for (const char c : name.substr(kStagingPrefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::vector<std::string> removeAbandonedStagingFolders(const std::string& parent) {
  std::vector<std::string> removed;
  const int top = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return removed;
  const uid_t self = ::geteuid();
  for (const auto& name : namesIn(top)) {
    if (!isStagingFolderName(name)) continue;
    struct stat seen {};
    if (::fstatat(top, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(seen.st_mode) || seen.st_uid != self) continue;
    const int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // The folder looked at, still of this user, and held by nobody.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
        opened.st_uid != self || !tryLock(fd, LOCK_EX | LOCK_NB)) {
      ::close(fd);
      continue;
    }
    removeContents(fd, 0);
    if (::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(parent + "/" + name);
    ::close(fd);
  }
  ::close(top);
  return removed;
}

RunLock RunLock::join(const std::string& folder) {
  RunLock run;
  const std::string path = folder + "/tarvo-agent-" + std::to_string(::geteuid()) + ".lock";
  const int fd = retryOpen(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return run;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return run;
  }
  run.alone_ = tryLock(fd, LOCK_EX | LOCK_NB);
  // Held shared from now on. Another run that is just starting may hold it alone for a moment.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (tryLock(fd, LOCK_SH | LOCK_NB)) {
      run.lock_ = HeldLock(fd);
      return run;
    }
    ::usleep(2000);
  }
  ::close(fd);
  return run;
}

void removeTree(const std::string& path) noexcept {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string numberedName(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string base = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  return base + " (" + std::to_string(n) + ")" + extension;
}

// ---- writer ----

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

FileWriter::FileWriter(FileWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileWriter FileWriter::replace(const std::string& path) {
  const int fd = retryOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw FileIoException("Cannot open the file for writing", errno);
  return FileWriter(fd);
}

FileWriter FileWriter::createNew(const std::string& path) {
  const int fd = retryOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw FileIoException("Cannot create the file", errno);
  return FileWriter(fd);
}

void FileWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) throw FileIoException("Cannot write the file", EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileIoException("Cannot write the file", errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void FileWriter::flush() {
  if (fd_ < 0) throw FileIoException("Cannot write the file", EBADF);
}

void FileWriter::close() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw FileIoException("Cannot close the file", errno);
}

// ---- saving ----

CreatedFile createFreeFile(const std::string& folder, const std::string& name) {
  for (int n = 0;; ++n) {
    const std::string path = folder + "/" + (n == 0 ? name : numberedName(name, n));
    try {
      return CreatedFile{path, FileWriter::createNew(path)};
    } catch (const FileIoException&) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) throw;
    }
  }
}

void copyFileInto(const std::string& from, FileWriter& to) {
  const int fd = retryOpen(from, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) throw FileIoException("Cannot open the file", errno);
  std::vector<std::uint8_t> buffer(kFileBlockSize * 4);
  try {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileIoException("Cannot read the file", errno);
      }
      if (n == 0) break;
      to.write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace tarvo
