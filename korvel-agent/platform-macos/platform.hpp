#pragma once

// The macOS platform of the process: thin adapters over the window listing, the capture and the input
// handler, assembled by `create_platform`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/platform-macos/system.hpp"
#include "korvel-agent/wire/discovery.hpp"

namespace korvel::core {
struct Config;
}

namespace korvel::platform {

inline constexpr std::string_view kScreenLockedReason = "screen locked";

// The three fixed lines `diagnostic_messages` starts with.
extern const std::vector<std::string> kDiagnosticBaseLines;

// Whether a title names a Grok window, whose scroll-back pages without Shift: "grok build", "grok-build",
// "grok cli", "grok-cli", "grokbuild", or "grok" as a whole word (words are runs of ASCII letters, digits, "_").
bool is_grok_title(std::string_view title);

// `InputInjector` of the platform: forwards to the input handler, with a few rules of its own.
class MacInput : public core::InputInjector {
 public:
  explicit MacInput(MacSystem sys, TerminalMemory& terminals = settings_terminal_memory(),
                    ProbeBackoff& backoff = probe_backoff())
      : sys_(sys), handler_(sys, backoff, terminals) {}

  MacInputHandler& handler() { return handler_; }

  core::Expected<void> tap(float x, float y) override { return handler_.tap(x, y); }
  core::Expected<void> right_click(float x, float y) override { return handler_.right_click(x, y); }
  core::Expected<void> drag_start(float x, float y) override { return handler_.drag_start(x, y); }
  core::Expected<void> drag_move(float x, float y) override { return handler_.drag_move(x, y); }
  core::Expected<void> drag_end() override { return handler_.drag_end(); }
  core::Expected<void> scroll(float dx, float dy, float x, float y) override { return handler_.scroll(dx, dy, x, y); }
  core::Expected<void> scroll_page(bool direction_up, float amount_ratio, float x, float y) override;
  core::Expected<void> key_press(std::uint32_t keysym, core::KeyModifiers modifiers) override {
    return handler_.key_press_inner(keysym, modifiers, true);
  }
  void release_all_modifiers() override { handler_.release_all_modifiers(); }
  core::Expected<void> type_text(const std::string& text) override { return handler_.type_text(text); }
  core::Expected<std::string> get_clipboard() override { return handler_.get_clipboard(); }
  core::Expected<void> set_clipboard_and_paste(const std::string& text) override {
    return handler_.set_clipboard_and_paste(text);
  }
  core::Expected<void> open_terminal(const std::optional<std::string>&) override { return handler_.open_terminal(); }
  std::vector<std::string> terminal_choices() override { return input::kFixedTerminals; }
  core::Expected<std::optional<std::string>> lock_state() override;
  core::Expected<void> unlock(const std::optional<std::string>& password) override { return handler_.unlock(password); }
  bool supports_scroll_page() override { return true; }
  bool supports_clipboard_copy() override { return true; }
  bool supports_clipboard_paste() override { return true; }
  bool supports_clipboard() override { return true; }
  bool supports_lock_unlock() override { return true; }
  bool supports_terminal_activity() override { return true; }
  std::vector<core::PermissionStatusEntry> permission_entries() override;
  std::vector<std::string> diagnostic_messages() override;
  void set_target_window(std::uint64_t window_id) override { handler_.set_target_window(window_id); }
  void wake_display() override { handler_.ensure_caffeinate_running("wake"); }
  void hold_display_wake() override { handler_.hold_display_wake(); }
  void release_display_wake() override { handler_.release_display_wake(); }
  core::Expected<void> resize_window(std::uint64_t window_id, std::int32_t dw, std::int32_t dh) override {
    return handler_.resize_window(window_id, dw, dh);
  }
  core::Expected<void> cycle_tab(std::uint64_t, core::TabCycleDirection direction) override {
    return handler_.cycle_tab(direction);
  }
  core::Expected<std::vector<core::TabInfo>> list_tabs(std::uint64_t) override { return handler_.list_tabs(); }
  core::Expected<void> select_tab(std::uint64_t, std::uint32_t tab_index) override {
    return handler_.select_tab(tab_index);
  }
  bool supports_tab_cycle() override { return true; }
  bool supports_tab_list() override { return true; }

 private:
  MacSystem sys_;
  MacInputHandler handler_;
};

// The platform over the given system layer. No setting of `config` changes its behaviour. `keep_alive`
// (the system layer's owner, when it has one) lives as long as the longest-lived of the three objects.
core::Platform create_platform(const core::Config& config, MacSystem sys, std::shared_ptr<void> keep_alive = {});

}  // namespace korvel::platform
