#pragma once

// Every free file descriptor of this process taken while the object lives, so that the next open fails with
// "Too many open files" (EMFILE) as it does in a process at its limit. The soft limit is lowered for the
// while, so this costs a few dozen descriptors, not the whole limit; descriptors open already stay usable.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace korvel::testing {

class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kLowered);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() { release(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // Frees them again.
  void release() {
    for (const int fd : taken_) ::close(fd);
    taken_.clear();
    if (!released_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    released_ = true;
  }
  // Whether an open fails now.
  static bool exhausted() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }

 private:
  static constexpr rlim_t kLowered = 256;
  rlimit saved_{};
  std::vector<int> taken_;
  bool released_ = false;
};

}  // namespace korvel::testing
