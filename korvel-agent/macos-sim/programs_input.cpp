// The simulated Mac's programs for input: cliclick, pbcopy, pbpaste, ioreg and caffeinate, and the scripts
// that press keys through System Events, list and switch terminal tabs, and open terminal windows.

#include <fmt/format.h>

#include "korvel-agent/macos-sim/programs.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::sim {

namespace scripts {

const std::string_view kKeystroke = R"(tell application "System Events" to keystroke "{}")";
const std::string_view kKeystrokeUsing = R"(tell application "System Events" to keystroke "{}" using {{}})";
const std::string_view kKeyCode = R"(tell application "System Events" to key code {})";
const std::string_view kKeyCodeUsing = R"(tell application "System Events" to key code {} using {{}})";
const std::string_view kKeystrokeToProcess =
    R"(tell application "System Events" to tell process "{}" to keystroke "{}")";
const std::string_view kWaveShortcut = "tell application \"Wave\" to activate\n"
                                       "delay 0.2\n"
                                       "tell application \"System Events\" to key code {} using {command down}";
const std::string_view kWindowBounds =
    "tell application \"System Events\"\n"
    "\ttell process \"{}\"\n"
    "\t\tset p to position of window 1\n"
    "\t\tset s to size of window 1\n"
    "\t\treturn ((item 1 of p) as text) & \",\" & ((item 2 of p) as text) & \",\" & ((item 1 of s) as text) & "
    "\",\" & ((item 2 of s) as text)\n"
    "\tend tell\n"
    "end tell";

const std::string_view kItermListTabs = R"(tell application "iTerm2"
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

const std::string_view kTerminalListTabs = R"(tell application "Terminal"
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

const std::string_view kItermSelectTab = "tell application \"iTerm2\"\n"
                                         "\tset w to current window\n"
                                         "\tset n to count of tabs of w\n"
                                         "\tif n < 2 then return \"single\"\n"
                                         "\tselect tab {} of w\n"
                                         "\treturn \"ok\"\n"
                                         "end tell";

const std::string_view kTerminalSelectTab = "tell application \"Terminal\"\n"
                                            "\tset w to front window\n"
                                            "\tset n to count of tabs of w\n"
                                            "\tif n < 2 then return \"single\"\n"
                                            "\tselect tab {} of w\n"
                                            "\treturn \"ok\"\n"
                                            "end tell";

const std::string_view kItermMoveTab = "tell application \"iTerm2\"\n"
                                       "\tset w to current window\n"
                                       "\tset n to count of tabs of w\n"
                                       "\tif n < 2 then return \"single\"\n"
                                       "\tset curId to id of current session of w\n"
                                       "\tset i to 1\n"
                                       "\trepeat with k from 1 to n\n"
                                       "\t\tif (id of current session of tab k of w) = curId then set i to k\n"
                                       "\tend repeat\n"
                                       "\tset j to i {}\n"
                                       "\tif j {} then set j to {}\n"
                                       "\tselect tab j of w\n"
                                       "\treturn \"ok\"\n"
                                       "end tell";

const std::string_view kTerminalMoveTab = "tell application \"Terminal\"\n"
                                          "\tset w to front window\n"
                                          "\tset n to count of tabs of w\n"
                                          "\tif n < 2 then return \"single\"\n"
                                          "\tset i to 1\n"
                                          "\trepeat with k from 1 to n\n"
                                          "\t\tif selected of tab k of w then set i to k\n"
                                          "\tend repeat\n"
                                          "\tset j to i {}\n"
                                          "\tif j {} then set j to {}\n"
                                          "\tset selected of tab j of w to true\n"
                                          "\treturn \"ok\"\n"
                                          "end tell";

const std::string_view kItermCreateWindow = "with timeout of 15 seconds\n"
                                            "    tell application \"{}\" to create window with default profile\n"
                                            "end timeout";
const std::string_view kTerminalDoScript = "with timeout of 15 seconds\n"
                                           "    tell application \"Terminal\" to do script \"\"\n"
                                           "end timeout";

const std::string_view kSwiftRunningTerminalApps = R"swift(import CoreGraphics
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

}  // namespace scripts

ProgramReply syntax_error() {
  return ProgramReply::fail(1, "0:0: syntax error: Expected end of line but found unknown token. (-2741)\n");
}

std::optional<std::string> applescript_literal(std::string_view inner) {
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '"') return std::nullopt;  // the literal ended early: the rest would be script
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == inner.size()) return std::nullopt;
    switch (inner[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

namespace {

using platform::KeyEvent;

ProgramReply no_application(std::string_view name) {
  return ProgramReply::fail(1, fmt::format("execution error: Can't get application \"{}\". (-1728)\n", name));
}

// Keystrokes through System Events need Automation of System Events and Accessibility.
std::optional<ProgramReply> system_events_refusal(const MacState& s) {
  if (!s.permissions.automation) return not_authorized("System Events");
  if (!s.permissions.accessibility) return no_assistive_access();
  return std::nullopt;
}

// "control down, shift down" as event flags; none for a word System Events does not know.
std::optional<std::uint64_t> modifier_flags(std::string_view words) {
  std::uint64_t flags = 0;
  for (std::string_view word : platform::split(words, ',')) {
    word = platform::trim(word);
    if (word == "command down") {
      flags |= platform::kEventFlagCommand;
    } else if (word == "control down") {
      flags |= platform::kEventFlagControl;
    } else if (word == "option down") {
      flags |= platform::kEventFlagOption;
    } else if (word == "shift down") {
      flags |= platform::kEventFlagShift;
    } else {
      return std::nullopt;
    }
  }
  return flags;
}

void keystroke(SimMac& mac, std::string_view text, std::uint64_t flags) {
  if (flags == 0) {
    mac.apply_frontmost_key_event(KeyEvent{0, true, 0, platform::utf8_to_utf16(text)});
    return;
  }
  for (char c : text) {
    const auto key = key_for_char(c);
    if (!key) continue;
    const std::uint64_t f = flags | (key->shift ? platform::kEventFlagShift : 0);
    mac.apply_frontmost_key_event(KeyEvent{key->code, true, f, {}});
  }
}

ProgramReply keystroke_rule(SimMac& mac, MacState& s, const std::vector<std::string>& holes) {
  if (auto refused = system_events_refusal(s)) return *refused;
  const auto text = applescript_literal(holes.at(0));
  if (!text) return syntax_error();
  std::uint64_t flags = 0;
  if (holes.size() > 1) {
    const auto f = modifier_flags(holes[1]);
    if (!f) return syntax_error();
    flags = *f;
  }
  keystroke(mac, *text, flags);
  return ProgramReply::ok();
}

ProgramReply key_code_rule(SimMac& mac, MacState& s, const std::vector<std::string>& holes) {
  if (auto refused = system_events_refusal(s)) return *refused;
  const auto code = platform::parse_u32(holes.at(0));
  if (!code || *code > 0xFFFF) return syntax_error();
  std::uint64_t flags = 0;
  if (holes.size() > 1) {
    const auto f = modifier_flags(holes[1]);
    if (!f) return syntax_error();
    flags = *f;
  }
  mac.apply_frontmost_key_event(KeyEvent{static_cast<std::uint16_t>(*code), true, flags, {}});
  return ProgramReply::ok();
}

ProgramReply keystroke_to_process(SimMac& mac, MacState& s, const std::vector<std::string>& holes) {
  if (auto refused = system_events_refusal(s)) return *refused;
  const auto name = applescript_literal(holes.at(0));
  const auto text = applescript_literal(holes.at(1));
  if (!name || !text) return syntax_error();
  const SimApp* app = s.app_by_name(*name);
  if (!app) {
    return ProgramReply::fail(
        1, fmt::format("execution error: System Events got an error: Can't get process \"{}\". (-1728)\n", *name));
  }
  if (!s.locked) mac.apply_key_event(KeyEvent{0, true, 0, platform::utf8_to_utf16(*text)}, app->pid);
  return ProgramReply::ok();
}

ProgramReply wave_shortcut(SimMac& mac, MacState& s, const std::vector<std::string>& holes) {
  if (!s.permissions.automation) return not_authorized("Wave");
  SimApp* wave = s.scripting_app("Wave");
  if (!wave) return no_application("Wave");
  const auto code = platform::parse_u32(holes.at(0));
  if (!code || *code > 0xFFFF) return syntax_error();
  s.frontmost_pid = wave->pid;
  if (SimWindow* w = s.front_window_of(wave->pid)) s.bring_to_front(w->id);
  if (auto refused = system_events_refusal(s)) return *refused;
  mac.apply_frontmost_key_event(KeyEvent{static_cast<std::uint16_t>(*code), true, platform::kEventFlagCommand, {}});
  return ProgramReply::ok();
}

ProgramReply window_bounds(SimMac&, MacState& s, const std::vector<std::string>& holes) {
  if (auto refused = system_events_refusal(s)) return *refused;
  const auto name = applescript_literal(holes.at(0));
  if (!name) return syntax_error();
  const SimApp* app = s.app_by_name(*name);
  const SimWindow* w = app ? s.front_window_of(app->pid) : nullptr;
  if (!w) {
    return ProgramReply::fail(1, "execution error: System Events got an error: Can't get window 1 of process. "
                                 "Invalid index. (-1719)\n");
  }
  return applescript_result(fmt::format("{},{},{},{}", static_cast<long long>(w->x), static_cast<long long>(w->y),
                                        static_cast<long long>(w->width), static_cast<long long>(w->height)));
}

// The front window of a scriptable terminal, or the reply that says why there is none.
struct TabTarget {
  SimWindow* window = nullptr;
  std::optional<ProgramReply> refusal;
};

TabTarget tab_target(MacState& s, std::string_view app_name) {
  if (!s.permissions.automation) return {nullptr, not_authorized(app_name)};
  const SimApp* app = s.scripting_app(app_name);
  if (!app) return {nullptr, no_application(app_name)};
  SimWindow* w = s.front_window_of(app->pid);
  if (!w) {
    return {nullptr, ProgramReply::fail(1, fmt::format("execution error: {} got an error: Can't get window. (-1728)\n",
                                                       app_name))};
  }
  return {w, std::nullopt};
}

ProgramReply list_tabs(MacState& s, std::string_view app_name, bool session_names) {
  TabTarget t = tab_target(s, app_name);
  if (!t.window) return *t.refusal;
  std::string out;
  for (std::size_t i = 0; i < t.window->tabs.size(); ++i) {
    const SimTab& tab = t.window->tabs[i];
    std::string name = session_names && !tab.session_name.empty() ? tab.session_name : tab.title;
    if (name.empty()) name = fmt::format("Tab {}", i + 1);
    out += fmt::format("{}\t{}\t{}\n", i + 1, name, i == t.window->active_tab ? "true" : "false");
  }
  return applescript_result(out);
}

ProgramReply select_tab(MacState& s, std::string_view app_name, const std::string& index) {
  TabTarget t = tab_target(s, app_name);
  if (!t.window) return *t.refusal;
  const auto n = platform::parse_u32(index);
  if (!n) return syntax_error();
  if (t.window->tabs.size() < 2) return applescript_result("single");
  if (*n < 1 || *n > t.window->tabs.size()) {
    return ProgramReply::fail(1, fmt::format("execution error: {} got an error: Can't get tab {} of window. "
                                             "Invalid index. (-1719)\n",
                                             app_name, *n));
  }
  t.window->active_tab = *n - 1;
  return applescript_result("ok");
}

ProgramReply move_tab(MacState& s, std::string_view app_name, const std::vector<std::string>& holes) {
  const bool forward = holes.at(0) == "+ 1" && holes.at(1) == "> n" && holes.at(2) == "1";
  const bool backward = holes.at(0) == "- 1" && holes.at(1) == "< 1" && holes.at(2) == "n";
  if (!forward && !backward) return syntax_error();
  TabTarget t = tab_target(s, app_name);
  if (!t.window) return *t.refusal;
  const std::size_t n = t.window->tabs.size();
  if (n < 2) return applescript_result("single");
  t.window->active_tab = forward ? (t.window->active_tab + 1) % n : (t.window->active_tab + n - 1) % n;
  return applescript_result("ok");
}

ProgramReply create_window(MacState& s, std::string_view app_name) {
  if (!s.permissions.automation) return not_authorized(app_name);
  const SimApp* app = s.scripting_app(app_name);
  if (!app) return no_application(app_name);
  s.open_terminal_window(app->pid);
  return ProgramReply::ok();
}

ProgramReply swift_running_terminal_apps(SimMac&, MacState& s, const std::vector<std::string>&) {
  std::string out;
  for (const auto& e : window_list_entries(s, platform::WindowListOption::OnScreenOnly)) {
    if (e.layer.value_or(0) != 0) continue;
    const std::int64_t pid = e.owner_pid.value_or(0);
    std::string bundle;
    if (pid > 0) {
      if (const SimApp* app = s.app_by_pid(static_cast<std::int32_t>(pid))) bundle = app->bundle_id;
    }
    out += fmt::format("{}\t{}\n", platform::trim(e.owner_name.value_or("")), bundle);
  }
  return ProgramReply::ok(std::move(out));
}

// ---------------------------------------------------------------------------------------------------------
// cliclick

struct Command {
  std::string verb;
  std::string arg;
};

// "=N" absolute (also negative), "+N" and "-N" relative to the pointer, "N" absolute, "." the pointer itself.
std::optional<std::int32_t> coordinate(std::string_view text, std::int32_t current) {
  if (text == ".") return current;
  if (text.starts_with('=')) return platform::parse_i32(text.substr(1));
  if (text.starts_with('+') || text.starts_with('-')) {
    const auto delta = platform::parse_i32(text);
    if (!delta) return std::nullopt;
    return static_cast<std::int32_t>(std::int64_t{current} + *delta);
  }
  return platform::parse_i32(text);
}

std::optional<std::pair<std::int32_t, std::int32_t>> point(std::string_view arg, const SimPointer& p) {
  if (arg == ".") return std::pair{p.x, p.y};
  const std::size_t comma = arg.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto x = coordinate(arg.substr(0, comma), p.x);
  const auto y = coordinate(arg.substr(comma + 1), p.y);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

ProgramReply cliclick(SimMac& mac, MacState& s, const ProgramCall& call) {
  if (call.args.empty()) return ProgramReply::fail(1, "You did not pass any commands as argument to cliclick.\n");
  std::vector<Command> commands;
  for (const auto& a : call.args) {
    const std::size_t colon = a.find(':');
    if (colon == std::string::npos) return ProgramReply::fail(1, fmt::format("Invalid command \"{}\"\n", a));
    commands.push_back({a.substr(0, colon), a.substr(colon + 1)});
  }
  for (const auto& c : commands) {
    const bool pointed = c.verb == "c" || c.verb == "rc" || c.verb == "dd" || c.verb == "dm" || c.verb == "du" ||
                         c.verb == "m";
    if (pointed && !point(c.arg, s.pointer)) {
      return ProgramReply::fail(1, fmt::format("Invalid point \"{}\" for command \"{}\"\n", c.arg, c.verb));
    }
    if (c.verb == "scroll" && !platform::parse_i32(c.arg)) {
      return ProgramReply::fail(1, fmt::format("Invalid amount \"{}\" for command \"scroll\"\n", c.arg));
    }
    if (!pointed && c.verb != "scroll" && c.verb != "kd" && c.verb != "ku" && c.verb != "t") {
      return ProgramReply::fail(1, fmt::format("Unrecognized command \"{}\"\n", c.verb));
    }
  }
  // macOS drops the events of a process without Accessibility without a word.
  if (!s.permissions.accessibility) return ProgramReply::ok();

  for (const auto& c : commands) {
    const auto record = [&](std::string kind, std::int32_t amount = 0) {
      MouseEvent e{std::move(kind), s.pointer.x, s.pointer.y, std::nullopt, amount, false};
      if (const SimWindow* w = s.window_at(s.pointer.x, s.pointer.y)) e.window = w->id;
      if (e.kind == "scroll") e.horizontal = s.pointer.shift_down;
      s.mouse_events.push_back(std::move(e));
      if (s.mouse_events.size() > kJournalLimit) s.mouse_events.erase(s.mouse_events.begin());
    };
    const auto focus_under_pointer = [&] {
      if (s.locked) return;
      if (const SimWindow* w = s.window_at(s.pointer.x, s.pointer.y)) s.bring_to_front(w->id);
    };
    if (auto p = point(c.arg, s.pointer); p && c.verb != "t" && c.verb != "kd" && c.verb != "ku") {
      s.pointer.x = p->first;
      s.pointer.y = p->second;
    }
    if (c.verb == "c") {
      record("click");
      focus_under_pointer();
    } else if (c.verb == "rc") {
      record("right_click");
      focus_under_pointer();
    } else if (c.verb == "dd") {
      s.pointer.button_down = true;
      record("down");
      focus_under_pointer();
    } else if (c.verb == "dm") {
      record("drag");
    } else if (c.verb == "du") {
      s.pointer.button_down = false;
      record("up");
    } else if (c.verb == "m") {
      record("move");
    } else if (c.verb == "scroll") {
      record("scroll", *platform::parse_i32(c.arg));
    } else if (c.verb == "kd" || c.verb == "ku") {
      if (c.arg == "shift") s.pointer.shift_down = c.verb == "kd";
    } else if (c.verb == "t") {
      mac.apply_frontmost_key_event(KeyEvent{0, true, 0, platform::utf8_to_utf16(c.arg)});
    }
  }
  return ProgramReply::ok();
}

// ---------------------------------------------------------------------------------------------------------

ProgramReply pbcopy(SimMac&, MacState& s, const ProgramCall& call) {
  if (!call.args.empty()) return ProgramReply::fail(1, "usage: pbcopy [-help] [-pboard {general | ruler | find | font}]\n");
  s.clipboard = call.input.value_or("");
  return ProgramReply::ok();
}

ProgramReply pbpaste(SimMac&, MacState& s, const ProgramCall& call) {
  if (!call.args.empty()) return ProgramReply::fail(1, "usage: pbpaste [-help] [-pboard {general | ruler | find | font}]\n");
  return ProgramReply::ok(s.clipboard);
}

ProgramReply ioreg(SimMac&, MacState& s, const ProgramCall& call) {
  if (call.args != std::vector<std::string>{"-r", "-k", "AppleClamshellState", "-d", "4"}) {
    return ProgramReply::fail(1, "ioreg: the simulated ioreg knows only -r -k AppleClamshellState -d 4\n");
  }
  return ProgramReply::ok(fmt::format(
      "+-o IOPMrootDomain  <class IOPMrootDomain, id 0x100000100, registered, matched, active, busy 0 (0 ms), "
      "retain 300>\n"
      "    {{\n"
      "      \"AppleClamshellCausesSleep\" = Yes\n"
      "      \"AppleClamshellState\" = {}\n"
      "      \"SleepButtonState\" = No\n"
      "    }}\n",
      s.lid_closed ? "Yes" : "No"));
}

ProgramReply caffeinate(SimMac&, MacState&, const ProgramCall& call) {
  ProgramReply r = ProgramReply::ok();
  r.keeps_running = true;
  if (call.args == std::vector<std::string>{"-d", "-u"}) return r;
  if (call.args.size() == 3 && call.args[0] == "-u" && call.args[1] == "-t") {
    if (auto seconds = platform::parse_u32(call.args[2])) {
      r.runs_for = std::chrono::seconds(*seconds);
      return r;
    }
  }
  return ProgramReply::fail(1, "usage: caffeinate [-disu] [-t timeout] [-w pid] [utility arguments...]\n");
}

}  // namespace

void install_input_programs(SimMac& mac) {
  mac.add_program("cliclick", cliclick);
  mac.add_program("pbcopy", pbcopy);
  mac.add_program("pbpaste", pbpaste);
  mac.add_program("ioreg", ioreg);
  mac.add_program("caffeinate", caffeinate);

  auto& as = mac.applescripts();
  // The longer patterns first: a pattern whose last hole is open-ended would also take their text.
  as.add(std::string(scripts::kKeystrokeToProcess), keystroke_to_process);
  as.add(std::string(scripts::kKeystrokeUsing), keystroke_rule);
  as.add(std::string(scripts::kKeystroke), keystroke_rule);
  as.add(std::string(scripts::kKeyCodeUsing), key_code_rule);
  as.add(std::string(scripts::kKeyCode), key_code_rule);
  as.add(std::string(scripts::kWaveShortcut), wave_shortcut);
  as.add(std::string(scripts::kWindowBounds), window_bounds);
  as.add(std::string(scripts::kItermListTabs),
         [](SimMac&, MacState& s, const std::vector<std::string>&) { return list_tabs(s, "iTerm2", true); });
  as.add(std::string(scripts::kTerminalListTabs),
         [](SimMac&, MacState& s, const std::vector<std::string>&) { return list_tabs(s, "Terminal", false); });
  as.add(std::string(scripts::kItermSelectTab), [](SimMac&, MacState& s, const std::vector<std::string>& h) {
    return select_tab(s, "iTerm2", h.at(0));
  });
  as.add(std::string(scripts::kTerminalSelectTab), [](SimMac&, MacState& s, const std::vector<std::string>& h) {
    return select_tab(s, "Terminal", h.at(0));
  });
  as.add(std::string(scripts::kItermMoveTab),
         [](SimMac&, MacState& s, const std::vector<std::string>& h) { return move_tab(s, "iTerm2", h); });
  as.add(std::string(scripts::kTerminalMoveTab),
         [](SimMac&, MacState& s, const std::vector<std::string>& h) { return move_tab(s, "Terminal", h); });
  as.add(std::string(scripts::kItermCreateWindow), [](SimMac&, MacState& s, const std::vector<std::string>& h) {
    if (h.at(0) != "iTerm" && h.at(0) != "iTerm2") return no_application(h.at(0));
    return create_window(s, h.at(0));
  });
  as.add(std::string(scripts::kTerminalDoScript),
         [](SimMac&, MacState& s, const std::vector<std::string>&) { return create_window(s, "Terminal"); });

  mac.swift_scripts().add(std::string(scripts::kSwiftRunningTerminalApps), swift_running_terminal_apps);
}

}  // namespace korvel::sim
