#pragma once

// Launch at login: a per-user launchd agent property list, written to turn it on and deleted to turn it off.
// Nothing is loaded into launchd; the change takes effect at the next login.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel-agent/base/result.hpp"

namespace korvel::app::autostart {

inline constexpr char kLabel[] = "com.korvel.agent";

// HOME/Library/LaunchAgents/com.korvel.agent.plist.
std::filesystem::path plist_path(const std::string& home);
// HOME + "/Library/Logs/tarvo-agent/agent.log".
std::string log_file_path(const std::string& home);
// The property list text for this executable and log file.
std::string plist_text(const std::string& executable, const std::string& log_file);

// HOME as UTF-8; none when unset or not valid UTF-8.
std::optional<std::string> home_folder();

bool is_enabled();
core::Expected<void> enable();
core::Expected<void> disable();

// The menu's toggle: disable when enabled, else enable; logs the outcome.
void toggle();

}  // namespace korvel::app::autostart
