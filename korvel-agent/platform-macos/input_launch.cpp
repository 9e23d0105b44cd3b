// Terminal launch of the macOS input handler.

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "korvel-agent/core/logging.hpp"
#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

namespace {

using namespace std::string_view_literals;

auto log() { return core::logger("platform::macos"); }

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTerminalBundles{{
    {"com.apple.terminal"sv, "Terminal"sv},
    {"com.googlecode.iterm2"sv, "iTerm"sv},
    {"com.googlecode.iterm"sv, "iTerm"sv},
    {"io.alacritty"sv, "Alacritty"sv},
    {"org.alacritty"sv, "Alacritty"sv},
    {"com.github.wez.wezterm"sv, "WezTerm"sv},
    {"net.kovidgoyal.kitty"sv, "kitty"sv},
    {"com.mitchellh.ghostty"sv, "Ghostty"sv},
    {"dev.commandline.waveterm"sv, "Wave"sv},
    {"dev.warp.warp"sv, "Warp"sv},
    {"dev.warp.warp-stable"sv, "Warp"sv},
    {"co.zeit.hyper"sv, "Hyper"sv},
    {"org.tabby"sv, "Tabby"sv},
    {"com.eugeny.tabby"sv, "Tabby"sv},
}};

// Owner-name words after "terminal" and "terminal.app", in the order they are tried.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTerminalWords{{
    {"iterm"sv, "iTerm"sv},
    {"alacritty"sv, "Alacritty"sv},
    {"wezterm"sv, "WezTerm"sv},
    {"kitty"sv, "kitty"sv},
    {"ghostty"sv, "Ghostty"sv},
    {"wave"sv, "Wave"sv},
    {"warp"sv, "Warp"sv},
    {"hyper"sv, "Hyper"sv},
    {"tabby"sv, "Tabby"sv},
}};

std::string bracketed(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  parts.reserve(names.size());
  for (const auto& n : names) parts.push_back(platform::quoted(n));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

namespace input {

const std::string_view kRunningTerminalAppsScript = R"swift(import CoreGraphics
import AppKit

var bundleIds: [pid_t: String] = [:]
func bundleId(_ pid: pid_t) -> String {
    if let known = bundleIds[pid] { return known }
    let id = NSRunningApplication(processIdentifier: pid)?.bundleIdentifier ?? ""
    bundleIds[pid] = id
    return id
}
let windows = (CGWindowListCopyWindowInfo(.optionOnScreenOnly, kCGNullWindowID) as? [[String: Any]]) ?? []
for w in windows {
    if ((w[kCGWindowLayer as String] as? Int) ?? 0) != 0 { continue }
    let pid = pid_t(truncatingIfNeeded: (w[kCGWindowOwnerPID as String] as? Int) ?? 0)
    let owner = ((w[kCGWindowOwnerName as String] as? String) ?? "").trimmingCharacters(in: .whitespaces)
    let bundle = pid > 0 ? bundleId(pid) : ""
    print("\(owner)\t\(bundle)")
}
)swift";

const std::string_view kItermCreateWindowScript =
    "with timeout of 15 seconds\n"
    "    tell application \"iTerm\" to create window with default profile\n"
    "end timeout";
const std::string_view kIterm2CreateWindowScript =
    "with timeout of 15 seconds\n"
    "    tell application \"iTerm2\" to create window with default profile\n"
    "end timeout";
const std::string_view kTerminalDoScript =
    "with timeout of 15 seconds\n"
    "    tell application \"Terminal\" to do script \"\"\n"
    "end timeout";

const std::vector<std::string> kFixedTerminals{"Terminal", "iTerm", "Alacritty", "WezTerm", "kitty", "Ghostty", "Wave"};

std::optional<std::string> terminal_app_from_mac_identity(std::string_view owner, std::string_view bundle_id) {
  const std::string bundle = ascii_lower(trim(bundle_id));
  for (const auto& [id, name] : kTerminalBundles) {
    if (bundle == id) return std::string(name);
  }
  const std::string name = ascii_lower(trim(owner));
  if (name.empty()) return std::nullopt;
  if (name == "terminal" || contains(name, "terminal.app")) return "Terminal";
  for (const auto& [word, app] : kTerminalWords) {
    if (contains(name, word)) return std::string(app);
  }
  return std::nullopt;
}

void push_unique(std::vector<std::string>& list, std::string name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

std::vector<std::string> scan_running_terminal_apps(ProcessRunner& runner) {
  ProcessSpec spec;
  spec.program = "swift";
  spec.args = {"-e", std::string(kRunningTerminalAppsScript)};
  spec.time_limit = kWindowListTimeLimit;
  auto ran = runner.run(spec);
  if (!ran || !ran->success) return {};
  std::vector<std::string> names;
  const std::string out = decode_utf8_lossy(ran->out);
  for (std::string_view line : lines(out)) {
    const auto fields = split(line, '\t');
    if (fields.size() < 2) continue;
    if (auto app = terminal_app_from_mac_identity(fields[0], fields[1])) push_unique(names, std::move(*app));
  }
  return names;
}

}  // namespace input

std::vector<std::string> MacInputHandler::terminal_candidates() {
  std::vector<std::string> candidates;
  if (auto preferred = terminals_.preferred_terminal()) {
    log()->info("OpenTerminal: user-preferred terminal {}", *preferred);
    input::push_unique(candidates, std::move(*preferred));
  }
  const Target t = target();
  if (auto connected = input::terminal_app_from_mac_identity(t.app_name, t.bundle_id)) {
    log()->info("OpenTerminal: prefer connected window app={}", *connected);
    input::push_unique(candidates, std::move(*connected));
  }
  for (auto& name : input::scan_running_terminal_apps(sys_.processes)) input::push_unique(candidates, std::move(name));
  if (auto last = terminals_.last_terminal()) {
    log()->info("OpenTerminal: prefer last-used terminal {}", *last);
    input::push_unique(candidates, std::move(*last));
  }
  for (const auto& name : input::kFixedTerminals) input::push_unique(candidates, name);
  log()->info("OpenTerminal: preferred apps {}", bracketed(candidates));
  return candidates;
}

bool MacInputHandler::on_screen_after_failure(const std::string& candidate) {
  const auto on_screen = input::scan_running_terminal_apps(sys_.processes);
  if (std::find(on_screen.begin(), on_screen.end(), candidate) == on_screen.end()) return false;
  log()->info("open_terminal: {} window is on screen despite script error \u2014 counting as opened", candidate);
  return true;
}

bool MacInputHandler::launch(const std::string& candidate) {
  if (candidate == "iTerm") {
    if (input::run_osascript(sys_.processes, input::kItermCreateWindowScript)) {
      log()->info("open_terminal: opened new iTerm2 window via AppleScript");
      return true;
    }
    if (input::run_osascript(sys_.processes, input::kIterm2CreateWindowScript)) {
      log()->info("open_terminal: opened new iTerm2 window via AppleScript (iTerm2 name)");
      return true;
    }
    return on_screen_after_failure(candidate);
  }
  if (candidate == "Terminal") {
    if (input::run_osascript(sys_.processes, input::kTerminalDoScript)) {
      log()->info("open_terminal: opened new Apple Terminal window via AppleScript");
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
    log()->warn("open -a {} not available: {}", candidate, ran.error());
    return false;
  }
  if (!ran->success) {
    log()->warn("open -a {} failed: {}", candidate,
                ran->timed_out ? std::string("no answer in time") : std::string(trim(decode_utf8_lossy(ran->err))));
    return false;
  }
  log()->info("open_terminal: launched via open -a {}", candidate);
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
