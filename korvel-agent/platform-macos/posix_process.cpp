#include "korvel-agent/platform-macos/posix_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace korvel::platform {

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Error os_error(int err) { return Error(os_error_text(err)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The program's path, or the errno that says why there is none.
Expected<std::string> resolve_program(const std::string& program, const std::optional<std::string>& search_path) {
  if (program.empty()) return core::unexpected(os_error(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (search_path) {
    path = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    path = "/usr/bin:/bin";
  }
  int last_error = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    start = end + 1;
  }
  return core::unexpected(os_error(last_error));
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    if (!vars.contains(key)) order.push_back(key);
    vars[key] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : spec.env) {
    if (!vars.contains(key)) order.push_back(key);
    vars[key] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& key : order) out.push_back(key + "=" + vars[key]);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  Fd stdin_fd;
  Fd stdout_fd;
  Fd stderr_fd;
};

enum class Streams { Capture, Discard, Inherit };

Expected<Spawned> start(const ProcessSpec& spec, const std::optional<std::string>& search_path, Streams streams,
                        bool feed_input) {
  auto path = resolve_program(spec.program, search_path);
  if (!path) return core::unexpected(std::move(path).error());

  Spawned s;
  Fd child_in, child_out, child_err;
  if (feed_input) {
    // A socket rather than a pipe, so that writing to a child that stopped reading gives EPIPE, not SIGPIPE.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return core::unexpected(os_error(errno));
    s.stdin_fd.reset(sv[0]);
    child_in.reset(sv[1]);
    ::shutdown(sv[0], SHUT_RD);
  }
  if (streams == Streams::Capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return core::unexpected(os_error(errno));
    s.stdout_fd.reset(p[0]);
    child_out.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return core::unexpected(os_error(errno));
    s.stderr_fd.reset(p[0]);
    child_err.reset(p[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_in) {
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (streams == Streams::Capture) {
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
  } else if (streams == Streams::Discard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so that a time-out kills whatever the program started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(spec.program);
  argv_storage.insert(argv_storage.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&s.pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::unexpected(os_error(rc));
  return s;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (!reaped_) {
      // Collect its exit whenever it comes, so that no zombie stays behind.
      std::thread([pid = pid_] { wait_blocking(pid); }).detach();
    }
  }

  std::int32_t pid() const override { return pid_; }

  Expected<std::optional<int>> try_wait() override {
    if (reaped_) return std::optional<int>(exit_code_);
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) return core::unexpected(os_error(errno));
    if (r == 0) return std::optional<int>();
    reaped_ = true;
    exit_code_ = exit_code_of(status);
    return std::optional<int>(exit_code_);
  }

  Expected<void> kill() override {
    if (reaped_) return core::unexpected(os_error(ESRCH));
    if (::kill(pid_, SIGKILL) != 0) return core::unexpected(os_error(errno));
    return {};
  }

  Expected<int> wait() override {
    if (reaped_) return exit_code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return core::unexpected(os_error(errno));
    }
    reaped_ = true;
    exit_code_ = exit_code_of(status);
    return exit_code_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace

PosixProcessRunner::PosixProcessRunner(std::optional<std::string> search_path)
    : search_path_(std::move(search_path)) {}

Expected<ProcessOutput> PosixProcessRunner::run(const ProcessSpec& spec) {
  const auto deadline = std::chrono::steady_clock::now() + spec.time_limit;
  const bool feed = spec.input.has_value() && !spec.input->empty();
  auto started = start(spec, search_path_, spec.capture_output ? Streams::Capture : Streams::Inherit, feed);
  if (!started) return core::unexpected(std::move(started).error());
  Spawned s = std::move(*started);

  for (Fd* fd : {&s.stdin_fd, &s.stdout_fd, &s.stderr_fd}) {
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }

  ProcessOutput out;
  std::size_t written = 0;
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  char buf[16384];

  const auto read_some = [&](Fd& fd, std::string& sink) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<std::size_t>(r));
      return true;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
    return false;
  };
  const auto reap = [&] {
    const pid_t r = ::waitpid(s.pid, &status, WNOHANG);
    if (r == s.pid || (r < 0 && errno == ECHILD)) {
      if (r < 0) status = -1;
      exited = true;
    }
  };

  while (s.stdin_fd || s.stdout_fd || s.stderr_fd) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1;
    if (s.stdin_fd) {
      in_i = n;
      fds[n++] = {s.stdin_fd.get(), POLLOUT, 0};
    }
    if (s.stdout_fd) {
      out_i = n;
      fds[n++] = {s.stdout_fd.get(), POLLIN, 0};
    }
    if (s.stderr_fd) {
      err_i = n;
      fds[n++] = {s.stderr_fd.get(), POLLIN, 0};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 25)));
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      if (in_i >= 0 && fds[in_i].revents) {
        const std::string& input = *spec.input;
        const ssize_t w = ::send(s.stdin_fd.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) s.stdin_fd.reset();
      }
      if (out_i >= 0 && fds[out_i].revents) read_some(s.stdout_fd, out.out);
      if (err_i >= 0 && fds[err_i].revents) read_some(s.stderr_fd, out.err);
    }
    // A program that ended while something it started still holds its streams is done: take what is
    // there and stop reading.
    reap();
    if (exited) {
      while (s.stdout_fd && read_some(s.stdout_fd, out.out) && std::chrono::steady_clock::now() < deadline) {
      }
      while (s.stderr_fd && read_some(s.stderr_fd, out.err) && std::chrono::steady_clock::now() < deadline) {
      }
      break;
    }
  }
  s.stdin_fd.reset();
  s.stdout_fd.reset();
  s.stderr_fd.reset();

  // The streams are closed (or the time is up); wait for the exit within what is left of the time limit.
  while (!timed_out && !exited) {
    reap();
    if (exited) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    kill_group(s.pid);
    wait_blocking(s.pid);
    out.timed_out = true;
    out.exit_code = -1;
    out.success = false;
    return out;
  }
  out.exit_code = status == -1 ? -1 : exit_code_of(status);
  out.success = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

Expected<std::unique_ptr<ChildProcess>> PosixProcessRunner::spawn(const ProcessSpec& spec) {
  auto started = start(spec, search_path_, spec.capture_output ? Streams::Discard : Streams::Inherit, false);
  if (!started) return core::unexpected(std::move(started).error());
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(started->pid));
}

}  // namespace korvel::platform
