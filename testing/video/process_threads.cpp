#include "testing/video/process_threads.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tarvo::testing {

int ProcessThreads::named(const std::string& name) const {
  const auto it = names.find(name);
  return it != names.end() ? it->second : 0;
}

std::string ProcessThreads::text() const {
  std::string out = std::to_string(count) + ":";
  for (const auto& [name, n] : names) out += " " + name + (n > 1 ? " x" + std::to_string(n) : "");
  return out;
}

ProcessThreads threadsOf(pid_t pid) {
  ProcessThreads threads;
  const std::filesystem::path tasks =
      pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (!std::getline(in, name)) continue;  // it ended meanwhile
    ++threads.count;
    ++threads.names[name];
  }
  return threads;
}

}  // namespace tarvo::testing
