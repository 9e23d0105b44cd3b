#pragma once

// A scripted stand-in for the platform services: it records every call and answers with scripted windows,
// frames, tabs, clipboard text, lock state and failures. The session server calls it from several threads;
// scripting and inspection are safe from any thread at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel-agent/wire/discovery.hpp"

namespace korvel::testing {

enum class PlatformOp : std::uint8_t {
  ListWindows,
  CaptureWindow,
  Tap,
  RightClick,
  DragStart,
  DragMove,
  DragEnd,
  Scroll,
  ScrollPage,
  KeyPress,
  ReleaseAllModifiers,
  TypeText,
  GetClipboard,
  SetClipboardAndPaste,
  OpenTerminal,
  TerminalChoices,
  LockState,
  Unlock,
  SupportsScrollPage,
  SupportsClipboardCopy,
  SupportsClipboardPaste,
  SupportsClipboard,
  SupportsLockUnlock,
  SupportsTerminalActivity,
  PermissionEntries,
  DiagnosticMessages,
  SetTargetWindow,
  WakeDisplay,
  HoldDisplayWake,
  ReleaseDisplayWake,
  ResizeWindow,
  CycleTab,
  ListTabs,
  SelectTab,
  SupportsTabCycle,
  SupportsTabList,
};

// The operation's name as the interfaces spell it: "list_windows", "tap", "key_press", ...
std::string_view op_name(PlatformOp op);

struct PlatformCall {
  PlatformOp op;
  // The arguments as text: numbers as written by fmt, texts in double quotes, an absent value as "none",
  // a keysym in hex, modifiers joined by "+" ("none" without any). E.g. tap "0.5, 0.25",
  // key_press "0xff0d, shift+control", unlock "\"pw\"", select_tab "7, 2".
  std::string args;
  std::thread::id thread;

  // "tap(0.5, 0.25)"
  std::string text() const;
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Three platform objects that share this fake's script and call log. May be called more than once; the
  // fake keeps working after the Platform has moved into a server.
  core::Platform platform();

  // ---- Script -------------------------------------------------------------------------------------------
  void set_windows(std::vector<core::WindowInfo> windows);
  // Returned (as a copy) by every capture of the window not served by a queued frame.
  void set_frame(std::uint64_t window_id, core::CapturedFrame frame);
  // Served one per capture of the window, before the frame of set_frame.
  void queue_frames(std::uint64_t window_id, std::vector<core::CapturedFrame> frames);
  // Computes every capture instead: `n` counts this window's captures from 0.
  using FrameSource = std::function<core::Expected<core::CapturedFrame>(std::uint64_t window_id, std::uint64_t n)>;
  void set_frame_source(FrameSource source);
  // The next `times` calls of `op` fail with `error` (every call when times < 0). Applies to the operations
  // that can fail; the others ignore it.
  void fail(PlatformOp op, core::Error error, int times = -1);
  void clear_failure(PlatformOp op);
  void set_clipboard(std::string text);
  // The lock reason; nothing means unlocked. A successful unlock clears it.
  void set_lock_reason(std::optional<std::string> reason);
  void set_tabs(std::uint64_t window_id, std::vector<core::TabInfo> tabs);
  void set_permission_entries(std::vector<core::PermissionStatusEntry> entries);
  void set_diagnostic_messages(std::vector<std::string> messages);
  void set_terminal_choices(std::vector<std::string> choices);
  void set_capabilities(const core::InputCapabilities& caps);
  // Runs on the caller's thread at every call of `op`, after it is recorded and before it answers, with no
  // lock of the fake held: a test may block here to hold a call in progress.
  void on_call(PlatformOp op, std::function<void(const PlatformCall&)> hook);

  // ---- Inspection ---------------------------------------------------------------------------------------
  std::vector<PlatformCall> calls() const;
  std::vector<PlatformCall> calls(PlatformOp op) const;
  std::size_t count(PlatformOp op) const;
  // The call log as "op(args)" lines, for readable assertions.
  std::vector<std::string> call_texts() const;
  // Waits until `op` has been called at least `n` times in all; false on time-out.
  bool wait_for(PlatformOp op, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_calls();

  std::optional<std::uint64_t> target_window() const;
  bool display_wake_held() const;
  std::string clipboard() const;
  // The most calls that were ever in progress at the same time (1 when every caller took turns).
  int max_concurrent_calls() const;

  // A window as the macOS listing would report a terminal.
  static core::WindowInfo terminal_window(std::uint64_t id, std::string title, std::string app_name = "Terminal",
                                          std::uint32_t width = 800, std::uint32_t height = 600);
  // A frame of one colour.
  static core::CapturedFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                         std::uint8_t b);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvel::testing
