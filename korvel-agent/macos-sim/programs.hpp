#pragma once

// The programs of the simulated Mac: swift, osascript, ps, lsappinfo and open, answering the command lines
// and scripts the platform code sends. Each script is known by its exact text; anything else fails the way
// the interpreter would.

#include <optional>
#include <string>
#include <string_view>

#include "korvel-agent/macos-sim/sim_mac.hpp"

namespace korvel::sim {

// Registers the emulated programs and their scripts on the Mac.
void install_programs(SimMac& mac);
// The programs and scripts of input, clipboard, tabs, terminal launch and display wake.
void install_input_programs(SimMac& mac);

// The answers the interpreters give to what they do not understand, and to a refused Apple event.
ProgramReply unknown_applescript();
// osascript prints the script's result followed by a line feed.
ProgramReply applescript_result(std::string_view text);
ProgramReply not_authorized(std::string_view application);
ProgramReply no_assistive_access();
ProgramReply syntax_error();

// The text of an AppleScript string literal's inside (backslash escapes undone); none when the text is not
// one literal, as when an unescaped quotation mark would end it early.
std::optional<std::string> applescript_literal(std::string_view inner);

// Scripts as the simulated Mac knows them.
namespace scripts {
extern const std::string_view kSwiftWindowList;
extern const std::string_view kItermSessions;
extern const std::string_view kTerminalSessions;
extern const std::string_view kAutomationCheck;
// With "{}" for the window number.
extern const std::string_view kRestoreWindow;
// System Events key presses; "{}" for the escaped text, key code, modifiers or process name.
extern const std::string_view kKeystroke;
extern const std::string_view kKeystrokeUsing;
extern const std::string_view kKeyCode;
extern const std::string_view kKeyCodeUsing;
extern const std::string_view kKeystrokeToProcess;
extern const std::string_view kWaveShortcut;
extern const std::string_view kWindowBounds;
// Terminal tabs.
extern const std::string_view kItermListTabs;
extern const std::string_view kTerminalListTabs;
extern const std::string_view kItermSelectTab;
extern const std::string_view kTerminalSelectTab;
extern const std::string_view kItermMoveTab;
extern const std::string_view kTerminalMoveTab;
// Terminal launch ("{}" for "iTerm" or "iTerm2") and the on-screen terminal scan.
extern const std::string_view kItermCreateWindow;
extern const std::string_view kTerminalDoScript;
extern const std::string_view kSwiftRunningTerminalApps;
}  // namespace scripts

}  // namespace korvel::sim
