#pragma once

// The korvel-agent program (or another program of the build) as the tests run it: its own process group, a settings folder of the test's, its
// output in files, and what the kernel reports of it when it ends (exit status, peak resident memory).

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/app_test_support.hpp"

extern char** environ;

namespace korvel::app::test {

// A port that nothing is bound to right now, on every address as the agent binds it. Picked at random below the
// kernel's range of ephemeral ports: a port from that range, once closed, may become the source port of any
// connection another test opens before the agent binds it.
inline std::uint16_t free_port() {
  int low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int first = 0, last = 0;
    if (std::fscanf(range, "%d %d", &first, &last) == 2 && first > 2048) low = first;
    std::fclose(range);
  }
  static thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(1024, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) break;
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  // No IPv6 or nothing free below the range: whatever the kernel hands out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class AgentProcess {
 public:
  struct Options {
    // Added to (or, when empty, removed from) the environment.
    std::map<std::string, std::string> env;
    // Soft and hard open-files limit of the program.
    std::optional<rlim_t> open_files;
    // Runs the program as this user and group (the test runs as root).
    std::optional<std::pair<uid_t, gid_t>> user;
    // Where its output goes, when not into the settings folder.
    std::optional<std::filesystem::path> output_dir;
    // The program and its arguments, when not the agent.
    std::vector<std::string> command;
    // Stops the process just before it runs the program, until `resume` (several programs then start at
    // the same instant).
    bool held = false;
    // Starts it as `env -i PATH=/usr/bin:/bin` does: no other variable than those of `env` (no settings
    // folder, no HOME).
    bool bare_env = false;
    // Its current folder.
    std::optional<std::filesystem::path> cwd;
    // The password database it sees: this file in place of /etc/passwd, in a mount namespace of its own (the
    // test runs as root); the system's stays as it is.
    std::optional<std::filesystem::path> passwd;
  };

  AgentProcess(const std::filesystem::path& config_dir, const std::string& name)
      : AgentProcess(config_dir, name, Options{}) {}
  AgentProcess(const std::filesystem::path& config_dir, const std::string& name, std::vector<std::string> command)
      : AgentProcess(config_dir, name, with_command(std::move(command))) {}

  AgentProcess(const std::filesystem::path& config_dir, const std::string& name, const Options& options)
      : out_(options.output_dir.value_or(config_dir) / (name + ".out")),
        err_(options.output_dir.value_or(config_dir) / (name + ".err")) {
    std::map<std::string, std::string> env;
    if (options.bare_env) {
      env["PATH"] = "/usr/bin:/bin";
    } else {
      for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
      env["TARVO_CONFIG_DIR"] = config_dir.string();
      env["HOME"] = config_dir.string();  // launch at login and anything else per-user stay inside the test
    }
    env.erase("TARVO_ENABLE_OFFICIAL_NAT");
    env.erase("TARVO_RELAY_URL");
    env.erase("KORVEL_SIM_SCENE");
    for (const auto& [k, v] : options.env) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<std::string> command = options.command;
    if (command.empty()) command.push_back(KORVEL_AGENT_BIN);

    // Emptied before the program runs: an earlier run's output under the same name (its banner, its port)
    // must never be read as this one's.
    for (const auto& file : {out_, err_}) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (options.passwd) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(options.passwd->c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
          ::_exit(125);
        }
      }
      if (options.open_files) {
        const rlimit limit{*options.open_files, *options.open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      if (options.user) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(options.user->second) != 0 ||
            ::setuid(options.user->first) != 0) {
          ::_exit(126);
        }
      }
      if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(124);
      if (options.held) ::raise(SIGSTOP);
      std::vector<char*> envp;
      for (auto& e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<char*> argv;
      for (auto& a : command) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }

  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // Whether a process started `held` has stopped before running the program, within `limit`.
  bool wait_held(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WUNTRACED | WNOHANG) == pid_ && WIFSTOPPED(status)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Lets a held process go on.
  void resume() { ::kill(pid_, SIGCONT); }

  // The wait status once the process ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      rusage usage{};
      const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
      if (r == pid_) {
        status_ = status;
        peak_kib_ = usage.ru_maxrss;
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  // Its peak resident memory in KiB, once it ended.
  long peak_kib() const { return peak_kib_; }

  // Whether any process of its group is still there.
  bool group_alive() const { return ::kill(-pid_, 0) == 0; }

  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

  // Waits until the standard error holds `text`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for_text([this] { return err(); }, text, limit);
  }
  // Waits until the standard output holds `text`.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for_text([this] { return out(); }, text, limit);
  }

  // The port of the "WebSocket server listening on port N" line, once it came within `limit`.
  std::optional<std::uint16_t> wait_listening(std::chrono::milliseconds limit) {
    static const std::string kLine = "WebSocket server listening on port ";
    if (!wait_for_err(kLine, limit)) return std::nullopt;
    const std::string text = err();
    const auto at = text.find(kLine) + kLine.size();
    return static_cast<std::uint16_t>(std::stoul(text.substr(at, text.find(' ', at) - at)));
  }

 private:
  template <class Read>
  bool wait_for_text(const Read& read, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (read().find(text) != std::string::npos) return true;
      if (wait_exit(std::chrono::milliseconds(0))) return read().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static Options with_command(std::vector<std::string> command) {
    Options options;
    options.command = std::move(command);
    return options;
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  long peak_kib_ = 0;
};

}  // namespace korvel::app::test
