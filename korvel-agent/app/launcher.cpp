#include "korvel-agent/app/launcher.hpp"

namespace korvel::app {

core::Expected<void> ProgramLauncher::open(const std::string& target) {
  platform::ProcessSpec command;
  command.program = program_;
  command.args = {target};
  command.capture_output = true;  // the opener's chatter is dropped
  auto child = runner_.spawn(command);
  if (!child) return core::unexpected(std::move(child).error());
  return {};
}

core::Expected<void> RecordingLauncher::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  opened_.push_back(target);
  if (fail) return core::unexpected(core::Error("No such file or directory (os error 2)"));
  return {};
}

std::vector<std::string> RecordingLauncher::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace korvel::app
