#pragma once

// The macOS input back-end: the target window and its owner, keyboard, text and mouse input, the clipboard,
// terminal tabs and window resize, terminal launch, screen lock and unlock, and display wake.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel-agent/platform-macos/system.hpp"
#include "korvel-agent/platform-macos/window_list.hpp"
#include "korvel-agent/wire/discovery.hpp"

namespace korvel::platform {

using core::KeyModifiers;

// The target window's top-left corner and size, in global screen pixels.
struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// Which tab-capable terminal owns the target.
enum class TabHost { Iterm2, Terminal, Wave, Unsupported };

// One step of the tab scripts: select tab n, or move one tab forward or backward with wrap-around.
struct TabStep {
  std::optional<std::uint32_t> select;  // the 1-based tab to select; none for the moving step
  bool forward = true;                  // the moving step's direction

  static TabStep selecting(std::uint32_t n) { return {n, true}; }
  static TabStep moving(bool forward) { return {std::nullopt, forward}; }
};

enum class TabSwitch { Switched, SingleTab };

// What `osascript` gave back.
struct ScriptOutput {
  std::string out;
  std::string err;
  bool success = false;
};

// Virtual key codes the handler posts.
inline constexpr std::uint16_t kVkReturn = 36;
inline constexpr std::uint16_t kVkCommand = 55;
inline constexpr std::uint16_t kVkV = 9;
inline constexpr std::uint16_t kVkRightBracket = 30;
inline constexpr std::uint16_t kVkLeftBracket = 33;
inline constexpr std::uint16_t kVkLeftArrow = 123;
inline constexpr std::uint16_t kVkRightArrow = 124;

inline constexpr std::uint32_t kKeysymTab = 0xFF09;
inline constexpr std::uint32_t kKeysymPageUp = 0xFF55;
inline constexpr std::uint32_t kKeysymPageDown = 0xFF56;

inline constexpr std::string_view kWaveBundleId = "dev.commandline.waveterm";

// Time limits of the programs the handler waits for.
inline constexpr Duration kTerminalLaunchTimeLimit = std::chrono::seconds(20);  // the scripts' own limit is 15 s

// Pauses of the paste and the unlock.
inline constexpr Duration kPasteSettle = std::chrono::milliseconds(50);
inline constexpr Duration kUnlockBeforeReturn = std::chrono::milliseconds(120);
inline constexpr Duration kUnlockCheckInterval = std::chrono::milliseconds(250);
inline constexpr int kUnlockCheckPauses = 18;

namespace input {

// The bundle id in what `lsappinfo info -only bundleid` prints: the text after the first "=", without blanks
// and double quotes around it; empty when there is none.
std::string parse_bundle_id_reply(std::string_view output);
// The macOS virtual key code of an X11 keysym; none for an unmapped keysym.
std::optional<std::uint16_t> key_code_for_keysym(std::uint32_t keysym);
// Whether the keysym is one of the 48 character keys (whose keysym is the character itself).
bool is_character_keysym(std::uint32_t keysym);
// Core Graphics flags of a modifier set: Shift 0x20000, Control 0x40000, Option 0x80000.
std::uint64_t event_flags(const KeyModifiers& modifiers);
// "control down", "shift down", "option down", in this order, for the modifiers set.
std::vector<std::string> applescript_modifiers(const KeyModifiers& modifiers);
// The text as the inside of an AppleScript string literal: each backslash and double quote escaped.
std::string applescript_escape(std::string_view text);

// The System Events script of one key press; none for a keysym without a mapping.
std::optional<std::string> key_press_script(std::uint32_t keysym, const KeyModifiers& modifiers);
// The System Events script that types text into the named process.
std::string type_text_script(std::string_view process_name, std::string_view text);
// Wave's tab shortcut: activate Wave, then Command and the key code through System Events.
std::string wave_shortcut_script(std::uint16_t key_code);
// System Events script that reports "x,y,width,height" of the named process's first window.
std::string window_bounds_script(std::string_view process_name);
// "x,y,width,height" as the bounds script prints it; none unless exactly four valid numbers.
std::optional<WindowBounds> parse_bounds_reply(std::string_view output);

// Tab scripts.
extern const std::string_view kItermListTabsScript;
extern const std::string_view kTerminalListTabsScript;
std::string iterm2_tab_script(const TabStep& step);
std::string terminal_tab_script(const TabStep& step);
std::string system_events_tab_shortcut_script(std::uint16_t key_code, bool with_shift);
// What a failed program printed on stderr, for an error message; a time-out says so.
std::string stderr_text(const ProcessOutput& out);
// One tab per line: index, tab, title, tab, "true" or "false". Bad lines are skipped.
std::vector<core::TabInfo> parse_tab_lines(std::string_view output);

// Runs `osascript -e script` and waits; a program that cannot start gives no success and the system error.
ScriptOutput run_osascript_with_output(ProcessRunner& runner, std::string_view script);
// Runs `osascript -e script` with inherited streams; whether it ended with success.
bool run_osascript(ProcessRunner& runner, std::string_view script, Duration time_limit = kTerminalLaunchTimeLimit);

// Terminal launch.
extern const std::string_view kRunningTerminalAppsScript;
extern const std::string_view kItermCreateWindowScript;
extern const std::string_view kIterm2CreateWindowScript;
extern const std::string_view kTerminalDoScript;
// The fixed terminals tried last, which are also the choices offered to the client.
extern const std::vector<std::string> kFixedTerminals;
// The terminal application of a window owner, by its bundle id or else its name.
std::optional<std::string> terminal_app_from_mac_identity(std::string_view owner, std::string_view bundle_id);
void push_unique(std::vector<std::string>& list, std::string name);
// The terminal applications that have windows on screen, in window order.
std::vector<std::string> scan_running_terminal_apps(ProcessRunner& runner);

// Screen lock: the lid state from `ioreg`.
enum class LidState { Closed, Open, Unknown };
LidState parse_lid_state(std::string_view ioreg_output);

}  // namespace input

// The terminal launcher's memory: the preferred terminal and the last terminal opened.
struct TerminalMemory {
  virtual ~TerminalMemory() = default;
  virtual std::optional<std::string> preferred_terminal() = 0;
  virtual std::optional<std::string> last_terminal() = 0;
  virtual void record_last_terminal(std::string_view name) = 0;
};
// The settings file's preferred terminal and "last-terminal" in the default configuration folder.
TerminalMemory& settings_terminal_memory();

class MacInputHandler {
 public:
  // Measures the main display once; a display reporting 0 in either direction counts as 1920 x 1080.
  explicit MacInputHandler(MacSystem sys, ProbeBackoff& backoff = probe_backoff(),
                           TerminalMemory& terminals = settings_terminal_memory());
  // Stops a held `caffeinate`.
  ~MacInputHandler();
  MacInputHandler(const MacInputHandler&) = delete;
  MacInputHandler& operator=(const MacInputHandler&) = delete;

  // ---- Target window ----
  void set_target_window(std::uint64_t window_id);
  void ensure_window_focused();
  std::optional<WindowBounds> get_window_bounds_by_id();
  std::string target_window_title();

  std::uint64_t target_window_id() const { return target_window_id_.load(); }
  std::optional<std::int32_t> target_pid() const;
  std::string target_app_name() const;
  std::string bundle_id() const;
  std::uint32_t screen_width() const { return screen_width_; }
  std::uint32_t screen_height() const { return screen_height_; }

  // ---- Keyboard and text ----
  core::Expected<void> key_press_inner(std::uint32_t keysym, const KeyModifiers& modifiers, bool focus);
  core::Expected<void> type_text(const std::string& text);
  void release_all_modifiers();

  // ---- Mouse ----
  core::Expected<void> tap(float x, float y);
  core::Expected<void> right_click(float x, float y);
  core::Expected<void> drag_start(float x, float y);
  core::Expected<void> drag_move(float x, float y);
  // Releases the button at the last point of the drag (the pointer's place when no drag point is known).
  core::Expected<void> drag_end();
  core::Expected<void> scroll(float dx, float dy, float x, float y);
  std::pair<std::int32_t, std::int32_t> normalized_to_abs_pixels(float x, float y);
  core::Expected<void> cliclick(const std::vector<std::string>& commands);

  // ---- Clipboard, tabs, resize ----
  core::Expected<void> resize_window(std::uint64_t window_id, std::int32_t dw, std::int32_t dh);
  core::Expected<std::string> get_clipboard();
  core::Expected<void> set_clipboard_and_paste(const std::string& text);
  TabHost tab_host() const;
  core::Expected<std::vector<core::TabInfo>> list_tabs();
  core::Expected<void> select_tab(std::uint32_t tab_index);
  core::Expected<void> cycle_tab(core::TabCycleDirection direction);
  core::Expected<TabSwitch> iterm2_select(const TabStep& step);
  core::Expected<TabSwitch> terminal_select(const TabStep& step);
  core::Expected<void> system_events_tab_shortcut(std::uint16_t forward_code, std::uint16_t backward_code,
                                                  bool with_shift, bool forward);

  // ---- Terminal launch ----
  core::Expected<void> open_terminal();
  // The candidates in the order they are tried.
  std::vector<std::string> terminal_candidates();

  // ---- Lock, unlock, display wake ----
  core::Expected<bool> detect_lock_state();
  core::Expected<void> unlock(const std::optional<std::string>& password);
  void hold_display_wake();
  void release_display_wake();
  void ensure_caffeinate_running(std::string_view reason);
  bool wake_display_if_needed();
  std::uint32_t display_wake_holders();

 private:
  struct Target {
    std::optional<std::int32_t> pid;
    std::string app_name;
    std::string bundle_id;
  };
  struct DisplayWakeState {
    std::unique_ptr<ChildProcess> child;  // the held `caffeinate -d -u`
    std::uint32_t holders = 0;
  };

  Target target() const;
  std::string lookup_bundle_id(std::int32_t pid);
  std::optional<WindowListEntry> target_entry();
  std::optional<WindowBounds> bounds_from_system_events(const std::string& app_name);
  core::Expected<void> key_press_applescript(std::uint32_t keysym, const KeyModifiers& modifiers);
  core::Expected<void> mouse(std::string_view what, std::string_view verb, float x, float y);
  core::Expected<TabSwitch> run_tab_script(std::string_view app, const std::string& script);
  void post_keys_to(std::optional<std::int32_t> pid, std::initializer_list<KeyEvent> events);
  bool launch(const std::string& candidate);
  bool on_screen_after_failure(const std::string& candidate);
  input::LidState read_lid_state();
  static void stop_child(std::unique_ptr<ChildProcess>& child);

  MacSystem sys_;
  ProbeBackoff& backoff_;
  TerminalMemory& terminals_;

  std::atomic<std::uint64_t> target_window_id_{0};
  mutable std::mutex target_mutex_;  // guards target_; held only to copy or replace it
  Target target_;

  std::mutex display_wake_mutex_;  // guards display_wake_
  DisplayWakeState display_wake_;

  std::uint32_t screen_width_ = 0;
  std::uint32_t screen_height_ = 0;

  // The last point of the drag in progress, in screen pixels.
  std::optional<std::pair<std::int32_t, std::int32_t>> drag_point_;
};

}  // namespace korvel::platform
