#include "tarvo_video_next/publisher/diag_line_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <QStandardPaths>

namespace tarvo {

namespace {

// A regular file of ours at `path`, opened for appending without following a link and without blocking on
// anything that is not a file; -1 otherwise.
int openForAppend(const std::string& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string privateRuntimeFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

DiagLineFile::DiagLineFile(std::string folder) {
  if (folder.empty()) folder = privateRuntimeFolder();
  // No private folder, no file (rather than one at the root).
  if (!folder.empty()) path_ = folder + "/" + kPublisherDiagFileName;
}

bool DiagLineFile::append(std::string_view line) noexcept {
  try {
    if (path_.empty()) return false;
    std::string text(line);
    text += '\n';
    struct stat st {};
    int fd = openForAppend(path_, st);
    if (fd < 0) return false;
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + text.size() > kPublisherDiagFileLimit) {
      ::close(fd);
      if (std::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) return false;
      fd = openForAppend(path_, st);
      if (fd < 0) return false;
    }
    const bool written = writeAll(fd, text);
    ::close(fd);
    return written;
  } catch (...) {
    return false;
  }
}

}  // namespace tarvo
