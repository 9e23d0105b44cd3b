#pragma once

// The process runner over real programs (posix_spawn, pipes, poll). It serves a real Mac as well as
// Linux, where the macOS programs are missing and every run reports so.

#include <optional>
#include <string>

#include "korvel-agent/platform-macos/system.hpp"

namespace korvel::platform {

class PosixProcessRunner final : public ProcessRunner {
 public:
  // `search_path` replaces the PATH of this process when programs are looked up.
  explicit PosixProcessRunner(std::optional<std::string> search_path = std::nullopt);

  Expected<ProcessOutput> run(const ProcessSpec& spec) override;
  Expected<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& spec) override;

 private:
  std::optional<std::string> search_path_;
};

}  // namespace korvel::platform
