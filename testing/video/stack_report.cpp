#include "testing/video/stack_report.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string findGdb() {
  for (const char* path : {"/usr/bin/gdb", "/usr/local/bin/gdb", "/bin/gdb"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Writes every thread's stack of this process to stderr through gdb; waits for gdb to end.
void reportStacks(const std::string& gdb, const std::string& test) {
  std::fprintf(stderr, "\n=== %s has run for long: the stacks of every thread follow ===\n", test.c_str());
  std::fflush(stderr);
  if (gdb.empty()) {
    std::fprintf(stderr, "(gdb is not installed: no stacks)\n");
    return;
  }
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> words = {gdb, "-nx", "-batch", "-p", pid, "-ex", "thread apply all bt 40"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(2, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::fprintf(stderr, "=== end of the stacks ===\n");
  std::fflush(stderr);
}

class StackReport : public ::testing::EmptyTestEventListener {
 public:
  explicit StackReport(std::chrono::seconds after) : after_(after), gdb_(findGdb()) {
    // gdb runs as a child of this process: let it look at its parent.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    thread_ = std::thread([this] { watch(); });
  }
  ~StackReport() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    const std::lock_guard lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = Clock::now();
    running_ = true;
    reported_ = false;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::lock_guard lock(mutex_);
    running_ = false;
  }

 private:
  void watch() {
    for (;;) {
      std::string name;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(1));
        if (stopping_) return;
        if (!running_ || reported_ || Clock::now() - started_ < after_) continue;
        reported_ = true;
        name = name_;
      }
      reportStacks(gdb_, name);
    }
  }

  const std::chrono::seconds after_;
  const std::string gdb_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string name_;
  Clock::time_point started_{};
  bool running_ = false;
  bool reported_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void installStackReport() {
  long seconds = 150;
  if (const char* text = std::getenv("TARVO_STACKS_AFTER"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0) seconds = value;
  }
  if (seconds == 0) return;
  // gtest owns the listener and deletes it at exit, which joins the watcher.
  ::testing::UnitTest::GetInstance()->listeners().Append(new StackReport(std::chrono::seconds(seconds)));
}

}  // namespace tarvo::testing
