#pragma once

// AI coding tools found in the process table: one `ps` snapshot per window listing, the classification of a
// process, the search below a window's owner process, the processes on a session's terminal, and the
// short-lived memory of what a window showed last.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel-agent/platform-macos/system.hpp"

namespace korvel::platform {

// In priority order.
enum class ToolKind : std::uint8_t { Claude, Codex, Grok, Agy };

std::string_view tool_kind_name(ToolKind kind);

struct ToolFlags {
  bool has_claude = false;
  bool has_codex = false;
  bool has_grok = false;
  bool has_agy = false;

  static ToolFlags only(ToolKind kind);
  bool any() const { return has_claude || has_codex || has_grok || has_agy; }
  // The first set flag in the order claude, codex, grok, agy.
  std::optional<ToolKind> primary() const;
  void set(ToolKind kind);
  ToolFlags& operator|=(const ToolFlags& o);
  // "ToolFlags { has_claude: true, has_codex: false, ... }"
  std::string to_string() const;

  friend bool operator==(const ToolFlags&, const ToolFlags&) = default;
};

// A (name, tty) pair of one terminal session, as the terminal's AppleScript probe reports it.
struct TerminalSession {
  std::string name;
  std::string tty;

  friend bool operator==(const TerminalSession&, const TerminalSession&) = default;
};

inline constexpr Duration kProcessListTimeLimit = std::chrono::seconds(5);
inline constexpr std::size_t kToolSearchMaxProcesses = 256;
inline constexpr std::uint32_t kToolSearchMaxDepth = 12;
inline constexpr Duration kStickyToolTime = std::chrono::seconds(5);

class ProcessTable {
 public:
  struct Process {
    std::string basename;  // lower-cased last path component of the first command word
    std::string command;   // the command, lower-cased, words joined by single spaces
  };

  // Runs `ps -axo pid=,ppid=,tty=,command=`; an empty table when it cannot run or fails.
  static ProcessTable snapshot(ProcessRunner& runner);
  // The table of `ps` output as text.
  static ProcessTable parse(std::string_view ps_output);

  const Process* find(std::uint32_t pid) const;
  std::optional<ToolKind> tool_under(std::uint32_t pid) const;
  // Every process whose normalised terminal equals `tty`.
  std::vector<std::uint32_t> processes_on_tty(std::string_view tty) const;
  bool empty() const { return processes_.empty(); }
  std::size_t size() const { return processes_.size(); }

 private:
  std::unordered_map<std::uint32_t, Process> processes_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
  std::unordered_map<std::uint32_t, std::string> terminals_;
};

// The terminal name as the process table keeps it: trimmed, "/dev/" removed, lower-cased; nothing for an
// empty name, "?" and "??".
std::optional<std::string> normalize_tty(std::string_view tty);

std::optional<ToolKind> classify_process(std::string_view basename, std::string_view command);
bool looks_like_node_tool(std::string_view basename, std::string_view command);
bool cmd_ends_with_bin(std::string_view command, std::string_view name);
std::string basename_lower(std::string_view word);
// The owner process is a terminal emulator; the search below it is skipped.
bool is_terminal_emulator_process(std::string_view basename, std::string_view command);

ToolFlags tools_for_tty(const ProcessTable& table, std::string_view tty);
ToolFlags session_tool_flags(std::string_view window_name, const std::vector<TerminalSession>& sessions,
                             const ProcessTable& table);

// What each window showed last, kept for 5 s. One per process (`tool_cache()`); tests make their own.
class ToolCache {
 public:
  void store(std::uint64_t window_id, ToolKind kind, Instant when);
  // The kind seen less than 5 s before `now`; an older entry is dropped.
  std::optional<ToolKind> recent(std::uint64_t window_id, Instant now);
  void retain(const std::vector<std::uint64_t>& window_ids);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::pair<ToolKind, Instant>> entries_;
};

ToolCache& tool_cache();

ToolFlags resolve_tool_flags(std::uint64_t window_id, ToolFlags flags, bool has_pid, std::int32_t pid,
                             const ProcessTable& table, ToolCache& cache, Clock& clock);
void retain_sticky_windows(const std::vector<std::uint64_t>& window_ids, ToolCache& cache);

}  // namespace korvel::platform
