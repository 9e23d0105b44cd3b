#include "korvel-agent/macos-sim/programs.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvel-agent/macos-sim/sim_system.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::sim {

namespace scripts {

const std::string_view kSwiftWindowList = R"swift(import CoreGraphics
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

const std::string_view kItermSessions = R"(set out to ""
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

const std::string_view kTerminalSessions = R"(set out to ""
tell application "Terminal"
	repeat with w in windows
		repeat with t in tabs of w
			set out to out & (name of w) & (character id 9) & (tty of t) & linefeed
		end repeat
	end repeat
end tell
return out)";

const std::string_view kAutomationCheck = "tell application \"System Events\" to return name of first process";

const std::string_view kRestoreWindow = R"(tell application "System Events"
	set matched to false
	repeat with p in (every process whose background only is false)
		try
			repeat with w in (every window of p)
				try
					if (value of attribute "AXWindowNumber" of w) is {} then
						try
							set value of attribute "AXMinimized" of w to false
						end try
						try
							perform action "AXRaise" of w
						end try
						set matched to true
						exit repeat
					end if
				end try
			end repeat
		end try
		if matched then exit repeat
	end repeat
end tell)";

}  // namespace scripts

ProgramReply unknown_applescript() {
  return ProgramReply::fail(1, "0:0: execution error: The simulated Mac does not understand this script. (-2741)\n");
}

ProgramReply not_authorized(std::string_view application) {
  return ProgramReply::fail(1, fmt::format("execution error: Not authorized to send Apple events to {}. (-1743)\n",
                                           application));
}

ProgramReply no_assistive_access() {
  return ProgramReply::fail(
      1, "execution error: System Events got an error: osascript is not allowed assistive access. (-1719)\n");
}

ProgramReply applescript_result(std::string_view text) { return ProgramReply::ok(std::string(text) + "\n"); }

namespace {

// A Swift "as? Int" of a bounds number: whole numbers only.
long long whole(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v) || std::floor(*v) != *v) return 0;
  if (*v < static_cast<double>(std::numeric_limits<long long>::min()) ||
      *v >= static_cast<double>(std::numeric_limits<long long>::max())) {
    return 0;
  }
  return static_cast<long long>(*v);
}

std::string tty_path(const std::string& tty) { return tty.empty() ? std::string() : "/dev/" + tty; }

ProgramReply swift_window_list(SimMac&, MacState& s, const std::vector<std::string>&) {
  std::string out;
  for (const auto& e : window_list_entries(s, platform::WindowListOption::All)) {
    const long long pid = e.owner_pid.value_or(0);
    std::string bundle;
    if (pid > 0) {
      if (const SimApp* app = s.app_by_pid(static_cast<std::int32_t>(pid))) bundle = app->bundle_id;
    }
    const platform::WindowBoundsDict bounds = e.bounds.value_or(platform::WindowBoundsDict{});
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", e.number.value_or(0), pid, e.owner_name.value_or(""), bundle,
                       e.name.value_or(""), whole(bounds.width), whole(bounds.height), e.layer.value_or(0));
  }
  return ProgramReply::ok(std::move(out));
}

ProgramReply swift(SimMac& mac, MacState& s, const ProgramCall& call) {
  if (call.args.size() != 2 || call.args[0] != "-e") {
    return ProgramReply::fail(1, "error: the simulated swift only runs scripts given with -e\n");
  }
  auto found = mac.swift_scripts().find(call.args[1]);
  if (!found) return ProgramReply::fail(1, "<stdin>:1:1: error: the simulated Mac does not know this script\n");
  return found->first(mac, s, found->second);
}

ProgramReply osascript(SimMac& mac, MacState& s, const ProgramCall& call) {
  // Each -e adds one line to the script.
  if (call.args.empty() || call.args.size() % 2 != 0) {
    return ProgramReply::fail(1, "usage: osascript [-e statement]...\n");
  }
  std::string script;
  for (std::size_t i = 0; i < call.args.size(); i += 2) {
    if (call.args[i] != "-e") return ProgramReply::fail(1, "usage: osascript [-e statement]...\n");
    if (i) script += '\n';
    script += call.args[i + 1];
  }
  auto found = mac.applescripts().find(script);
  if (!found) return unknown_applescript();
  return found->first(mac, s, found->second);
}

ProgramReply iterm_sessions(SimMac&, MacState& s, const std::vector<std::string>&) {
  if (!s.permissions.automation) return not_authorized("iTerm2");
  std::string out;
  if (const SimApp* app = s.app_by_name("iTerm2")) {
    for (const auto& w : s.windows) {
      if (w.pid != app->pid) continue;
      for (const auto& tab : w.tabs) {
        if (!tab.tty.empty()) out += tab.session_name + "\t" + tty_path(tab.tty) + "\n";
      }
    }
  }
  return applescript_result(out);
}

ProgramReply terminal_sessions(SimMac&, MacState& s, const std::vector<std::string>&) {
  if (!s.permissions.automation) return not_authorized("Terminal");
  std::string out;
  if (const SimApp* app = s.app_by_name("Terminal")) {
    for (const auto& w : s.windows) {
      if (w.pid != app->pid) continue;
      for (const auto& tab : w.tabs) {
        if (!tab.tty.empty()) out += w.name() + "\t" + tty_path(tab.tty) + "\n";
      }
    }
  }
  return applescript_result(out);
}

ProgramReply automation_check(SimMac&, MacState& s, const std::vector<std::string>&) {
  if (!s.permissions.automation) return not_authorized("System Events");
  return applescript_result("loginwindow");
}

ProgramReply restore_window(SimMac&, MacState& s, const std::vector<std::string>& holes) {
  if (!s.permissions.automation) return not_authorized("System Events");
  if (!s.permissions.accessibility) return no_assistive_access();
  const auto id = platform::parse_u64(holes.at(0));
  if (!id) return unknown_applescript();
  SimWindow* w = s.window(*id);
  if (w && w->layer == 0) {
    const SimApp* app = s.app_by_pid(w->pid);
    if (app && !app->background_only) {
      w->minimized = false;
      s.bring_to_front(*id);
    }
  }
  return ProgramReply::ok();
}

ProgramReply ps(SimMac&, MacState& s, const ProgramCall& call) {
  if (call.args != std::vector<std::string>{"-axo", "pid=,ppid=,tty=,command="}) {
    return ProgramReply::fail(1, "ps: the simulated ps knows only -axo pid=,ppid=,tty=,command=\n");
  }
  std::string out;
  for (const auto& p : s.process_list()) {
    out += fmt::format("{:>5} {:>5} {:<8} {}\n", p.pid, p.ppid, p.tty.empty() ? "??" : p.tty, p.command);
  }
  return ProgramReply::ok(std::move(out));
}

ProgramReply lsappinfo(SimMac&, MacState& s, const ProgramCall& call) {
  if (call.args.size() != 4 || call.args[0] != "info" || call.args[1] != "-only" || call.args[2] != "bundleid") {
    return ProgramReply::fail(1, "lsappinfo: unsupported arguments\n");
  }
  const auto pid = platform::parse_i32(call.args[3]);
  if (!pid) return ProgramReply::fail(1, "lsappinfo: bad application specifier\n");
  const SimApp* app = s.app_by_pid(*pid);
  if (!app) return ProgramReply::ok();
  if (app->bundle_id.empty()) return ProgramReply::ok("\"CFBundleIdentifier\"=[ NULL ]\n");
  return ProgramReply::ok(fmt::format("\"CFBundleIdentifier\"=\"{}\"\n", app->bundle_id));
}

ProgramReply open(SimMac&, MacState& s, const ProgramCall& call) {
  if (call.args.size() == 2 && call.args[0] == "-a") {
    SimApp* app = s.app_by_name(call.args[1]);
    if (!app) return ProgramReply::fail(1, fmt::format("Unable to find application named '{}'\n", call.args[1]));
    // An application without a window opens one; one with windows comes to the front.
    if (SimWindow* w = s.front_window_of(app->pid)) {
      s.bring_to_front(w->id);
    } else {
      s.open_terminal_window(app->pid);
    }
    s.frontmost_pid = app->pid;
    return ProgramReply::ok();
  }
  if (call.args.size() == 1 && call.args[0].find(':') != std::string::npos) {
    s.opened_urls.push_back(call.args[0]);
    return ProgramReply::ok();
  }
  return ProgramReply::fail(1, "Usage: open [-a <application>] [url]\n");
}

}  // namespace

void install_programs(SimMac& mac) {
  mac.add_program("swift", swift);
  mac.add_program("osascript", osascript);
  mac.add_program("ps", ps);
  mac.add_program("lsappinfo", lsappinfo);
  mac.add_program("open", open);

  mac.swift_scripts().add(std::string(scripts::kSwiftWindowList), swift_window_list);

  auto& as = mac.applescripts();
  as.add(std::string(scripts::kItermSessions), iterm_sessions);
  as.add(std::string(scripts::kTerminalSessions), terminal_sessions);
  as.add(std::string(scripts::kAutomationCheck), automation_check);
  as.add(std::string(scripts::kRestoreWindow), restore_window);

  install_input_programs(mac);
}

}  // namespace korvel::sim
