#pragma once

// The session server's view of the machine: window listing, window capture and input injection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"

namespace korvel::core {

// One listed window. The field order is also its order on the wire.
struct WindowInfo {
  std::uint64_t id = 0;
  std::string title;
  std::string app_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_terminal = false;
  bool has_claude = false;
  bool has_codex = false;
  bool has_grok = false;
  bool has_agy = false;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// One captured window image: RGB, 3 bytes a pixel, rows top to bottom. `pixels` holds exactly
// width * height * 3 bytes; the buffer is not zero-filled on allocation and moves without copying.
struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Buffer pixels;

  static std::size_t byte_size(std::uint32_t width, std::uint32_t height) { return std::size_t{width} * height * 3; }
  // A frame of the given size whose pixels are left for the caller to fill.
  static CapturedFrame allocate(std::uint32_t width, std::uint32_t height) {
    return {width, height, Buffer::uninitialized(byte_size(width, height))};
  }
  bool well_formed() const { return pixels.size() == byte_size(width, height); }

  friend bool operator==(const CapturedFrame&, const CapturedFrame&) = default;
};

enum class PermissionGrant : std::uint8_t { Granted, NotGranted, Unknown };

// One operating-system permission as the platform sees it.
struct PermissionStatusEntry {
  std::string key;  // "screen_recording", "accessibility" or "automation"
  std::optional<std::string> details;
  bool required = false;
  PermissionGrant granted = PermissionGrant::Unknown;

  friend bool operator==(const PermissionStatusEntry&, const PermissionStatusEntry&) = default;
};

// One tab of a terminal window, as the tab lister reports it and the client receives it.
struct TabInfo {
  std::uint32_t index = 0;
  std::string title;
  bool is_active = false;

  friend bool operator==(const TabInfo&, const TabInfo&) = default;
};

enum class TabCycleDirection : std::uint8_t { Next = 0, Prev = 1 };

struct KeyModifiers {
  bool shift = false;
  bool control = false;
  bool option = false;

  friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

class WindowDiscovery {
 public:
  virtual ~WindowDiscovery() = default;
  virtual Expected<std::vector<WindowInfo>> list_windows() = 0;
};

class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  virtual Expected<CapturedFrame> capture_window(std::uint64_t window_id) = 0;
};

// Keyboard, mouse, text, clipboard, tabs, terminals, screen lock, display wake and permissions.
// Points are normalised window coordinates (0..1 across the window) as the client sends them.
// Every operation blocks; callers hold the server's platform lock for the duration of a call.
class InputInjector {
 public:
  virtual ~InputInjector() = default;

  virtual Expected<void> tap(float x, float y) = 0;
  virtual Expected<void> right_click(float x, float y) = 0;
  virtual Expected<void> drag_start(float x, float y) = 0;
  virtual Expected<void> drag_move(float x, float y) = 0;
  virtual Expected<void> drag_end() = 0;
  virtual Expected<void> scroll(float dx, float dy, float x, float y) = 0;
  virtual Expected<void> scroll_page(bool direction_up, float amount_ratio, float x, float y) = 0;
  // `keysym` is an X11 keysym.
  virtual Expected<void> key_press(std::uint32_t keysym, KeyModifiers modifiers) = 0;
  virtual void release_all_modifiers() = 0;
  virtual Expected<void> type_text(const std::string& text) = 0;
  virtual Expected<std::string> get_clipboard() = 0;
  virtual Expected<void> set_clipboard_and_paste(const std::string& text) = 0;
  virtual Expected<void> open_terminal(const std::optional<std::string>& app) = 0;
  virtual std::vector<std::string> terminal_choices() = 0;
  // The reason when the screen is locked, nothing when it is not.
  virtual Expected<std::optional<std::string>> lock_state() = 0;
  virtual Expected<void> unlock(const std::optional<std::string>& password) = 0;
  virtual bool supports_scroll_page() = 0;
  virtual bool supports_clipboard_copy() = 0;
  virtual bool supports_clipboard_paste() = 0;
  virtual bool supports_clipboard() = 0;
  virtual bool supports_lock_unlock() = 0;
  virtual bool supports_terminal_activity() = 0;
  virtual std::vector<PermissionStatusEntry> permission_entries() = 0;
  virtual std::vector<std::string> diagnostic_messages() = 0;
  virtual void set_target_window(std::uint64_t window_id) = 0;
  virtual void wake_display() = 0;
  virtual void hold_display_wake() = 0;
  virtual void release_display_wake() = 0;
  virtual Expected<void> resize_window(std::uint64_t window_id, std::int32_t dw, std::int32_t dh) = 0;
  virtual Expected<void> cycle_tab(std::uint64_t window_id, TabCycleDirection direction) = 0;
  virtual Expected<std::vector<TabInfo>> list_tabs(std::uint64_t window_id) = 0;
  // `tab_index` is 1-based.
  virtual Expected<void> select_tab(std::uint64_t window_id, std::uint32_t tab_index) = 0;
  virtual bool supports_tab_cycle() = 0;
  virtual bool supports_tab_list() = 0;
};

// The answers of the eight capability queries.
struct InputCapabilities {
  bool scroll_page = false;
  bool clipboard = false;
  bool clipboard_copy = false;
  bool clipboard_paste = false;
  bool lock_unlock = false;
  bool terminal_activity = false;
  bool tab_cycle = false;
  bool tab_list = false;

  friend bool operator==(const InputCapabilities&, const InputCapabilities&) = default;
};

// Asks the eight queries in the order the session announces them: scroll page, clipboard, clipboard copy,
// clipboard paste, lock/unlock, terminal activity, tab cycle, tab list.
inline InputCapabilities query_capabilities(InputInjector& input) {
  InputCapabilities c;
  c.scroll_page = input.supports_scroll_page();
  c.clipboard = input.supports_clipboard();
  c.clipboard_copy = input.supports_clipboard_copy();
  c.clipboard_paste = input.supports_clipboard_paste();
  c.lock_unlock = input.supports_lock_unlock();
  c.terminal_activity = input.supports_terminal_activity();
  c.tab_cycle = input.supports_tab_cycle();
  c.tab_list = input.supports_tab_list();
  return c;
}

// The platform services of the process, kept by the session server behind one async mutex.
struct Platform {
  std::unique_ptr<WindowDiscovery> discovery;
  std::unique_ptr<WindowCapture> capture;
  std::unique_ptr<InputInjector> input;
};

}  // namespace korvel::core
