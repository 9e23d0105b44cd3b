#include "korvel-agent/app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/hex.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::app::single_instance {

namespace fs = std::filesystem;

namespace {

auto single_instance_log() { return core::logger("korvel_agent::single_instance"); }

core::Error os_error(int err, const std::string& what) {
  return core::Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")").context(what);
}

// The folder as every agent started on it names it: its real path (links resolved) once it exists.
fs::path folder_identity(const fs::path& folder) {
  if (char* real = ::realpath(folder.empty() ? "." : folder.c_str(), nullptr)) {
    fs::path resolved(real);
    std::free(real);
    return resolved;
  }
  std::error_code ignored;
  return fs::absolute(folder, ignored).lexically_normal();
}

sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading zero byte: a name in the abstract namespace, with no file behind it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// Who holds the name `name`: the user id of the process listening on it; none when nobody listens on it.
std::optional<uid_t> holder_of(const std::string& name) {
  // A holder binds and then listens: a name bound but not yet listened on is given a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    socklen_t length = 0;
    const sockaddr_un address = abstract_address(name, length);
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    const int err = connected == 0 ? 0 : errno;
    if (connected == 0) {
      ucred peer{};
      socklen_t size = sizeof peer;
      const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
      ::close(fd);
      if (known) return peer.uid;
      return std::nullopt;
    }
    ::close(fd);
    // A listener whose queue is full is there all the same; it is taken for this user's.
    if (err == EAGAIN) return ::geteuid();
    if (err != ECONNREFUSED) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

enum class NameOutcome { Held, HeldByThisUser, NotHeld };

// Takes the folder's name: the socket that holds it in `fd`.
NameOutcome take_name(const fs::path& folder, int& fd) {
  const std::string name = instance_name(folder);
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    single_instance_log()->warn("Cannot hold the name of the settings folder ({}); the lock file alone keeps a second "
                                "agent out", std::strerror(errno));
    return NameOutcome::NotHeld;
  }
  socklen_t length = 0;
  const sockaddr_un address = abstract_address(name, length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, SOMAXCONN) == 0) {
    return NameOutcome::Held;
  }
  const int err = errno;
  ::close(fd);
  fd = -1;
  if (err != EADDRINUSE) {
    single_instance_log()->warn("Cannot hold the name of the settings folder ({}); the lock file alone keeps a second "
                                "agent out", std::strerror(err));
    return NameOutcome::NotHeld;
  }
  const auto holder = holder_of(name);
  if (holder && *holder == ::geteuid()) return NameOutcome::HeldByThisUser;
  single_instance_log()->warn("The name of the settings folder is held by {}, no agent of this user's; the lock file "
                              "alone keeps a second agent out",
                              holder ? "user " + std::to_string(*holder) : std::string("a process that does not answer"));
  return NameOutcome::NotHeld;
}

void warn_duplicate(const fs::path& lock_file) {
  single_instance_log()->warn("Another agent instance already holds {}; exiting this duplicate", core::quoted_path(lock_file));
}

}  // namespace

void Held::release() {
  if (lock_file >= 0) ::close(lock_file);
  if (name >= 0) ::close(name);
  lock_file = name = -1;
}

std::string instance_name(const fs::path& folder) {
  const std::string path = folder_identity(folder).string();
  const auto digest = core::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  return "korvel-agent/" + std::to_string(::geteuid()) + "/" + common::to_hex(digest).substr(0, 32);
}

core::Expected<std::optional<Held>> try_acquire(const fs::path& lock_file) {
  const fs::path folder = lock_file.has_parent_path() ? lock_file.parent_path() : fs::path(".");
  (void)core::create_folders(folder, 0700);
  Held held;
  if (take_name(folder, held.name) == NameOutcome::HeldByThisUser) {
    warn_duplicate(lock_file);
    return std::optional<Held>();
  }
  held.lock_file = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held.lock_file < 0) {
    const int err = errno;
    held.release();
    return core::unexpected(os_error(err, "cannot open the single-instance lock " + core::quoted_path(lock_file)));
  }
  if (::flock(held.lock_file, LOCK_EX | LOCK_NB) == 0) {
    single_instance_log()->info("Single-instance lock acquired at {}", core::quoted_path(lock_file));
    return std::optional<Held>(held);
  }
  const int err = errno;
  held.release();
  if (err != EWOULDBLOCK) {
    return core::unexpected(os_error(err, "cannot lock the single-instance lock " + core::quoted_path(lock_file)));
  }
  warn_duplicate(lock_file);
  return std::optional<Held>();
}

core::Expected<void> acquire_or_exit(const fs::path& lock_file) {
  auto held = try_acquire(lock_file);
  if (!held) return core::unexpected(std::move(held).error());
  if (*held) return {};
  single_instance_log()->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace korvel::app::single_instance
