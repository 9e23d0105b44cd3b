#include "korvel-agent/platform-macos/process_tool.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

namespace {

using namespace std::string_view_literals;

auto process_tool_log() { return core::logger("platform::macos"); }

constexpr std::array kNodeLaunchers{"npm"sv, "npx"sv, "bun"sv, "node"sv, "deno"sv, "pnpm"sv, "yarn"sv, "nodejs"sv};

constexpr std::array kEmulatorBasenames{
    "warp"sv,          "tilix"sv,         "hyper"sv,           "iterm2"sv,          "konsole"sv,
    "wezterm"sv,       "ghostty"sv,       "terminal"sv,        "qterminal"sv,       "lxterminal"sv,
    "terminator"sv,    "openconsole"sv,   "mate-terminal"sv,   "gnome-terminal"sv,  "xfce4-terminal"sv,
    "gnome-terminal-"sv, "deepin-terminal"sv, "windowsterminal"sv, "openconsole.exe"sv, "windowsterminal.exe"sv,
    "gnome-terminal-server"sv};

constexpr std::array kEmulatorCommandParts{"gnome-terminal-server"sv, "windows terminal"sv,
                                           "\\windows terminal\\"sv, "ghostty.app"sv, "wezterm-gui"sv};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

}  // namespace

std::string_view tool_kind_name(ToolKind kind) {
  switch (kind) {
    case ToolKind::Claude: return "Claude";
    case ToolKind::Codex: return "Codex";
    case ToolKind::Grok: return "Grok";
    case ToolKind::Agy: return "Agy";
  }
  return "?";
}

ToolFlags ToolFlags::only(ToolKind kind) {
  ToolFlags f;
  f.set(kind);
  return f;
}

std::optional<ToolKind> ToolFlags::primary() const {
  if (has_claude) return ToolKind::Claude;
  if (has_codex) return ToolKind::Codex;
  if (has_grok) return ToolKind::Grok;
  if (has_agy) return ToolKind::Agy;
  return std::nullopt;
}

void ToolFlags::set(ToolKind kind) {
  switch (kind) {
    case ToolKind::Claude: has_claude = true; break;
    case ToolKind::Codex: has_codex = true; break;
    case ToolKind::Grok: has_grok = true; break;
    case ToolKind::Agy: has_agy = true; break;
  }
}

ToolFlags& ToolFlags::operator|=(const ToolFlags& o) {
  has_claude |= o.has_claude;
  has_codex |= o.has_codex;
  has_grok |= o.has_grok;
  has_agy |= o.has_agy;
  return *this;
}

std::string ToolFlags::to_string() const {
  return fmt::format("ToolFlags {{ has_claude: {}, has_codex: {}, has_grok: {}, has_agy: {} }}", has_claude,
                     has_codex, has_grok, has_agy);
}

std::string basename_lower(std::string_view word) {
  while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
  const std::size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  return ascii_lower(word);
}

bool looks_like_node_tool(std::string_view basename, std::string_view command) {
  return one_of(basename, kNodeLaunchers) || contains(command, "node ") || contains(command, "/node ") ||
         contains(command, "\\node ");
}

bool cmd_ends_with_bin(std::string_view command, std::string_view name) {
  const std::string exe = std::string(name) + ".exe";
  for (std::string_view word : split_whitespace(command)) {
    const std::string base = basename_lower(word);
    if (base == name || base == exe) return true;
  }
  return false;
}

std::optional<ToolKind> classify_process(std::string_view basename_in, std::string_view command_in) {
  const std::string basename = basename_lower(basename_in);
  const std::string command = ascii_lower(command_in);
  const bool node = looks_like_node_tool(basename, command);

  if (basename == "claude" || basename == "claude-code" || basename == "claude_code") return ToolKind::Claude;
  if (node && !contains(command, "claude-desktop") &&
      (contains(command, "claude-code") || contains(command, "@anthropic") || cmd_ends_with_bin(command, "claude"))) {
    return ToolKind::Claude;
  }
  if (basename == "codex" || basename.starts_with("codex-")) return ToolKind::Codex;
  if (node && (contains(command, "codex") || cmd_ends_with_bin(command, "codex"))) return ToolKind::Codex;
  if (basename == "grok" || basename == "grok-cli" || basename == "grokbuild" || basename == "grok-build" ||
      basename.starts_with("grok-")) {
    return ToolKind::Grok;
  }
  if (contains(command, "grok-cli") || contains(command, "grok-build") || contains(command, "grok build") ||
      cmd_ends_with_bin(command, "grok")) {
    return ToolKind::Grok;
  }
  if (basename == "agy" || cmd_ends_with_bin(command, "agy")) return ToolKind::Agy;
  return std::nullopt;
}

bool is_terminal_emulator_process(std::string_view basename, std::string_view command) {
  if (one_of(basename, kEmulatorBasenames)) return true;
  for (std::string_view part : kEmulatorCommandParts) {
    if (contains(command, part)) return true;
  }
  return false;
}

std::optional<std::string> normalize_tty(std::string_view tty) {
  std::string_view t = trim(tty);
  if (t.empty() || t == "?" || t == "??") return std::nullopt;
  if (t.starts_with("/dev/")) t.remove_prefix(5);
  std::string lowered = ascii_lower(t);
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

ProcessTable ProcessTable::snapshot(ProcessRunner& runner) {
  ProcessSpec spec;
  spec.program = "ps";
  spec.args = {"-axo", "pid=,ppid=,tty=,command="};
  spec.time_limit = kProcessListTimeLimit;
  auto out = runner.run(spec);
  if (!out || !out->success) return {};
  return parse(decode_utf8_lossy(out->out));
}

ProcessTable ProcessTable::parse(std::string_view ps_output) {
  ProcessTable table;
  for (std::string_view raw : lines(ps_output)) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    const auto words = split_whitespace(line);
    if (words.size() < 3) continue;
    const auto pid = parse_u32(words[0]);
    const auto ppid = parse_u32(words[1]);
    if (!pid || !ppid) continue;
    std::string command;
    for (std::size_t i = 3; i < words.size(); ++i) {
      if (i > 3) command += ' ';
      command += words[i];
    }
    command = ascii_lower(command);
    Process p;
    p.basename = words.size() > 3 ? basename_lower(words[3]) : std::string();
    p.command = std::move(command);
    table.processes_[*pid] = std::move(p);
    if (auto tty = normalize_tty(words[2])) table.terminals_[*pid] = std::move(*tty);
    if (*ppid > 0) table.children_[*ppid].push_back(*pid);
  }
  return table;
}

const ProcessTable::Process* ProcessTable::find(std::uint32_t pid) const {
  const auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

std::optional<ToolKind> ProcessTable::tool_under(std::uint32_t pid) const {
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{pid, 0}};
  std::unordered_set<std::uint32_t> visited{pid};
  std::optional<std::pair<ToolKind, std::uint32_t>> best;
  std::size_t taken = 0;
  while (!queue.empty() && taken < kToolSearchMaxProcesses) {
    const auto [current, depth] = queue.front();
    queue.pop_front();
    ++taken;
    if (depth > kToolSearchMaxDepth) continue;
    if (const Process* p = find(current)) {
      if (auto kind = classify_process(p->basename, p->command)) {
        // The deepest match wins; at equal depth the one found last.
        if (!best || depth >= best->second) best = {*kind, depth};
      }
    }
    if (const auto it = children_.find(current); it != children_.end()) {
      for (std::uint32_t child : it->second) {
        if (visited.insert(child).second) queue.emplace_back(child, depth + 1);
      }
    }
  }
  if (!best) return std::nullopt;
  return best->first;
}

std::vector<std::uint32_t> ProcessTable::processes_on_tty(std::string_view tty) const {
  std::vector<std::uint32_t> out;
  const auto wanted = normalize_tty(tty);
  if (!wanted) return out;
  for (const auto& [pid, terminal] : terminals_) {
    if (terminal == *wanted) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

ToolFlags tools_for_tty(const ProcessTable& table, std::string_view tty) {
  ToolFlags flags;
  for (std::uint32_t pid : table.processes_on_tty(tty)) {
    const auto* p = table.find(pid);
    if (!p) continue;
    if (auto kind = classify_process(p->basename, p->command)) flags.set(*kind);
  }
  return flags;
}

ToolFlags session_tool_flags(std::string_view window_name, const std::vector<TerminalSession>& sessions,
                             const ProcessTable& table) {
  ToolFlags flags;
  const std::string_view window = trim(window_name);
  if (window.empty() || sessions.empty()) return flags;
  for (const auto& session : sessions) {
    std::string_view name = trim(session.name);
    if (name.empty()) continue;
    bool matches = name == window;
    if (!matches && name.ends_with(")") && contains(name, " (")) {
      // "zsh (node)" names the window "zsh".
      const std::string_view cut = trim(name.substr(0, name.rfind(" (")));
      if (cut.size() >= 2) matches = cut == window;
    }
    if (matches) flags |= tools_for_tty(table, session.tty);
  }
  return flags;
}

void ToolCache::store(std::uint64_t window_id, ToolKind kind, Instant when) {
  std::lock_guard lock(mutex_);
  entries_[window_id] = {kind, when};
}

std::optional<ToolKind> ToolCache::recent(std::uint64_t window_id, Instant now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(window_id);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.second < kStickyToolTime) return it->second.first;
  entries_.erase(it);
  return std::nullopt;
}

void ToolCache::retain(const std::vector<std::uint64_t>& window_ids) {
  const std::unordered_set<std::uint64_t> keep(window_ids.begin(), window_ids.end());
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return !keep.contains(e.first); });
}

std::size_t ToolCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ToolCache& tool_cache() {
  static ToolCache cache;
  return cache;
}

ToolFlags resolve_tool_flags(std::uint64_t window_id, ToolFlags flags, bool has_pid, std::int32_t pid,
                             const ProcessTable& table, ToolCache& cache, Clock& clock) {
  if (has_pid) {
    const auto* owner = table.find(static_cast<std::uint32_t>(pid));
    const bool emulator = owner && is_terminal_emulator_process(owner->basename, owner->command);
    if (!emulator) {
      if (auto found = table.tool_under(static_cast<std::uint32_t>(pid))) {
        if (!flags.any()) {
          flags = ToolFlags::only(*found);
        } else if (flags.primary() != found) {
          process_tool_log()->debug("window {}: title says {}, process tree says {} — title wins", window_id,
                       tool_kind_name(*flags.primary()), tool_kind_name(*found));
        }
      }
    }
  }
  if (flags.any()) {
    cache.store(window_id, *flags.primary(), clock.now());
    return flags;
  }
  if (auto kind = cache.recent(window_id, clock.now())) return ToolFlags::only(*kind);
  return flags;
}

void retain_sticky_windows(const std::vector<std::uint64_t>& window_ids, ToolCache& cache) {
  cache.retain(window_ids);
}

}  // namespace korvel::platform
