#include "korvel-agent/app/settings_window.hpp"

#include "korvel-agent/app/tray.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/settings/config.hpp"

namespace korvel::app {

namespace {

auto settings_window_log() { return core::logger("korvel_agent::settings_window"); }

Control make_label(Frame frame, std::string text, bool bold) {
  Control c;
  c.kind = bold ? ControlKind::BoldLabel : ControlKind::Label;
  c.text = std::move(text);
  c.frame = frame;
  return c;
}

Control make_button(Frame frame, std::string title, std::string action) {
  Control c;
  c.kind = ControlKind::Button;
  c.text = std::move(title);
  c.frame = frame;
  c.action = std::move(action);
  return c;
}

}  // namespace

std::string_view status_text(platform::PermissionStatus status) {
  switch (status) {
    case platform::PermissionStatus::Granted: return "Granted";
    case platform::PermissionStatus::Missing: return "Not Granted";
    case platform::PermissionStatus::Unknown: return "Unknown";
  }
  return "Unknown";
}

TextColor status_color(platform::PermissionStatus status) {
  switch (status) {
    case platform::PermissionStatus::Granted: return {0.2, 0.8, 0.2, 1};
    case platform::PermissionStatus::Missing: return {0.9, 0.2, 0.2, 1};
    case platform::PermissionStatus::Unknown: return {0.9, 0.7, 0.1, 1};
  }
  return {0.9, 0.7, 0.1, 1};
}

std::string read_preferred_terminal_key() {
  const auto folder = core::config::config_dir();
  if (!folder) return "";
  // Read only: showing the preference never makes a settings file.
  auto read = core::config::read_config_file(*folder / core::kConfigFileName);
  if (!read || !*read) return "";
  return (*read)->effective_preferred_terminal().value_or("");
}

void update_status_label(PermissionsWindow& window, const std::optional<std::size_t>& label,
                         platform::PermissionStatus status) {
  if (!label || *label >= window.controls.size()) return;
  Control& c = window.controls[*label];
  c.text = std::string(status_text(status));
  c.text_color = status_color(status);
}

void SettingsController::perform(std::string_view selector, PermissionsWindow& window, Control& sender) {
  if (selector == "grantScreenRecording:") return grant_screen_recording();
  if (selector == "grantAccessibility:") return grant_accessibility();
  if (selector == "grantAutomation:" || selector == "openAutomationSettings:") return grant_automation();
  if (selector == "openScreenRecordingSettings:") return open_sr_settings();
  if (selector == "openAccessibilitySettings:") return open_ax_settings();
  if (selector == "terminalTypeChanged:") return terminal_type_changed(sender);
  if (selector == "refreshPermissions:") return refresh_permissions(window);
  if (selector == "windowWillClose:") return window_will_close();
}

void SettingsController::grant_screen_recording() {
  auto sys = services_.mac();
  (void)platform::permissions::request_screen_recording(sys.window_server);
  platform::permissions::open_settings_pane(sys.processes, "screen_recording");
}

void SettingsController::grant_accessibility() {
  auto sys = services_.mac();
  (void)platform::permissions::request_accessibility_with_prompt(sys.accessibility);
}

void SettingsController::grant_automation() {
  auto sys = services_.mac();
  platform::permissions::open_settings_pane(sys.processes, "automation");
}

void SettingsController::open_sr_settings() {
  auto sys = services_.mac();
  platform::permissions::open_settings_pane(sys.processes, "screen_recording");
}

void SettingsController::open_ax_settings() {
  auto sys = services_.mac();
  platform::permissions::open_settings_pane(sys.processes, "accessibility");
}

void SettingsController::terminal_type_changed(Control& popup) {
  int index = popup.selected;
  if (index >= static_cast<int>(TERMINAL_TYPES.size())) return;
  if (index < 0) index = 0;
  const std::string_view key = TERMINAL_TYPES[static_cast<std::size_t>(index)].key;
  const auto folder = core::config::config_dir();
  auto stored = folder ? update_string_in_config(*folder, "preferred_terminal", key)
                       : core::Expected<void>(core::unexpected(folder.error()));
  if (stored) {
    settings_window_log()->info("preferred_terminal set to {}", key.empty() ? std::string_view("auto") : key);
  } else {
    settings_window_log()->warn("failed to persist preferred_terminal: {}", stored.error());
  }
}

void SettingsController::refresh_permissions(PermissionsWindow& window) {
  const auto checks = platform::permissions::check_all(services_.mac());
  update_status_label(window, sr_label, checks.screen_recording);
  update_status_label(window, ax_label, checks.accessibility);
  update_status_label(window, auto_label, checks.automation);
}

void SettingsController::window_will_close() {
  if (services_.host) services_.host->set_activation_policy(ActivationPolicy::Accessory);
}

void PermissionsWindow::close() {
  if (!open) return;
  open = false;
  is_key = false;
  if (controller) controller->window_will_close();
  if (host) host->remove_window(this);
}

Control* PermissionsWindow::find(std::string_view text, std::optional<double> y) {
  for (auto& c : controls) {
    if (c.text == text && (!y || c.frame.y == *y)) return &c;
  }
  return nullptr;
}

bool PermissionsWindow::click(Control& button) {
  if (!open || button.kind != ControlKind::Button || button.action.empty() || !controller) return false;
  controller->perform(button.action, *this, button);
  return true;
}

bool PermissionsWindow::choose(Control& popup, int index) {
  if (!open || popup.kind != ControlKind::PopUp || !controller) return false;
  popup.selected = index;
  controller->perform(popup.action, *this, popup);
  return true;
}

std::shared_ptr<PermissionsWindow> show_settings_window(const SettingsServices& services) {
  auto controller = std::make_shared<SettingsController>(services);
  if (services.host) services.host->set_activation_policy(ActivationPolicy::Regular);

  auto window = std::make_shared<PermissionsWindow>();
  window->host = services.host;
  window->controller = controller;
  window->centered = true;

  const auto checks = platform::permissions::check_all(services.mac());

  auto& c = window->controls;
  c.push_back(make_label({20, 410, 460, 20}, "Agent Permissions", true));
  const auto row = [&](const char* name, double y, const char* grant, const char* settings,
                       std::optional<std::size_t>& label) {
    c.push_back(make_label({20, y, 160, 24}, name, false));
    label = c.size();
    c.push_back(make_label({190, y, 120, 24}, "", false));
    c.push_back(make_button({320, y - 3, 80, 28}, "Grant", grant));
    c.push_back(make_button({410, y - 3, 80, 28}, "Settings", settings));
  };
  row("Screen Recording", 374, "grantScreenRecording:", "openScreenRecordingSettings:", controller->sr_label);
  row("Accessibility", 338, "grantAccessibility:", "openAccessibilitySettings:", controller->ax_label);
  row("Automation", 302, "grantAutomation:", "openAutomationSettings:", controller->auto_label);
  c.push_back(make_label({20, 256, 460, 20}, "Terminal App Permissions", true));
  c.push_back(make_label({20, 234, 460, 18}, "Terminal apps (iTerm2, Terminal, etc.) also need these permissions.", false));
  c.push_back(make_button({20, 200, 220, 28}, "Screen Recording Settings", "openScreenRecordingSettings:"));
  c.push_back(make_button({260, 200, 220, 28}, "Accessibility Settings", "openAccessibilitySettings:"));
  c.push_back(make_button({20, 164, 220, 28}, "Automation Settings", "openAutomationSettings:"));
  c.push_back(make_label({20, 114, 460, 20}, "Advanced", true));
  c.push_back(make_label({20, 76, 150, 24}, "New Terminal Type", false));
  Control popup;
  popup.kind = ControlKind::PopUp;
  popup.frame = {180, 73, 150, 30};
  for (const auto& t : TERMINAL_TYPES) popup.items.emplace_back(t.label);
  const std::string stored = read_preferred_terminal_key();
  popup.selected = 0;
  for (std::size_t i = 1; i < TERMINAL_TYPES.size(); ++i) {
    if (TERMINAL_TYPES[i].key == stored) popup.selected = static_cast<int>(i);
  }
  popup.action = "terminalTypeChanged:";
  c.push_back(std::move(popup));
  c.push_back(make_button({340, 20, 140, 32}, "Refresh Status", "refreshPermissions:"));

  update_status_label(*window, controller->sr_label, checks.screen_recording);
  update_status_label(*window, controller->ax_label, checks.accessibility);
  update_status_label(*window, controller->auto_label, checks.automation);

  window->is_key = true;
  if (services.host) {
    services.host->add_window(window);
    services.host->activate_ignoring_other_apps();
  }
  return window;
}

}  // namespace korvel::app
