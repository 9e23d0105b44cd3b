#include "korvel-agent/app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"

namespace korvel::app::single_instance {

namespace {
auto log() { return core::logger("korvel_agent::single_instance"); }
}  // namespace

std::optional<int> try_acquire(const std::filesystem::path& lock_file) {
  if (lock_file.has_parent_path()) (void)core::create_folders(lock_file.parent_path(), 0700);
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    log()->info("Single-instance lock acquired at {}", core::quoted_path(lock_file));
    return fd;
  }
  if (fd >= 0) ::close(fd);
  log()->warn("Another agent instance already holds {}; exiting this duplicate", core::quoted_path(lock_file));
  return std::nullopt;
}

void acquire_or_exit(const std::filesystem::path& lock_file) {
  if (try_acquire(lock_file)) return;
  core::logger("korvel_agent::single_instance")->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace korvel::app::single_instance
