#pragma once

// The permissions window: the state of the Screen Recording, Accessibility and Automation permissions with
// buttons to request each or open its System Settings pane, and the preferred terminal for new terminals.
// A model of the window's controls; nothing is drawn.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/app/app_host.hpp"
#include "korvel-agent/platform-macos/permissions.hpp"
#include "korvel-agent/platform-macos/system.hpp"

namespace korvel::app {

inline constexpr char kPermissionsWindowTitle[] = "Tarvo-Agent \xE2\x80\x94 Permissions";

// Origin at the bottom left of the content area, in points.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct TextColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const TextColor&, const TextColor&) = default;
};

enum class ControlKind { Label, BoldLabel, Button, PopUp };

struct Control {
  ControlKind kind = ControlKind::Label;
  std::string text;  // a label's text or a button's title
  Frame frame;
  std::string action;  // buttons and the pop-up
  std::vector<std::string> items;  // the pop-up's rows
  int selected = -1;               // the pop-up's selection
  std::optional<TextColor> text_color;
};

// The permission status labels: text and colour of 0 granted, 1 not granted, 2 undetermined.
std::string_view status_text(platform::PermissionStatus status);
TextColor status_color(platform::PermissionStatus status);

// The stored preferred terminal key of "config.toml" in the configuration folder, "" when there is none (the
// file is not created).
std::string read_preferred_terminal_key();

struct SettingsServices {
  AppHost* host = nullptr;
  // The system layer the permission checks, requests and panes go through.
  std::function<platform::MacSystem()> mac;
};

class PermissionsWindow;

class SettingsController {
 public:
  explicit SettingsController(SettingsServices services) : services_(std::move(services)) {}

  // Runs the action `selector` of `sender`, a control of `window`.
  void perform(std::string_view selector, PermissionsWindow& window, Control& sender);

  void grant_screen_recording();
  void grant_accessibility();
  void grant_automation();
  void open_sr_settings();
  void open_ax_settings();
  void terminal_type_changed(Control& popup);
  void refresh_permissions(PermissionsWindow& window);
  void window_will_close();

  // The status labels' control indices.
  std::optional<std::size_t> sr_label, ax_label, auto_label;

 private:
  SettingsServices services_;
};

// Sets a status label's text and colour.
void update_status_label(PermissionsWindow& window, const std::optional<std::size_t>& label,
                         platform::PermissionStatus status);

class PermissionsWindow final : public HostWindow, public std::enable_shared_from_this<PermissionsWindow> {
 public:
  std::string title() const override { return title_; }
  void close() override;

  double content_width = 520;
  double content_height = 470;
  bool closable = true;
  bool resizable = false;
  bool miniaturizable = false;
  bool centered = false;
  bool is_key = false;
  bool open = true;
  std::vector<Control> controls;
  std::shared_ptr<SettingsController> controller;
  AppHost* host = nullptr;

  // The control with this text whose frame starts at `y` (any y when none is given); null when there is none.
  Control* find(std::string_view text, std::optional<double> y = std::nullopt);
  // A click on a button: its action goes to the controller.
  bool click(Control& button);
  // The user picks row `index` of the pop-up.
  bool choose(Control& popup, int index);

 private:
  friend std::shared_ptr<PermissionsWindow> show_settings_window(const SettingsServices&);
  std::string title_ = kPermissionsWindowTitle;
};

// Opens a new permissions window and brings the application to the front. Main thread.
std::shared_ptr<PermissionsWindow> show_settings_window(const SettingsServices& services);

}  // namespace korvel::app
