#include "korvel-agent/app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"

namespace korvel::app::single_instance {

namespace {

auto single_instance_log() { return core::logger("korvel_agent::single_instance"); }

core::Error os_error(int err, const std::string& what) {
  return core::Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")").context(what);
}

}  // namespace

core::Expected<std::optional<int>> try_acquire(const std::filesystem::path& lock_file) {
  if (lock_file.has_parent_path()) (void)core::create_folders(lock_file.parent_path(), 0700);
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::unexpected(os_error(errno, "cannot open the single-instance lock " + core::quoted_path(lock_file)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    single_instance_log()->info("Single-instance lock acquired at {}", core::quoted_path(lock_file));
    return fd;
  }
  const int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK) {
    return core::unexpected(os_error(err, "cannot lock the single-instance lock " + core::quoted_path(lock_file)));
  }
  single_instance_log()->warn("Another agent instance already holds {}; exiting this duplicate", core::quoted_path(lock_file));
  return std::optional<int>();
}

core::Expected<void> acquire_or_exit(const std::filesystem::path& lock_file) {
  auto held = try_acquire(lock_file);
  if (!held) return core::unexpected(std::move(held).error());
  if (*held) return {};
  single_instance_log()->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace korvel::app::single_instance
