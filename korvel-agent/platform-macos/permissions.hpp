#pragma once

// The three macOS privacy permissions the agent needs: Screen Recording, Accessibility and Automation of
// System Events. Checks, requests, and the System Settings panes.

#include <optional>
#include <string_view>
#include <vector>

#include "korvel-agent/platform-macos/system.hpp"
#include "korvel-agent/wire/discovery.hpp"

namespace korvel::platform {

enum class PermissionStatus { Granted, Missing, Unknown };

struct PermissionChecks {
  PermissionStatus screen_recording = PermissionStatus::Unknown;
  PermissionStatus accessibility = PermissionStatus::Unknown;
  PermissionStatus automation = PermissionStatus::Unknown;

  friend bool operator==(const PermissionChecks&, const PermissionChecks&) = default;
};

extern const std::string_view kAutomationCheckScript;
// macOS may hold the check while it asks the user; past this the answer is unknown.
inline constexpr Duration kAutomationCheckTimeLimit = std::chrono::seconds(10);

namespace permissions {

PermissionChecks check_all(MacSystem sys);
PermissionStatus check_automation(ProcessRunner& runner);
bool request_screen_recording(WindowServer& window_server);
bool request_accessibility_with_prompt(Accessibility& accessibility);
// The System Settings URL of a permission key, nothing for an unknown key.
std::optional<std::string_view> settings_pane_url(std::string_view key);
void open_settings_pane(ProcessRunner& runner, std::string_view key);

}  // namespace permissions

// The three entries, in the order screen_recording, accessibility, automation.
std::vector<core::PermissionStatusEntry> macos_permission_entries(MacSystem sys);

}  // namespace korvel::platform
