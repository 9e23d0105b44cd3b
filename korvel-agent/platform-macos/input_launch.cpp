// Terminal launch of the macOS input handler.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

namespace {

auto input_launch_log() { return core::logger("platform::macos"); }

std::string bracketed(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  parts.reserve(names.size());
  for (const auto& n : names) parts.push_back(platform::quoted(n));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

std::vector<std::string> MacInputHandler::terminal_candidates() {
  std::vector<std::string> candidates;
  if (auto preferred = terminals_.preferred_terminal()) {
    input_launch_log()->info("OpenTerminal: user-preferred terminal {}", *preferred);
    input::push_unique(candidates, std::move(*preferred));
  }
  const Target t = target();
  if (auto connected = input::terminal_app_from_mac_identity(t.app_name, t.bundle_id)) {
    input_launch_log()->info("OpenTerminal: prefer connected window app={}", *connected);
    input::push_unique(candidates, std::move(*connected));
  }
  for (auto& name : input::scan_running_terminal_apps(sys_.processes)) input::push_unique(candidates, std::move(name));
  if (auto last = terminals_.last_terminal()) {
    input_launch_log()->info("OpenTerminal: prefer last-used terminal {}", *last);
    input::push_unique(candidates, std::move(*last));
  }
  for (const auto& name : input::kFixedTerminals) input::push_unique(candidates, name);
  input_launch_log()->info("OpenTerminal: preferred apps {}", bracketed(candidates));
  return candidates;
}

bool MacInputHandler::on_screen_after_failure(const std::string& candidate) {
  const auto on_screen = input::scan_running_terminal_apps(sys_.processes);
  if (std::find(on_screen.begin(), on_screen.end(), candidate) == on_screen.end()) return false;
  input_launch_log()->info("open_terminal: {} window is on screen despite script error \u2014 counting as opened", candidate);
  return true;
}

bool MacInputHandler::launch(const std::string& candidate) {
  if (candidate == "iTerm") {
    if (input::run_osascript(sys_.processes, input::kItermCreateWindowScript)) {
      input_launch_log()->info("open_terminal: opened new iTerm2 window via AppleScript");
      return true;
    }
    if (input::run_osascript(sys_.processes, input::kIterm2CreateWindowScript)) {
      input_launch_log()->info("open_terminal: opened new iTerm2 window via AppleScript (iTerm2 name)");
      return true;
    }
    return on_screen_after_failure(candidate);
  }
  if (candidate == "Terminal") {
    if (input::run_osascript(sys_.processes, input::kTerminalDoScript)) {
      input_launch_log()->info("open_terminal: opened new Apple Terminal window via AppleScript");
      return true;
    }
    return on_screen_after_failure(candidate);
  }
  ProcessSpec spec;
  spec.program = "open";
  spec.args = {"-a", candidate};
  spec.time_limit = kTerminalLaunchTimeLimit;
  auto ran = sys_.processes.run(spec);
  if (!ran) {
    input_launch_log()->warn("open -a {} not available: {}", candidate, ran.error());
    return false;
  }
  if (!ran->success) {
    input_launch_log()->warn("open -a {} failed: {}", candidate,
                ran->timed_out ? std::string("no answer in time") : std::string(trim(decode_utf8_lossy(ran->err))));
    return false;
  }
  input_launch_log()->info("open_terminal: launched via open -a {}", candidate);
  return true;
}

core::Expected<void> MacInputHandler::open_terminal() {
  const std::vector<std::string> candidates = terminal_candidates();
  for (const auto& candidate : candidates) {
    if (launch(candidate)) {
      terminals_.record_last_terminal(candidate);
      return {};
    }
  }
  return core::unexpected(Error(fmt::format("No terminal emulator found. Tried: {}", fmt::join(candidates, ", "))));
}

}  // namespace korvel::platform
