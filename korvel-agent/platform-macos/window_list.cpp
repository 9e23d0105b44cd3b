#include "korvel-agent/platform-macos/window_list.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/platform-macos/text.hpp"
#include "korvel-agent/platform-macos/window_title.hpp"

namespace korvel::platform {

using namespace std::string_view_literals;

const std::string_view kWindowListScript = R"swift(import CoreGraphics
import AppKit

var bundleIds: [pid_t: String] = [:]
func bundleId(_ pid: pid_t) -> String {
    if let known = bundleIds[pid] { return known }
    let id = NSRunningApplication(processIdentifier: pid)?.bundleIdentifier ?? ""
    bundleIds[pid] = id
    return id
}
func whole(_ value: Any?) -> Int {
    return (value as? Int) ?? 0
}
let windows = (CGWindowListCopyWindowInfo(.optionAll, kCGNullWindowID) as? [[String: Any]]) ?? []
for w in windows {
    let number = whole(w[kCGWindowNumber as String])
    let pid = pid_t(truncatingIfNeeded: whole(w[kCGWindowOwnerPID as String]))
    let owner = (w[kCGWindowOwnerName as String] as? String) ?? ""
    let name = (w[kCGWindowName as String] as? String) ?? ""
    let bounds = (w[kCGWindowBounds as String] as? [String: Any]) ?? [:]
    let layer = whole(w[kCGWindowLayer as String])
    let bundle = pid > 0 ? bundleId(pid) : ""
    print("\(number)\t\(pid)\t\(owner)\t\(bundle)\t\(name)\t\(whole(bounds["Width"]))\t\(whole(bounds["Height"]))\t\(layer)")
}
)swift";

const std::string_view kItermSessionsScript = R"(set out to ""
tell application "iTerm2"
	repeat with w in windows
		repeat with t in tabs of w
			repeat with s in sessions of t
				set out to out & (name of s) & (character id 9) & (tty of s) & linefeed
			end repeat
		end repeat
	end repeat
end tell
return out)";

const std::string_view kTerminalSessionsScript = R"(set out to ""
tell application "Terminal"
	repeat with w in windows
		repeat with t in tabs of w
			set out to out & (name of w) & (character id 9) & (tty of t) & linefeed
		end repeat
	end repeat
end tell
return out)";

namespace {

auto window_list_log() { return core::logger("platform::macos"); }

constexpr std::array kBrowserBundles{"com.google.chrome"sv,
                                     "com.google.chrome.canary"sv,
                                     "com.google.chrome.beta"sv,
                                     "com.google.chrome.dev"sv,
                                     "com.brave.browser"sv,
                                     "com.microsoft.edgemac"sv,
                                     "com.microsoft.edgemac.canary"sv,
                                     "com.microsoft.edgemac.beta"sv,
                                     "com.microsoft.edgemac.dev"sv,
                                     "org.mozilla.firefox"sv,
                                     "org.mozilla.firefoxdeveloperedition"sv,
                                     "org.mozilla.nightly"sv,
                                     "company.thebrowser.browser"sv,
                                     "com.operasoftware.opera"sv,
                                     "com.operasoftware.operagx"sv,
                                     "com.vivaldi.vivaldi"sv,
                                     "com.apple.safari"sv,
                                     "com.apple.safaritechnologypreview"sv};

constexpr std::array kBrowserOwners{"google chrome"sv, "chromium"sv, "microsoft edge"sv, "brave browser"sv, "firefox"sv,
                                    "safari"sv,        "opera"sv,    "vivaldi"sv,        "arc"sv};

constexpr std::array kTerminalBundles{"org.tabby"sv,
                                      "io.alacritty"sv,
                                      "org.alacritty"sv,
                                      "co.zeit.hyper"sv,
                                      "dev.warp.warp"sv,
                                      "com.eugeny.tabby"sv,
                                      "com.apple.terminal"sv,
                                      "com.raphamorim.rio"sv,
                                      "com.macterm.macterm"sv,
                                      "com.googlecode.iterm"sv,
                                      "net.kovidgoyal.kitty"sv,
                                      "dev.warp.warp-stable"sv,
                                      "com.googlecode.iterm2"sv,
                                      "com.mitchellh.ghostty"sv,
                                      "com.github.wez.wezterm"sv,
                                      "dev.commandline.waveterm"sv,
                                      "org.contourterminal.contour"sv};

constexpr std::array kTerminalOwnerWords{"terminal"sv, "iterm"sv,   "iterm2"sv,  "alacritty"sv, "wezterm"sv,
                                         "kitty"sv,    "ghostty"sv, "rio"sv,     "hyper"sv,     "warp"sv,
                                         "wave"sv,     "tabby"sv,   "contour"sv, "lagrange"sv,  "thedesk"sv,
                                         "macterm"sv,  "zoc"sv,     "securecrt"sv, "terminus"sv};

constexpr std::array kUtilityWindowNames{"about"sv,        "colors"sv,       "profiles"sv,    "preferences"sv,
                                         "about iterm"sv,  "arrangements"sv, "about iterm2"sv};

constexpr std::uint32_t kMinListedSide = 50;

// Windows with a tool come first: Claude, Codex, Grok, agy, then the rest.
int rank(const core::WindowInfo& w) {
  if (w.has_claude) return 0;
  if (w.has_codex) return 1;
  if (w.has_grok) return 2;
  if (w.has_agy) return 3;
  return 4;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Timed AppleScript

bool ProbeBackoff::open(Instant now) {
  std::lock_guard lock(mutex_);
  return !(state_.until && now < *state_.until);
}

void ProbeBackoff::succeeded() {
  std::lock_guard lock(mutex_);
  state_.failures = 0;
  state_.until.reset();
}

Duration ProbeBackoff::arm(Instant now) {
  std::lock_guard lock(mutex_);
  const std::uint32_t n = state_.failures;
  if (state_.failures != UINT32_MAX) ++state_.failures;
  const std::chrono::seconds delay = n == 0 ? std::chrono::seconds(60) : n == 1 ? std::chrono::seconds(600)
                                                                                : std::chrono::seconds(1800);
  state_.until = now + delay;
  window_list_log()->warn(
      "terminal session probe failed (attempt {}) — Automation permission for iTerm2/Terminal not granted? "
      "Backing off {}s; grant once in the macOS prompt (System Settings → Privacy → Automation) to enable per-tab "
      "tool detection",
      state_.failures, delay.count());
  return delay;
}

ProbeBackoff::State ProbeBackoff::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

ProbeBackoff& probe_backoff() {
  static ProbeBackoff backoff;
  return backoff;
}

std::optional<std::string> run_osascript_timed(ProcessRunner& runner, Clock& clock, ProbeBackoff& backoff,
                                               std::string_view script, Duration timeout) {
  if (!backoff.open(clock.now())) return std::nullopt;
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", std::string(script)};
  spec.time_limit = timeout;
  auto out = runner.run(spec);
  if (!out) return std::nullopt;  // not startable: the back-off stays as it is
  if (out->success) {
    backoff.succeeded();
    return decode_utf8_lossy(out->out);
  }
  if (!out->timed_out) window_list_log()->debug("osascript failed: {}", trim(decode_utf8_lossy(out->err)));
  backoff.arm(clock.now());
  return std::nullopt;
}

std::optional<TerminalSession> parse_session_line(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(line.substr(0, tab));
  const std::string_view tty = trim(line.substr(tab + 1));
  if (name.empty() || tty.empty()) return std::nullopt;
  return TerminalSession{std::string(name), std::string(tty)};
}

std::vector<TerminalSession> parse_session_lines(std::string_view output) {
  std::vector<TerminalSession> out;
  for (std::string_view line : split(output, '\n')) {
    if (auto s = parse_session_line(line)) out.push_back(std::move(*s));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Classification

bool is_iterm_host(std::string_view owner, std::string_view bundle_id) {
  return contains(ascii_lower(bundle_id), "com.googlecode.iterm") || contains(ascii_lower(owner), "iterm");
}

bool is_apple_terminal_host(std::string_view owner, std::string_view bundle_id) {
  return iequals_ascii(bundle_id, "com.apple.terminal") || owner == "终端" || iequals_ascii(owner, "terminal");
}

bool is_browser_window(std::string_view owner, std::string_view bundle_id) {
  const std::string bundle = ascii_lower(bundle_id);
  if (!bundle.empty()) {
    for (std::string_view b : kBrowserBundles) {
      if (bundle == b || (bundle.starts_with(b) && bundle.size() > b.size() && bundle[b.size()] == '.')) return true;
    }
  }
  const std::string name = ascii_lower(owner);
  for (std::string_view o : kBrowserOwners) {
    if (name == o || (name.starts_with(o) && name.size() > o.size() && name[o.size()] == ' ')) return true;
  }
  return false;
}

bool is_terminal_owner(std::string_view owner, std::string_view bundle_id) {
  const std::string bundle = ascii_lower(bundle_id);
  if (std::find(kTerminalBundles.begin(), kTerminalBundles.end(), bundle) != kTerminalBundles.end()) return true;
  const std::string name = ascii_lower(owner);
  for (std::string_view word : kTerminalOwnerWords) {
    if (contains(name, word)) return true;
  }
  return false;
}

bool is_utility_window_name(std::string_view name) {
  const std::string n = ascii_lower(trim(name));
  return std::find(kUtilityWindowNames.begin(), kUtilityWindowNames.end(), n) != kUtilityWindowNames.end();
}

bool is_generic_title(std::string_view title, std::string_view owner) {
  return iequals_ascii(title, owner) || iequals_ascii(title, "terminal") || iequals_ascii(title, "iterm") ||
         iequals_ascii(title, "iterm2") || title == "终端";
}

std::string display_title(std::string_view working_title, std::string_view owner_in, const ToolFlags& flags) {
  const std::string_view title = trim(working_title);
  const std::string_view owner = trim(owner_in);
  if ((title.empty() || is_generic_title(title, owner)) && flags.any()) {
    const std::string_view tool = flags.has_claude  ? "Claude"
                                  : flags.has_codex ? "Codex"
                                  : flags.has_grok  ? "Grok"
                                                    : "agy";
    if (owner.empty()) return std::string(tool);
    return fmt::format("{} \u00B7 {}", tool, owner);
  }
  return std::string(title.empty() ? owner : title);
}

std::optional<RawWindow> parse_window_line(std::string_view line) {
  const auto fields = split(line, '\t');
  if (fields.size() < 8) return std::nullopt;
  const auto id = parse_u64(fields[0]);
  const auto pid = parse_i32(fields[1]);
  const auto width = parse_u32(fields[5]);
  const auto height = parse_u32(fields[6]);
  const auto layer = parse_i32(fields[7]);
  if (!id || !pid || !width || !height || !layer) return std::nullopt;
  RawWindow w;
  w.id = *id;
  w.pid = *pid;
  w.owner = std::string(trim(fields[2]));
  w.bundle_id = std::string(trim(fields[3]));
  w.name = std::string(trim(fields[4]));
  w.width = *width;
  w.height = *height;
  w.layer = *layer;
  return w;
}

// ---------------------------------------------------------------------------------------------------------
// Listing

MacWindowLister::MacWindowLister(MacSystem sys, ProbeBackoff& backoff, ToolCache& cache)
    : sys_(sys), backoff_(backoff), cache_(cache) {}

std::vector<TerminalSession> MacWindowLister::query_terminal_sessions(bool terminal_app) {
  const auto out = run_osascript_timed(sys_.processes, sys_.clock, backoff_,
                                       terminal_app ? kTerminalSessionsScript : kItermSessionsScript, kProbeTimeout);
  if (!out) return {};
  return parse_session_lines(*out);
}

core::Expected<std::vector<core::WindowInfo>> MacWindowLister::list_windows() {
  ProcessSpec spec;
  spec.program = "swift";
  spec.args = {"-e", std::string(kWindowListScript)};
  spec.time_limit = kWindowListTimeLimit;
  auto ran = sys_.processes.run(spec);
  if (!ran) return core::unexpected(Error(fmt::format("Failed to run swift for window listing: {}", ran.error())));
  if (ran->timed_out) {
    return core::unexpected(Error(fmt::format("Swift window listing failed: no answer within {} s",
                                              std::chrono::duration_cast<std::chrono::seconds>(spec.time_limit).count())));
  }
  if (!ran->success) {
    return core::unexpected(Error(fmt::format("Swift window listing failed: {}", decode_utf8_lossy(ran->err))));
  }

  const ProcessTable table = ProcessTable::snapshot(sys_.processes);

  struct Kept {
    RawWindow raw;
    bool is_terminal = false;
  };
  std::vector<Kept> kept;
  std::unordered_set<std::int32_t> pids_with_named_window;
  const std::string output = decode_utf8_lossy(ran->out);
  for (std::string_view line : lines(output)) {
    auto raw = parse_window_line(line);
    if (!raw) continue;
    if (raw->layer != 0 || raw->width < kMinListedSide || raw->height < kMinListedSide) continue;
    if (is_browser_window(raw->owner, raw->bundle_id)) continue;
    const bool terminal = is_terminal_owner(raw->owner, raw->bundle_id);
    if (terminal && is_utility_window_name(raw->name)) continue;
    if (!raw->name.empty()) pids_with_named_window.insert(raw->pid);
    kept.push_back({std::move(*raw), terminal});
  }

  const auto title_shows_tool = [](std::string_view name) {
    return title_has_claude(name) || title_has_codex(name) || title_has_grok(name) || title_has_agy(name);
  };
  bool need_iterm = false, need_terminal = false;
  for (const auto& k : kept) {
    if (!k.is_terminal || k.raw.name.empty() || title_shows_tool(k.raw.name)) continue;
    if (is_iterm_host(k.raw.owner, k.raw.bundle_id)) need_iterm = true;
    if (is_apple_terminal_host(k.raw.owner, k.raw.bundle_id)) need_terminal = true;
  }
  const std::vector<TerminalSession> iterm_sessions = need_iterm ? query_terminal_sessions(false) : std::vector<TerminalSession>{};
  const std::vector<TerminalSession> terminal_sessions =
      need_terminal ? query_terminal_sessions(true) : std::vector<TerminalSession>{};

  std::vector<core::WindowInfo> result;
  for (const auto& k : kept) {
    const RawWindow& raw = k.raw;
    if (raw.name.empty() && !(k.is_terminal && !pids_with_named_window.contains(raw.pid))) continue;
    const std::string& working_title = raw.name.empty() ? raw.owner : raw.name;

    ToolFlags flags;
    if (k.is_terminal) {
      flags.has_claude = title_has_claude(working_title);
      flags.has_codex = title_has_codex(working_title);
      flags.has_grok = title_has_grok(working_title);
      flags.has_agy = title_has_agy(working_title);
      if (!raw.name.empty()) {
        const std::vector<TerminalSession>* sessions = nullptr;
        if (is_iterm_host(raw.owner, raw.bundle_id)) {
          sessions = &iterm_sessions;
        } else if (is_apple_terminal_host(raw.owner, raw.bundle_id)) {
          sessions = &terminal_sessions;
        }
        const ToolFlags evidence = sessions ? session_tool_flags(raw.name, *sessions, table) : ToolFlags{};
        if (evidence.any()) {
          window_list_log()->info("window {} '{}': session tty evidence → {}", raw.id, raw.name, evidence.to_string());
          flags |= evidence;
        }
      }
    }
    flags = resolve_tool_flags(raw.id, flags, raw.pid > 0, raw.pid, table, cache_, sys_.clock);
    if (!k.is_terminal) continue;

    core::WindowInfo info;
    info.id = raw.id;
    info.title = display_title(working_title, raw.owner, flags);
    info.app_name = raw.owner;
    info.width = raw.width;
    info.height = raw.height;
    info.is_terminal = true;
    info.has_claude = flags.has_claude;
    info.has_codex = flags.has_codex;
    info.has_grok = flags.has_grok;
    info.has_agy = flags.has_agy;
    result.push_back(std::move(info));
  }

  std::vector<std::uint64_t> ids;
  ids.reserve(result.size());
  for (const auto& w : result) ids.push_back(w.id);
  retain_sticky_windows(ids, cache_);

  window_list_log()->info("macOS window listing found {} relevant windows", result.size());
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return result;
}

}  // namespace korvel::platform
