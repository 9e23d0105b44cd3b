#pragma once

// The session server's view of the machine: window listing, window capture and input injection.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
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

// The pixel bytes of a captured picture, shared by the copies of a frame: a copy costs a reference, and bytes
// that another copy still holds are never written in place (`mutable_data` makes them this copy's own first).
class FramePixels {
 public:
  FramePixels() noexcept = default;
  // New storage, not zero-filled.
  static FramePixels uninitialized(std::size_t size) {
    FramePixels p;
    if (size) p.storage_ = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    p.size_ = size;
    return p;
  }
  static FramePixels copy_of(ByteView bytes) {
    FramePixels p = uninitialized(bytes.size());
    if (!bytes.empty()) std::memcpy(p.storage_.get(), bytes.data(), bytes.size());
    return p;
  }

  const std::uint8_t* data() const noexcept { return storage_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
  ByteView view() const noexcept { return {data(), size_}; }
  operator ByteView() const noexcept { return view(); }

  // Whether no other copy holds these bytes, so that they may be written in place.
  bool unique() const noexcept {
    if (!storage_ || storage_.use_count() != 1) return false;
    // Pairs with the release of the last other holder: its reads happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  // Writable bytes; copied first when another copy holds them.
  std::uint8_t* mutable_data() {
    if (storage_ && !unique()) *this = copy_of(view());
    return storage_.get();
  }
  std::span<std::uint8_t> mutable_span() { return {mutable_data(), size_}; }
  // Whether both hold the very same bytes (not merely equal ones).
  bool shares_storage_with(const FramePixels& other) const noexcept {
    return storage_ == other.storage_ && size_ == other.size_;
  }

  friend bool operator==(const FramePixels& a, const FramePixels& b) noexcept {
    if (a.size_ != b.size_) return false;
    return a.size_ == 0 || a.storage_ == b.storage_ || std::memcmp(a.data(), b.data(), a.size_) == 0;
  }

 private:
  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t size_ = 0;
};

// What changed in a window's picture since an earlier one, tile by tile, as the capture found it.
struct PictureChange {
  std::uint64_t from_id = 0;  // the picture compared with
  std::uint16_t tile = 0;     // tile side in pixels; partial tiles at the right and bottom edges
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> dirty;  // one flag per tile, rows top to bottom: some pixel of the tile differs
};

// One captured window image: RGB, 3 bytes a pixel, rows top to bottom. `pixels` holds exactly
// width * height * 3 bytes; copies of a frame share them.
struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FramePixels pixels;
  // Set by a capture that keeps the window's last picture, 0 otherwise: one number per distinct picture of the
  // window (a capture that finds the picture unchanged gives it the same number), and for a changed picture
  // the tiles that differ from the one before.
  std::uint64_t picture_id = 0;
  std::shared_ptr<const PictureChange> change = nullptr;

  static std::size_t byte_size(std::uint32_t width, std::uint32_t height) { return std::size_t{width} * height * 3; }
  // A frame of the given size whose pixels are left for the caller to fill.
  static CapturedFrame allocate(std::uint32_t width, std::uint32_t height) {
    return {width, height, FramePixels::uninitialized(byte_size(width, height))};
  }
  bool well_formed() const { return pixels.size() == byte_size(width, height); }

  // The same picture: size and pixel bytes (the capture's numbering aside).
  friend bool operator==(const CapturedFrame& a, const CapturedFrame& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
  }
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
