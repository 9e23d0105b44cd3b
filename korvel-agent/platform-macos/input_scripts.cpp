// The scripts, tables and output readers of the macOS input handler.

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

namespace {

using namespace std::string_view_literals;

struct KeyCode {
  std::uint32_t keysym;
  std::uint16_t code;
};

// The 48 character keys (keysym = the character) and the 25 special keys.
constexpr std::array<KeyCode, 48> kCharacterKeys{{
    {0x20, 49}, {0x27, 39}, {0x2C, 43}, {0x2D, 27}, {0x2E, 47}, {0x2F, 44}, {0x30, 29}, {0x31, 18},
    {0x32, 19}, {0x33, 20}, {0x34, 21}, {0x35, 23}, {0x36, 22}, {0x37, 26}, {0x38, 28}, {0x39, 25},
    {0x3B, 41}, {0x3D, 24}, {0x5B, 33}, {0x5C, 42}, {0x5D, 30}, {0x60, 50}, {0x61, 0},  {0x62, 11},
    {0x63, 8},  {0x64, 2},  {0x65, 14}, {0x66, 3},  {0x67, 5},  {0x68, 4},  {0x69, 34}, {0x6A, 38},
    {0x6B, 40}, {0x6C, 37}, {0x6D, 46}, {0x6E, 45}, {0x6F, 31}, {0x70, 35}, {0x71, 12}, {0x72, 15},
    {0x73, 1},  {0x74, 17}, {0x75, 32}, {0x76, 9},  {0x77, 13}, {0x78, 7},  {0x79, 16}, {0x7A, 6},
}};

constexpr std::array<KeyCode, 25> kSpecialKeys{{
    {0xFF08, 51},  {0xFF09, 48},  {0xFF0D, 36},  {0xFF1B, 53},  {0xFF50, 115}, {0xFF51, 123}, {0xFF52, 126},
    {0xFF53, 124}, {0xFF54, 125}, {0xFF55, 116}, {0xFF56, 121}, {0xFF57, 119}, {0xFFBE, 122}, {0xFFBF, 120},
    {0xFFC0, 99},  {0xFFC1, 118}, {0xFFC2, 96},  {0xFFC3, 97},  {0xFFC4, 98},  {0xFFC5, 100}, {0xFFC6, 101},
    {0xFFC7, 109}, {0xFFC8, 103}, {0xFFC9, 111}, {0xFFFF, 117},
}};

template <std::size_t N>
std::optional<std::uint16_t> find_code(const std::array<KeyCode, N>& table, std::uint32_t keysym) {
  for (const auto& k : table) {
    if (k.keysym == keysym) return k.code;
  }
  return std::nullopt;
}

std::string tab_script(std::string_view app, std::string_view window, std::string_view step) {
  return fmt::format(
      "tell application \"{}\"\n"
      "\tset w to {}\n"
      "\tset n to count of tabs of w\n"
      "\tif n < 2 then return \"single\"\n"
      "{}"
      "\treturn \"ok\"\n"
      "end tell",
      app, window, step);
}

std::string moving_tail(bool forward) {
  return fmt::format(
      "\tset j to i {}\n"
      "\t{}\n",
      forward ? "+ 1" : "- 1", forward ? "if j > n then set j to 1" : "if j < 1 then set j to n");
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTerminalBundleNames{{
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

std::int32_t saturate_i32(std::uint32_t v) {
  return v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                                   : static_cast<std::int32_t>(v);
}

}  // namespace

namespace input {

std::string stderr_text(const ProcessOutput& out) {
  if (out.timed_out) return "no answer in time";
  return decode_utf8_lossy(out.err);
}

std::optional<std::uint16_t> key_code_for_keysym(std::uint32_t keysym) {
  if (auto c = find_code(kCharacterKeys, keysym)) return c;
  return find_code(kSpecialKeys, keysym);
}

bool is_character_keysym(std::uint32_t keysym) { return find_code(kCharacterKeys, keysym).has_value(); }

std::uint64_t event_flags(const KeyModifiers& m) {
  std::uint64_t flags = 0;
  if (m.shift) flags |= kEventFlagShift;
  if (m.control) flags |= kEventFlagControl;
  if (m.option) flags |= kEventFlagOption;
  return flags;
}

std::vector<std::string> applescript_modifiers(const KeyModifiers& m) {
  std::vector<std::string> words;
  if (m.control) words.emplace_back("control down");
  if (m.shift) words.emplace_back("shift down");
  if (m.option) words.emplace_back("option down");
  return words;
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> key_press_script(std::uint32_t keysym, const KeyModifiers& modifiers) {
  std::string action;
  if (is_character_keysym(keysym)) {
    action = fmt::format("keystroke \"{}\"", applescript_escape(std::string(1, static_cast<char>(keysym))));
  } else if (auto code = find_code(kSpecialKeys, keysym)) {
    action = fmt::format("key code {}", *code);
  } else {
    return std::nullopt;
  }
  const auto words = applescript_modifiers(modifiers);
  if (words.empty()) return fmt::format("tell application \"System Events\" to {}", action);
  return fmt::format("tell application \"System Events\" to {} using {{{}}}", action, fmt::join(words, ", "));
}

std::string type_text_script(std::string_view process_name, std::string_view text) {
  return fmt::format("tell application \"System Events\" to tell process \"{}\" to keystroke \"{}\"",
                     applescript_escape(process_name), applescript_escape(text));
}

std::string wave_shortcut_script(std::uint16_t key_code) {
  return fmt::format(
      "tell application \"Wave\" to activate\n"
      "delay 0.2\n"
      "tell application \"System Events\" to key code {} using {{command down}}",
      key_code);
}

std::string window_bounds_script(std::string_view process_name) {
  return fmt::format(
      "tell application \"System Events\"\n"
      "\ttell process \"{}\"\n"
      "\t\tset p to position of window 1\n"
      "\t\tset s to size of window 1\n"
      "\t\treturn ((item 1 of p) as text) & \",\" & ((item 2 of p) as text) & \",\" & ((item 1 of s) as text) & "
      "\",\" & ((item 2 of s) as text)\n"
      "\tend tell\n"
      "end tell",
      applescript_escape(process_name));
}

std::string parse_bundle_id_reply(std::string_view output) {
  const std::string_view text = trim(output);
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view id = trim(text.substr(eq + 1));
  while (!id.empty() && id.front() == '"') id.remove_prefix(1);
  while (!id.empty() && id.back() == '"') id.remove_suffix(1);
  return std::string(id);
}

std::optional<WindowBounds> parse_bounds_reply(std::string_view output) {
  const auto parts = split(trim(output), ',');
  if (parts.size() != 4) return std::nullopt;
  const auto x = parse_i32(parts[0]);
  const auto y = parse_i32(parts[1]);
  const auto w = parse_u32(parts[2]);
  const auto h = parse_u32(parts[3]);
  if (!x || !y || !w || !h) return std::nullopt;
  return WindowBounds{*x, *y, saturate_i32(*w), saturate_i32(*h)};
}

ScriptOutput run_osascript_with_output(ProcessRunner& runner, std::string_view script) {
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", std::string(script)};
  auto ran = runner.run(spec);
  if (!ran) return {{}, ran.error().to_string(), false};
  return {decode_utf8_lossy(ran->out), stderr_text(*ran), ran->success};
}

bool run_osascript(ProcessRunner& runner, std::string_view script, Duration time_limit) {
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", std::string(script)};
  spec.capture_output = false;
  spec.time_limit = time_limit;
  auto ran = runner.run(spec);
  return ran && ran->success;
}

const std::string_view kItermListTabsScript = R"(tell application "iTerm2"
	set w to current window
	set curId to id of current session of w
	set out to ""
	set n to count of tabs of w
	repeat with i from 1 to n
		set t to tab i of w
		try
			set nm to name of current session of t
		on error
			set nm to "Tab " & i
		end try
		if (id of current session of t) = curId then
			set act to "true"
		else
			set act to "false"
		end if
		set out to out & i & (character id 9) & nm & (character id 9) & act & linefeed
	end repeat
	return out
end tell)";

const std::string_view kTerminalListTabsScript = R"(tell application "Terminal"
	set w to front window
	set out to ""
	set n to count of tabs of w
	repeat with i from 1 to n
		set t to tab i of w
		try
			set nm to name of t
		on error
			set nm to "Tab " & i
		end try
		set out to out & i & (character id 9) & nm & (character id 9) & (selected of t) & linefeed
	end repeat
	return out
end tell)";

std::string iterm2_tab_script(const TabStep& step) {
  std::string body;
  if (step.select) {
    body = fmt::format("\tselect tab {} of w\n", *step.select);
  } else {
    body = "\tset curId to id of current session of w\n"
           "\tset i to 1\n"
           "\trepeat with k from 1 to n\n"
           "\t\tif (id of current session of tab k of w) = curId then set i to k\n"
           "\tend repeat\n" +
           moving_tail(step.forward) + "\tselect tab j of w\n";
  }
  return tab_script("iTerm2", "current window", body);
}

std::string terminal_tab_script(const TabStep& step) {
  std::string body;
  if (step.select) {
    body = fmt::format("\tselect tab {} of w\n", *step.select);
  } else {
    body = "\tset i to 1\n"
           "\trepeat with k from 1 to n\n"
           "\t\tif selected of tab k of w then set i to k\n"
           "\tend repeat\n" +
           moving_tail(step.forward) + "\tset selected of tab j of w to true\n";
  }
  return tab_script("Terminal", "front window", body);
}

std::string system_events_tab_shortcut_script(std::uint16_t key_code, bool with_shift) {
  return fmt::format("tell application \"System Events\" to key code {} {}", key_code,
                     with_shift ? "using {command down, shift down}" : "using {command down}");
}

std::vector<core::TabInfo> parse_tab_lines(std::string_view output) {
  std::vector<core::TabInfo> tabs;
  for (std::string_view line : lines(output)) {
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos) continue;
    const std::string_view rest = line.substr(first + 1);
    const std::size_t last = rest.rfind('\t');
    if (last == std::string_view::npos) continue;
    const auto index = parse_u32(trim(line.substr(0, first)));
    const std::string_view title = trim(rest.substr(0, last));
    if (!index || title.empty()) continue;
    tabs.push_back({*index, std::string(title), trim(rest.substr(last + 1)) == "true"});
  }
  return tabs;
}

LidState parse_lid_state(std::string_view out) {
  if (contains(out, "AppleClamshellState\" = Yes") || contains(out, "AppleClamshellState\" = yes")) {
    return LidState::Closed;
  }
  if (contains(out, "AppleClamshellState\" = No") || contains(out, "AppleClamshellState\" = no")) {
    return LidState::Open;
  }
  return LidState::Unknown;
}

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
  for (const auto& [id, name] : kTerminalBundleNames) {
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

}  // namespace korvel::platform
