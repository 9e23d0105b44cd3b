#include "testing/video/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::testing {

namespace {

std::optional<std::string>& reason() {
  static std::optional<std::string> value = std::string("the test program did not enter a private network");
  return value;
}

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::optional<std::string> enter() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return failure("cannot make a network namespace");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failure("cannot make a user and network namespace");
    // Map ourselves to root inside, so that we may configure the namespace's interfaces.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return failure("cannot map the user into its namespace");
    }
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failure("cannot open a socket in the namespace");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  const std::string why = up ? "" : failure("cannot bring up the namespace's loopback");
  ::close(s);
  if (!up) return why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> enterPrivateLoopbackNetwork() {
  reason() = enter();
  return reason();
}

const std::optional<std::string>& privateNetworkUnavailable() { return reason(); }

std::string networkInterfaceNames() {
  std::string names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i) names += (names.empty() ? "" : " ") + std::string(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

}  // namespace tarvo::testing
