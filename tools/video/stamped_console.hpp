#pragma once

// Output of the dev tools: one line per event, "[  1.234s] who   | text", with the time since the start;
// safe to call from the fakes' threads.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace tarvo::tools {

class StampedConsole {
 public:
  // `whoWidth`: the column the speakers' names are padded to.
  explicit StampedConsole(std::size_t whoWidth) : whoWidth_(whoWidth) {}

  void print(const std::string& who, const std::string& line) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%3lld.%03llds] ", static_cast<long long>(ms.count() / 1000),
                  static_cast<long long>(ms.count() % 1000));
    std::lock_guard lock(mutex_);
    std::cout << stamp << who << std::string(who.size() < whoWidth_ ? whoWidth_ - who.size() : 0, ' ') << " | "
              << line << std::endl;
  }

 private:
  std::size_t whoWidth_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
};

}  // namespace tarvo::tools
