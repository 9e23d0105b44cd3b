#pragma once

// The macOS window listing: the window server's windows, reduced to terminal windows, their AI coding tools
// detected, anonymous ones titled, in priority order. Also the timed AppleScript runner with its failure
// back-off, shared with the tab operations.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/platform-macos/process_tool.hpp"
#include "korvel-agent/platform-macos/system.hpp"
#include "korvel-agent/wire/discovery.hpp"

namespace korvel::platform {

// The window-list script run by `swift -e`: one line per window of every window, tab-separated: number,
// owner pid, owner name, owner bundle id, window name, width, height, layer.
extern const std::string_view kWindowListScript;
// AppleScript probes: one "name<TAB>tty" line per iTerm2 session, or per Terminal tab (with its window's name).
extern const std::string_view kItermSessionsScript;
extern const std::string_view kTerminalSessionsScript;

inline constexpr Duration kWindowListTimeLimit = std::chrono::seconds(20);
inline constexpr Duration kProbeTimeout = std::chrono::milliseconds(1500);

// Failed timed scripts back off all timed scripts: 60 s, then 600 s, then 1800 s.
class ProbeBackoff {
 public:
  struct State {
    std::optional<Instant> until;
    std::uint32_t failures = 0;
  };

  // False while backing off.
  bool open(Instant now);
  void succeeded();
  // Records one failure and returns the delay it set.
  Duration arm(Instant now);
  State state();

 private:
  std::mutex mutex_;
  State state_;
};

// The one back-off of the process.
ProbeBackoff& probe_backoff();

// Runs `osascript -e script` with a time limit. The output on success; nothing when the runner is backing
// off, the program cannot start, the script fails or runs out of time.
std::optional<std::string> run_osascript_timed(ProcessRunner& runner, Clock& clock, ProbeBackoff& backoff,
                                               std::string_view script, Duration timeout);

// One (name, tty) pair from a probe line; both trimmed and non-empty, split at the first tab.
std::optional<TerminalSession> parse_session_line(std::string_view line);
std::vector<TerminalSession> parse_session_lines(std::string_view output);

bool is_iterm_host(std::string_view owner, std::string_view bundle_id);
bool is_apple_terminal_host(std::string_view owner, std::string_view bundle_id);
bool is_browser_window(std::string_view owner, std::string_view bundle_id);
bool is_terminal_owner(std::string_view owner, std::string_view bundle_id);
bool is_utility_window_name(std::string_view name);
// A title that says nothing about the window's content: the owner's name, "terminal", "iterm", "iterm2", "终端".
bool is_generic_title(std::string_view title, std::string_view owner);
// The listed title: "Claude · iTerm2" and the like for an anonymous window with a tool, else the title or owner.
std::string display_title(std::string_view working_title, std::string_view owner, const ToolFlags& flags);

// One parsed line of the window script.
struct RawWindow {
  std::string owner;
  std::string bundle_id;
  std::string name;
  std::uint64_t id = 0;
  std::int32_t pid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t layer = 0;
};
std::optional<RawWindow> parse_window_line(std::string_view line);

class MacWindowLister {
 public:
  explicit MacWindowLister(MacSystem sys, ProbeBackoff& backoff = probe_backoff(), ToolCache& cache = tool_cache());

  core::Expected<std::vector<core::WindowInfo>> list_windows();
  // The iTerm2 probe (false) or the Terminal probe (true); empty when the script yields nothing.
  std::vector<TerminalSession> query_terminal_sessions(bool terminal_app);

 private:
  MacSystem sys_;
  ProbeBackoff& backoff_;
  ToolCache& cache_;
};

// `WindowDiscovery` of the platform.
class MacDiscovery : public core::WindowDiscovery {
 public:
  explicit MacDiscovery(MacSystem sys) : lister_(sys) {}
  MacDiscovery(MacSystem sys, ProbeBackoff& backoff, ToolCache& cache) : lister_(sys, backoff, cache) {}
  core::Expected<std::vector<core::WindowInfo>> list_windows() override { return lister_.list_windows(); }

 private:
  MacWindowLister lister_;
};

}  // namespace korvel::platform
