#include "korvel-agent/platform-macos/permissions.hpp"

#include <array>
#include <utility>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

const std::string_view kAutomationCheckScript = "tell application \"System Events\" to return name of first process";

namespace {

using namespace std::string_view_literals;

auto permissions_log() { return core::logger("platform::macos"); }

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPanes{{
    {"screen_recording"sv, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"sv},
    {"accessibility"sv, "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"sv},
    {"automation"sv, "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"sv},
}};

PermissionStatus from_bool(bool granted) { return granted ? PermissionStatus::Granted : PermissionStatus::Missing; }

core::PermissionGrant to_grant(PermissionStatus s) {
  switch (s) {
    case PermissionStatus::Granted: return core::PermissionGrant::Granted;
    case PermissionStatus::Missing: return core::PermissionGrant::NotGranted;
    case PermissionStatus::Unknown: return core::PermissionGrant::Unknown;
  }
  return core::PermissionGrant::Unknown;
}

}  // namespace

namespace permissions {

PermissionStatus check_automation(ProcessRunner& runner) {
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", std::string(kAutomationCheckScript)};
  spec.time_limit = kAutomationCheckTimeLimit;
  auto out = runner.run(spec);
  if (!out) {
    permissions_log()->warn("Failed to run osascript for Automation check: {}", out.error());
    return PermissionStatus::Unknown;
  }
  if (out->timed_out) {
    permissions_log()->warn("osascript Automation check gave no answer within {} s",
                std::chrono::duration_cast<std::chrono::seconds>(kAutomationCheckTimeLimit).count());
    return PermissionStatus::Unknown;
  }
  return out->success ? PermissionStatus::Granted : PermissionStatus::Missing;
}

PermissionChecks check_all(MacSystem sys) {
  PermissionChecks c;
  c.screen_recording = from_bool(sys.window_server.preflight_screen_capture_access());
  c.accessibility = from_bool(sys.accessibility.is_process_trusted());
  c.automation = check_automation(sys.processes);
  return c;
}

bool request_screen_recording(WindowServer& window_server) { return window_server.request_screen_capture_access(); }

bool request_accessibility_with_prompt(Accessibility& accessibility) {
  return accessibility.is_process_trusted_with_prompt();
}

std::optional<std::string_view> settings_pane_url(std::string_view key) {
  for (const auto& [k, url] : kPanes) {
    if (k == key) return url;
  }
  return std::nullopt;
}

void open_settings_pane(ProcessRunner& runner, std::string_view key) {
  const auto url = settings_pane_url(key);
  if (!url) {
    permissions_log()->warn("Unknown settings pane: {}", quoted(key));
    return;
  }
  ProcessSpec spec;
  spec.program = "open";
  spec.args = {std::string(*url)};
  spec.capture_output = false;
  if (auto child = runner.spawn(spec); !child) {
    permissions_log()->error("Failed to open System Settings pane {}: {}", quoted(key), child.error());
  }
}

}  // namespace permissions

std::vector<core::PermissionStatusEntry> macos_permission_entries(MacSystem sys) {
  const PermissionChecks c = permissions::check_all(sys);
  std::vector<core::PermissionStatusEntry> entries;
  entries.push_back({"screen_recording", "Check in macOS permissions window before remote capture", true,
                     to_grant(c.screen_recording)});
  entries.push_back({"accessibility", "Check in macOS permissions window before input injection and remote unlock",
                     true, to_grant(c.accessibility)});
  entries.push_back(
      {"automation", "Used for System Events / fallback automation paths", false, to_grant(c.automation)});
  return entries;
}

}  // namespace korvel::platform
