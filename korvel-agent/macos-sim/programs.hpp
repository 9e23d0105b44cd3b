#pragma once

// The programs of the simulated Mac: swift, osascript, ps, lsappinfo and open, answering the command lines
// and scripts the platform code sends. Each script is known by its exact text; anything else fails the way
// the interpreter would.

#include <string>
#include <string_view>

#include "korvel-agent/macos-sim/sim_mac.hpp"

namespace korvel::sim {

// Registers the emulated programs and their scripts on the Mac.
void install_programs(SimMac& mac);

// The answers the interpreters give to what they do not understand, and to a refused Apple event.
ProgramReply unknown_applescript();
ProgramReply not_authorized(std::string_view application);
ProgramReply no_assistive_access();

// Scripts as the simulated Mac knows them.
namespace scripts {
extern const std::string_view kSwiftWindowList;
extern const std::string_view kItermSessions;
extern const std::string_view kTerminalSessions;
extern const std::string_view kAutomationCheck;
// With "{}" for the window number.
extern const std::string_view kRestoreWindow;
}  // namespace scripts

}  // namespace korvel::sim
