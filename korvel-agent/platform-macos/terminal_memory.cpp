#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/settings/config.hpp"

namespace korvel::platform {

namespace {

class SettingsTerminalMemory final : public TerminalMemory {
 public:
  std::optional<std::string> preferred_terminal() override { return core::config::preferred_terminal_setting(); }
  std::optional<std::string> last_terminal() override { return core::config::read_last_terminal(); }
  void record_last_terminal(std::string_view name) override { core::config::record_last_terminal(name); }
};

}  // namespace

TerminalMemory& settings_terminal_memory() {
  static SettingsTerminalMemory memory;
  return memory;
}

}  // namespace korvel::platform
