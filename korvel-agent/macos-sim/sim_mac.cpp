#include "korvel-agent/macos-sim/sim_mac.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::sim {

namespace {

// The characters of the ANSI virtual key codes, plain and with Shift.
struct KeyChar {
  std::uint16_t code;
  char plain;
  char shifted;
};
constexpr KeyChar kKeyChars[] = {
    {49, ' ', ' '},  {39, '\'', '"'}, {43, ',', '<'}, {27, '-', '_'}, {47, '.', '>'}, {44, '/', '?'},
    {29, '0', ')'},  {18, '1', '!'},  {19, '2', '@'}, {20, '3', '#'}, {21, '4', '$'}, {23, '5', '%'},
    {22, '6', '^'},  {26, '7', '&'},  {28, '8', '*'}, {25, '9', '('}, {41, ';', ':'}, {24, '=', '+'},
    {33, '[', '{'},  {42, '\\', '|'}, {30, ']', '}'}, {50, '`', '~'}, {0, 'a', 'A'},  {11, 'b', 'B'},
    {8, 'c', 'C'},   {2, 'd', 'D'},   {14, 'e', 'E'}, {3, 'f', 'F'},  {5, 'g', 'G'},  {4, 'h', 'H'},
    {34, 'i', 'I'},  {38, 'j', 'J'},  {40, 'k', 'K'}, {37, 'l', 'L'}, {46, 'm', 'M'}, {45, 'n', 'N'},
    {31, 'o', 'O'},  {35, 'p', 'P'},  {12, 'q', 'Q'}, {15, 'r', 'R'}, {1, 's', 'S'},  {17, 't', 'T'},
    {32, 'u', 'U'},  {9, 'v', 'V'},   {13, 'w', 'W'}, {7, 'x', 'X'},  {16, 'y', 'Y'}, {6, 'z', 'Z'},
};

constexpr std::uint16_t kReturnKey = 36;
constexpr std::uint16_t kTabKey = 48;
constexpr std::uint16_t kBackspaceKey = 51;
constexpr std::uint16_t kVKey = 9;
constexpr std::uint16_t kRightBracketKey = 30;
constexpr std::uint16_t kLeftBracketKey = 33;
constexpr std::uint16_t kLeftArrowKey = 123;
constexpr std::uint16_t kRightArrowKey = 124;

constexpr std::string_view kWaveBundle = "dev.commandline.waveterm";
constexpr std::string_view kItermBundle = "com.googlecode.iterm2";

void cycle_tab(SimWindow& w, bool forward) {
  if (w.tabs.size() < 2) return;
  w.active_tab = forward ? (w.active_tab + 1) % w.tabs.size() : (w.active_tab + w.tabs.size() - 1) % w.tabs.size();
}

template <class T>
void keep_recent(std::vector<T>& journal) {
  if (journal.size() > kJournalLimit) journal.erase(journal.begin(), journal.end() - kJournalLimit / 2);
}

// The text a key-down event types, "\b" for Backspace; empty for keys that type nothing.
std::string typed_text(const platform::KeyEvent& e) {
  if (!e.unicode.empty()) return platform::utf16_to_utf8(e.unicode);
  if (e.flags & (platform::kEventFlagControl | platform::kEventFlagCommand)) return {};
  switch (e.virtual_key) {
    case kReturnKey: return "\n";
    case kTabKey: return "\t";
    case kBackspaceKey: return "\b";
    default: break;
  }
  for (const auto& k : kKeyChars) {
    if (k.code == e.virtual_key) return std::string(1, (e.flags & platform::kEventFlagShift) ? k.shifted : k.plain);
  }
  return {};
}

}  // namespace

std::optional<CharKey> key_for_char(char c) {
  for (const auto& k : kKeyChars) {
    if (k.plain == c) return CharKey{k.code, false};
    if (k.shifted == c) return CharKey{k.code, true};
  }
  return std::nullopt;
}

std::string SimWindow::name() const {
  if (title) return *title;
  return tabs.empty() ? std::string() : active().title;
}

std::uint32_t SimWindow::pixel_width() const {
  return width > 0 ? static_cast<std::uint32_t>(std::lround(width)) : 0;
}

std::uint32_t SimWindow::pixel_height() const {
  return height > 0 ? static_cast<std::uint32_t>(std::lround(height)) : 0;
}

SimApp* MacState::app_by_pid(std::int32_t pid) {
  for (auto& a : apps) {
    if (a.pid == pid) return &a;
  }
  return nullptr;
}

SimApp* MacState::app_by_name(std::string_view name) {
  for (auto& a : apps) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

SimApp* MacState::app_by_bundle_id(std::string_view bundle_id) {
  for (auto& a : apps) {
    if (platform::iequals_ascii(a.bundle_id, bundle_id)) return &a;
  }
  return nullptr;
}

SimApp* MacState::scripting_app(std::string_view name) {
  if (name == "iTerm" || name == "iTerm2") {
    if (SimApp* a = app_by_bundle_id(kItermBundle)) return a;
  }
  return app_by_name(name);
}

SimWindow* MacState::window_at(std::int32_t x, std::int32_t y) {
  for (auto& w : windows) {
    if (w.minimized || w.hidden || w.layer != 0) continue;
    if (x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height) return &w;
  }
  return nullptr;
}

SimWindow* MacState::front_window_of(std::int32_t pid) { return focused_window(pid); }

std::uint64_t MacState::open_terminal_window(std::int32_t pid) {
  std::uint64_t id = 1000;
  std::int32_t next_pid = 1;
  int tty = 1;
  for (const auto& w : windows) id = std::max(id, w.id + 1);
  for (const auto& a : apps) next_pid = std::max(next_pid, a.pid + 1);
  for (const auto& p : processes) {
    next_pid = std::max(next_pid, p.pid + 1);
    if (p.tty.starts_with("ttys")) {
      if (auto n = platform::parse_u32(std::string_view(p.tty).substr(4))) tty = std::max<int>(tty, static_cast<int>(*n) + 1);
    }
  }
  SimWindow w;
  w.id = id;
  w.pid = pid;
  const double offset = 30.0 * static_cast<double>(id % 10);
  w.x = 80 + offset;
  w.y = 60 + offset;
  w.width = 800;
  w.height = 500;
  SimTab tab;
  tab.title = "zsh";
  tab.session_name = "zsh";
  tab.tty = fmt::format("ttys{:03}", tty);
  tab.grid = TextGrid(grid_columns_for(w.pixel_width()), grid_rows_for(w.pixel_height()));
  tab.grid.write("dev@mac ~ % ");
  w.tabs.push_back(std::move(tab));
  processes.push_back({next_pid, pid, w.tabs[0].tty, "-zsh"});
  windows.insert(windows.begin(), std::move(w));
  frontmost_pid = pid;
  return id;
}

SimChildState* MacState::child(std::int32_t pid) {
  for (auto& c : children) {
    if (c.pid == pid) return &c;
  }
  return nullptr;
}

bool MacState::child_running(std::int32_t pid, platform::Instant now) {
  SimChildState* c = child(pid);
  if (!c || !c->running) return false;
  if (c->ends_at && now >= *c->ends_at) {
    c->running = false;
    c->exit_code = 0;
  }
  return c->running;
}

bool MacState::display_held_awake(platform::Instant now) {
  for (auto& c : children) {
    if (c.program == "caffeinate" && child_running(c.pid, now)) return true;
  }
  return false;
}

SimWindow* MacState::window(std::uint64_t id) {
  for (auto& w : windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

std::vector<SimProcess> MacState::process_list() const {
  std::vector<SimProcess> all;
  for (const auto& a : apps) all.push_back({a.pid, 1, "", a.command});
  all.insert(all.end(), processes.begin(), processes.end());
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return all;
}

SimWindow* MacState::focused_window(std::int32_t pid) {
  for (auto& w : windows) {
    if (w.pid == pid && !w.minimized && !w.hidden && w.layer == 0) return &w;
  }
  return nullptr;
}

void MacState::bring_to_front(std::uint64_t window_id) {
  const auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.id == window_id; });
  if (it == windows.end()) return;
  // In front of the other normal windows, behind none of them; higher layers keep their place.
  const auto first_normal =
      std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.layer == 0; });
  if (first_normal < it) std::rotate(first_normal, it, it + 1);
  frontmost_pid = window(window_id)->pid;
}

void ScriptBook::add(std::string pattern, Handler handler) {
  rules_.emplace_back(std::move(pattern), std::move(handler));
}

namespace {

// Matches `text` against a pattern whose "{}" are holes; each hole takes the shortest text that lets the
// next literal piece follow.
std::optional<std::vector<std::string>> match_pattern(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = pattern.find("{}", start);
    if (at == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      break;
    }
    pieces.push_back(pattern.substr(start, at - start));
    start = at + 2;
  }
  if (pieces.size() == 1) {
    if (pattern == text) return std::vector<std::string>{};
    return std::nullopt;
  }
  if (!text.starts_with(pieces.front())) return std::nullopt;
  std::vector<std::string> holes;
  std::size_t pos = pieces.front().size();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    std::size_t at;
    if (last) {
      if (text.size() < pos + pieces[i].size() || !text.ends_with(pieces[i])) return std::nullopt;
      at = text.size() - pieces[i].size();
    } else {
      at = text.find(pieces[i], pos);
      if (at == std::string_view::npos) return std::nullopt;
    }
    holes.emplace_back(text.substr(pos, at - pos));
    pos = at + pieces[i].size();
  }
  return holes;
}

}  // namespace

std::optional<std::pair<ScriptBook::Handler, std::vector<std::string>>> ScriptBook::find(
    std::string_view script) const {
  for (const auto& [pattern, handler] : rules_) {
    if (auto holes = match_pattern(pattern, script)) return std::pair{handler, std::move(*holes)};
  }
  return std::nullopt;
}

SimMac::SimMac(MacState state, platform::Clock& clock) : clock_(clock), state_(std::move(state)) {}

void SimMac::add_program(std::string name, ProgramFn fn) {
  std::lock_guard lock(mutex_);
  programs_[std::move(name)] = std::move(fn);
}

bool SimMac::has_program(std::string_view name) {
  std::lock_guard lock(mutex_);
  return programs_.find(name) != programs_.end();
}

std::optional<ProgramFault> SimMac::take_fault(const ProgramCall& call) {
  std::lock_guard lock(mutex_);
  std::string joined;
  for (const auto& a : call.args) {
    joined += a;
    joined += ' ';
  }
  for (auto it = state_.program_faults.begin(); it != state_.program_faults.end(); ++it) {
    if (it->program != call.program) continue;
    if (!it->match.empty() && joined.find(it->match) == std::string::npos) continue;
    ProgramFault fault = *it;
    if (it->times) {
      if (--*it->times <= 0) state_.program_faults.erase(it);
    }
    return fault;
  }
  return std::nullopt;
}

std::optional<ProgramReply> SimMac::run_program(const ProgramCall& call) {
  std::lock_guard lock(mutex_);
  const auto it = programs_.find(call.program);
  if (it == programs_.end()) return std::nullopt;
  return it->second(*this, state_, call);
}

void SimMac::inject(ProgramFault fault) {
  std::lock_guard lock(mutex_);
  state_.program_faults.push_back(std::move(fault));
}

void SimMac::inject(ImageFault fault) {
  std::lock_guard lock(mutex_);
  state_.image_faults.push_back(fault);
}

void SimMac::clear_faults() {
  std::lock_guard lock(mutex_);
  state_.program_faults.clear();
  state_.image_faults.clear();
}

std::vector<ProgramCall> SimMac::journal() {
  std::lock_guard lock(mutex_);
  return journal_;
}

void SimMac::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

void SimMac::record(ProgramCall call) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(call));
  keep_recent(journal_);
}

std::vector<PostedKeyEvent> SimMac::key_events() {
  std::lock_guard lock(mutex_);
  return key_events_;
}

void SimMac::record_key_event(PostedKeyEvent e) {
  std::lock_guard lock(mutex_);
  key_events_.push_back(std::move(e));
  keep_recent(key_events_);
}

void SimMac::clear_key_events() {
  std::lock_guard lock(mutex_);
  key_events_.clear();
}

std::vector<SimChildState> SimMac::children() {
  std::lock_guard lock(mutex_);
  for (auto& c : state_.children) (void)state_.child_running(c.pid, clock_.now());
  return state_.children;
}

void SimMac::end_child(std::int32_t pid, int exit_code) {
  std::lock_guard lock(mutex_);
  if (SimChildState* c = state_.child(pid); c && c->running) {
    c->running = false;
    c->exit_code = exit_code;
  }
}

std::size_t SimMac::running_children(std::string_view program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& c : state_.children) n += c.program == program && c.args == args && state_.child_running(c.pid, clock_.now());
  return n;
}

void SimMac::apply_key_event(const platform::KeyEvent& event, std::optional<std::int32_t> pid) {
  std::lock_guard lock(mutex_);
  if (!event.key_down) return;
  if (state_.locked) {
    // Only the system-wide stream reaches the login window.
    if (pid) return;
    if (event.virtual_key == kReturnKey && event.unicode.empty()) {
      if (!state_.login_password.empty() && state_.lock_typed == state_.login_password) state_.locked = false;
      state_.lock_typed.clear();
      return;
    }
    const std::string text = typed_text(event);
    if (text == "\b") {
      if (!state_.lock_typed.empty()) state_.lock_typed.pop_back();
    } else {
      state_.lock_typed += text;
    }
    return;
  }
  const std::optional<std::int32_t> target = pid ? pid : state_.frontmost_pid;
  if (!target) return;
  SimWindow* w = state_.focused_window(*target);
  if (!w) return;
  if ((event.flags & platform::kEventFlagCommand) && event.unicode.empty()) {
    const SimApp* app = state_.app_by_pid(w->pid);
    const std::string_view bundle = app ? std::string_view(app->bundle_id) : std::string_view();
    const bool shift = event.flags & platform::kEventFlagShift;
    switch (event.virtual_key) {
      case kVKey: w->active().grid.write(state_.clipboard); break;
      case kRightBracketKey:
      case kLeftBracketKey:
        if (shift || platform::iequals_ascii(bundle, kWaveBundle)) cycle_tab(*w, event.virtual_key == kRightBracketKey);
        break;
      case kRightArrowKey:
      case kLeftArrowKey:
        if (platform::iequals_ascii(bundle, kItermBundle)) cycle_tab(*w, event.virtual_key == kRightArrowKey);
        break;
      default: break;
    }
    return;
  }
  w->active().grid.write(typed_text(event));
}

void SimMac::apply_frontmost_key_event(const platform::KeyEvent& event) {
  std::lock_guard lock(mutex_);
  if (state_.locked || !state_.frontmost_pid) return;
  apply_key_event(event, state_.frontmost_pid);
}

void SimMac::type_into_window(std::uint64_t window_id, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (SimWindow* w = state_.window(window_id)) w->active().grid.write(text);
}

std::vector<std::string> SimMac::window_text(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  if (SimWindow* w = state_.window(window_id)) return w->active().grid.text_lines();
  return {};
}

std::optional<std::vector<std::uint8_t>> SimMac::render_window_rgb(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  const SimWindow* w = state_.window(window_id);
  if (!w) return std::nullopt;
  return w->active().grid.render_rgb(w->pixel_width(), w->pixel_height(), w->colors);
}

}  // namespace korvel::sim
