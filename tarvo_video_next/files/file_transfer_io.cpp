#include "tarvo_video_next/files/file_transfer_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

std::string makeStagingFolder(const std::string& parent) {
  std::string pattern = parent + "/tarvo-file-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw FileIoException("Cannot create the staging folder", errno);
  return pattern;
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
