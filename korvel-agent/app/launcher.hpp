#pragma once

// Opening a file or an address with the user's default program, without waiting for it. A Mac runs `open`;
// here the desktop's `xdg-open` stands in.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/platform-macos/system.hpp"

namespace korvel::app {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the opener with `target` as its one argument; returns once it is started.
  virtual core::Expected<void> open(const std::string& target) = 0;
};

// Runs `program` (default "xdg-open") with the target as its only argument, through a process runner.
class ProgramLauncher final : public Launcher {
 public:
  explicit ProgramLauncher(platform::ProcessRunner& runner, std::string program = "xdg-open")
      : runner_(runner), program_(std::move(program)) {}
  core::Expected<void> open(const std::string& target) override;

 private:
  platform::ProcessRunner& runner_;
  std::string program_;
};

// Records what it was asked to open (tests).
class RecordingLauncher final : public Launcher {
 public:
  core::Expected<void> open(const std::string& target) override;
  std::vector<std::string> opened() const;
  bool fail = false;

 private:
  mutable std::mutex mutex_;  // guards opened_
  std::vector<std::string> opened_;
};

}  // namespace korvel::app
