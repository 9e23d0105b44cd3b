// The real process runner on Linux: the macOS programs are missing here, so the platform reaches its
// "program missing" paths; stand-in shell scripts in a private search path drive the other outcomes.

#include "korvel-agent/platform-macos/posix_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "korvel-agent/platform-macos/capture.hpp"
#include "korvel-agent/platform-macos/permissions.hpp"
#include "korvel-agent/platform-macos/window_list.hpp"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-posix-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void script(const std::string& name, const std::string& body) const {
    const fs::path p = path_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

 private:
  fs::path path_;
};

ProcessSpec spec(std::string program, std::vector<std::string> args = {}) {
  ProcessSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

// A file of /proc/<pid>; empty when the process is gone, also when it goes while the file is read.
std::string proc_file(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      text.clear();
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The pids of live processes (not zombies) whose command line is exactly `argv`.
std::vector<pid_t> live_processes(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_file(entry.path() / "cmdline") != wanted) continue;
    const std::string line = proc_file(entry.path() / "stat");
    const auto state_at = line.rfind(") ");
    if (state_at == std::string::npos || state_at + 2 >= line.size() || line[state_at + 2] == 'Z' || line[state_at + 2] == 'X') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Polls `pred` in real time until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A sleep that is this test process's own, told apart from any other by its argument.
std::vector<std::string> own_sleep(int n) {
  return {"sleep", "1000." + std::to_string(::getpid()) + std::to_string(n)};
}

TEST(PosixProcess, MissingProgram) {
  TempDir empty;
  PosixProcessRunner runner(empty.path().string());
  for (const char* program : {"swift", "osascript", "ps", "lsappinfo", "cliclick"}) {
    auto out = runner.run(spec(program));
    ASSERT_FALSE(out) << program;
    EXPECT_EQ(out.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_FALSE(runner.spawn(spec(program)));
  }
  // Found but not executable.
  std::ofstream(empty.path() / "plain") << "x";
  auto out = runner.run(spec("plain"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Permission denied (os error 13)");
}

TEST(PosixProcess, OutputExitCodeInputAndEnvironment) {
  TempDir dir;
  dir.script("talk", "printf 'out:%s' \"$1\"; printf 'err' >&2; exit 3");
  dir.script("echo-lang", "printf %s \"$LANG\"");
  PosixProcessRunner runner(dir.path().string() + ":/usr/bin:/bin");

  auto talk = runner.run(spec("talk", {"a b"}));
  ASSERT_TRUE(talk);
  EXPECT_EQ(talk->out, "out:a b");
  EXPECT_EQ(talk->err, "err");
  EXPECT_EQ(talk->exit_code, 3);
  EXPECT_FALSE(talk->success);
  EXPECT_FALSE(talk->timed_out);

  ProcessSpec lang = spec("echo-lang");
  lang.env = {{"LANG", "en_US.UTF-8"}};
  auto l = runner.run(lang);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->out, "en_US.UTF-8");
  EXPECT_TRUE(l->success);

  // A large input and output pass through without blocking each other.
  ProcessSpec cat = spec("cat");
  cat.input = std::string(3 << 20, 'x');
  auto c = runner.run(cat);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out.size(), cat.input->size());
  EXPECT_TRUE(c->success);

  // A child that stops reading early does not break the runner.
  ProcessSpec head = spec("head", {"-c", "1"});
  head.input = std::string(3 << 20, 'y');
  auto h = runner.run(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->out, "y");
}

TEST(PosixProcess, TimeLimitKillsTheProgramAndWhatItStarted) {
  TempDir dir;
  // Neither the program nor its child ends by itself: the run can only end at its limit, by killing them.
  const auto child = own_sleep(1);
  dir.script("slow", child[0] + " " + child[1] + " & exec sleep 1000");
  PosixProcessRunner runner(dir.path().string() + ":/usr/bin:/bin");
  ProcessSpec s = spec("slow");
  s.time_limit = 200ms;
  auto out = runner.run(s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success);
  // The child the program started is gone with it.
  EXPECT_TRUE(eventually([&] { return live_processes(child).empty(); }));
}

TEST(PosixProcess, EndsWhenTheProgramEndsEvenIfItsChildHoldsTheStreams) {
  TempDir dir;
  // The child keeps the streams open far beyond the time limit: waiting for them would run into the limit.
  const auto child = own_sleep(2);
  dir.script("leave", child[0] + " " + child[1] + " & printf done");
  PosixProcessRunner runner(dir.path().string() + ":/usr/bin:/bin");
  ProcessSpec s = spec("leave");
  s.time_limit = 60s;
  auto out = runner.run(s);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->out, "done");
  // The child was left running; the test ends it.
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return !(left = live_processes(child)).empty(); }));
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST(PosixProcess, SpawnedChild) {
  PosixProcessRunner runner;
  auto child = runner.spawn(spec("sleep", {"30"}));
  ASSERT_TRUE(child);
  auto running = (*child)->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  EXPECT_TRUE((*child)->kill());
  auto code = (*child)->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, -1);
  auto done = runner.spawn(spec("true"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*(*done)->wait(), 0);
}

TEST(PosixProcess, RealProcessTable) {
  PosixProcessRunner runner;
  const auto table = ProcessTable::snapshot(runner);
  ASSERT_FALSE(table.empty());
  const auto* self = table.find(static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_THAT(self->command, ::testing::HasSubstr("korvel_platform_macos_tests"));
}

// The macOS logic over the real runner where the programs are missing.
struct MissingPrograms {
  TempDir empty;
  PosixProcessRunner runner{empty.path().string()};
  ManualClock clock;
  sim::SimSystem sim{sim::default_scene(), clock};
  MacSystem system() {
    MacSystem s = sim.system();
    return {runner, s.window_server, s.accessibility, s.folders, s.clock};
  }
};

TEST(PosixProcess, PlatformReachesTheProgramMissingPaths) {
  MissingPrograms m;
  ProbeBackoff backoff;
  ToolCache cache;
  auto windows = MacWindowLister(m.system(), backoff, cache).list_windows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().to_string(), "Failed to run swift for window listing: No such file or directory (os error 2)");

  EXPECT_TRUE(ProcessTable::snapshot(m.runner).empty());

  EXPECT_FALSE(run_osascript_timed(m.runner, m.clock, backoff, kItermSessionsScript, kProbeTimeout));
  EXPECT_EQ(backoff.state().failures, 0u);

  EXPECT_EQ(permissions::check_automation(m.runner), PermissionStatus::Unknown);

  // A minimised window: the restore script cannot start, the capture reports the second failure.
  m.sim.mac().with_state([](sim::MacState& s) { s.window(3001)->minimized = true; });
  auto frame = MacCapture(m.system()).capture_window(3001);
  ASSERT_FALSE(frame);
  EXPECT_THAT(frame.error().to_string(), ::testing::StartsWith("capture still failing after restore of window 3001"));
}

TEST(PosixProcess, PlatformOverStandInPrograms) {
  TempDir dir;
  dir.script("swift", "printf 'error: no toolchain\\n' >&2; exit 1");
  dir.script("osascript", "exec sleep 1000");
  PosixProcessRunner runner(dir.path().string() + ":/usr/bin:/bin");
  ManualClock clock;
  ProbeBackoff backoff;
  sim::SimSystem s(sim::default_scene(), clock);
  MacSystem base = s.system();
  MacSystem sys{runner, base.window_server, base.accessibility, base.folders, base.clock};

  auto windows = MacWindowLister(sys, backoff, tool_cache()).list_windows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().to_string(), "Swift window listing failed: error: no toolchain\n");

  // The stand-in never ends by itself: the call returns at its limit.
  EXPECT_FALSE(run_osascript_timed(runner, clock, backoff, "return 1", 300ms));
  EXPECT_EQ(backoff.state().failures, 1u);
}

}  // namespace
}  // namespace korvel::platform
