#include "korvel-agent/base/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "korvel-agent/base/atomic_file.hpp"

namespace korvel::core {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

Error reading_error(const std::filesystem::path& path, std::string why) {
  return Error(std::move(why)).context("reading " + quoted_path(path));
}

Error os_error(const std::filesystem::path& path, int err) { return reading_error(path, std::strerror(err)); }

// Why a link of this user's that `path` names leads to no file: `err` from following it.
std::string broken_link_text(const std::filesystem::path& path, int err) {
  if (err == ELOOP) return "a link that never reaches a file (a loop of links, or more than 40 in a row)";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "a link to " + quoted_path(target) + ", which does not exist";
}

bool leads_nowhere(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

}  // namespace

void SettingsFile::wipe() {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

bool owned_by_another_user(unsigned owner) { return owner != ::geteuid() && owner != 0; }

Expected<std::optional<SettingsFile>> read_settings_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), kOpenFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    // A link: followed only when it is this user's (or root's) own.
    struct stat link{};
    if (::lstat(path.c_str(), &link) != 0) return unexpected(os_error(path, errno));
    if (S_ISLNK(link.st_mode) && owned_by_another_user(link.st_uid)) {
      return unexpected(reading_error(path, "a link made by user " + std::to_string(link.st_uid)));
    }
    fd = ::open(path.c_str(), kOpenFlags);
    // A link that leads nowhere is no missing file: whatever was meant to stand behind it, nothing is made
    // in its place.
    if (fd < 0 && S_ISLNK(link.st_mode) && leads_nowhere(errno)) {
      return unexpected(reading_error(path, broken_link_text(path, errno)));
    }
  }
  if (fd < 0) {
    // No such file, also where a folder on its way is a file.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<SettingsFile>();
    return unexpected(os_error(path, errno));
  }
  Closer closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return unexpected(os_error(path, errno));
  if (!S_ISREG(st.st_mode)) return unexpected(reading_error(path, "not a regular file"));
  if (owned_by_another_user(st.st_uid)) {
    return unexpected(reading_error(path, "the file belongs to user " + std::to_string(st.st_uid)));
  }

  SettingsFile file;
  file.size = static_cast<std::uint64_t>(st.st_size);
  // Room for what the file says it holds (one byte more shows that it grew), never past the limit.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, limit)) + 1;
  file.bytes.resize(room);
  std::size_t got = 0;
  for (;;) {
    if (got == file.bytes.size()) {
      if (got > limit) break;
      file.bytes.resize(std::min(got * 2, limit + 1));
    }
    const ssize_t n = ::read(fd, file.bytes.data() + got, file.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      file.wipe();
      return unexpected(os_error(path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    file.cut = true;
    got = limit;
  }
  // Shrinking keeps the storage: nothing of a secret is copied elsewhere.
  file.bytes.resize(got);
  file.size = std::max<std::uint64_t>(file.size, got);
  return std::optional<SettingsFile>(std::move(file));
}

Expected<std::filesystem::path> settings_write_target(const std::filesystem::path& path) {
  const auto refused = [&](std::string why) { return unexpected(Error(std::move(why)).context("writing " + quoted_path(path))); };
  struct stat link{};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return path;
    return refused(std::strerror(errno));
  }
  if (!S_ISLNK(link.st_mode)) return path;
  if (owned_by_another_user(link.st_uid)) return refused("a link made by user " + std::to_string(link.st_uid));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    const int err = errno;
    if (leads_nowhere(err)) return refused(broken_link_text(path, err));
    return refused(std::strerror(err));
  }
  const std::filesystem::path target(resolved);
  std::free(resolved);
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return refused(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused("a link to " + quoted_path(target) + ", which is not a regular file");
  if (owned_by_another_user(st.st_uid)) {
    return refused("a link to " + quoted_path(target) + ", which belongs to user " + std::to_string(st.st_uid));
  }
  return target;
}

}  // namespace korvel::core
