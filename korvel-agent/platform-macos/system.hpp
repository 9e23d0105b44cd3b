#pragma once

// The thin system layer under the macOS logic: child processes, the window server (Core Graphics),
// Accessibility, the user's folders and a monotonic clock. On a Mac these are the real calls; here the
// simulated Mac of korvel-agent/macos-sim stands behind them (and the POSIX process runner for real
// programs).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel-agent/base/result.hpp"

namespace korvel::platform {

using core::Error;
using core::Expected;

// ---------------------------------------------------------------------------------------------------------
// Time

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// The monotonic clock of the platform code. Blocking sleeps go through it too, so tests can run the
// platform's pauses and back-offs in virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(Duration d) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
Clock& steady_clock();

// A clock that moves only when told to; sleeping advances it at once. Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();
  Instant now() override;
  void sleep_for(Duration d) override;
  void advance(Duration d);

 private:
  std::atomic<std::int64_t> ticks_;
};

// ---------------------------------------------------------------------------------------------------------
// Child processes

// The time limit of every child a caller waits for. No outside program may hold the platform lock forever.
inline constexpr Duration kDefaultProgramTimeLimit = std::chrono::seconds(10);

struct ProcessSpec {
  std::string program;  // looked up through the search path unless it contains a "/"
  std::vector<std::string> args;
  // Written to the child's standard input, which is then closed. Without it standard input is empty.
  std::optional<std::string> input;
  // Set in the child's environment on top of the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  // Collect standard output and standard error; when false the child inherits them.
  bool capture_output = true;
  // A child still running after this long is killed (with its process group) and reported as timed out.
  Duration time_limit = kDefaultProgramTimeLimit;
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when the child ended by a signal or was killed
  bool success = false;
  bool timed_out = false;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

// A child started without waiting for it. Dropping the handle of a child that still runs leaves it running;
// its exit is still collected.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::int32_t pid() const = 0;
  // The exit code when the child has ended (-1 for a signal), nothing while it runs.
  virtual Expected<std::optional<int>> try_wait() = 0;
  virtual Expected<void> kill() = 0;
  virtual Expected<int> wait() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs a program to its end (or its time limit). Fails only when the program cannot be started; the
  // error then holds the system's reason, such as "No such file or directory (os error 2)".
  virtual Expected<ProcessOutput> run(const ProcessSpec& spec) = 0;
  // Starts a program and returns at once. Its output is not collected (inherited unless capture_output,
  // in which case it is discarded); time_limit does not apply.
  virtual Expected<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& spec) = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Window server (Core Graphics)

// The "kCGWindowBounds" dictionary of a window list entry; each number may be missing.
struct WindowBoundsDict {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
};

// One entry of the window server's window list. Each key may be missing, as in the real dictionaries.
struct WindowListEntry {
  std::optional<std::int64_t> number;      // kCGWindowNumber
  std::optional<std::int64_t> owner_pid;   // kCGWindowOwnerPID
  std::optional<std::string> owner_name;   // kCGWindowOwnerName (bytes as stored)
  std::optional<std::string> name;         // kCGWindowName
  std::optional<WindowBoundsDict> bounds;  // kCGWindowBounds
  std::optional<std::int64_t> layer;       // kCGWindowLayer
  bool on_screen = false;                  // kCGWindowIsOnscreen
};

enum class WindowListOption {
  All,           // every window
  OnScreenOnly,  // the windows currently on screen
};

// An image of one window, as the window server hands it out.
class WindowImage {
 public:
  virtual ~WindowImage() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Draws the image into `bitmap`: width x height pixels, rows top to bottom, 4 bytes a pixel in memory order
  // B, G, R, A (premultiplied alpha first, 32-bit little-endian words), row stride width * 4. The bitmap is
  // zero-filled by the caller. False when no drawing context can be made for it.
  virtual bool draw_bgra(std::span<std::uint8_t> bitmap) = 0;
  // The image's own bytes when they already have exactly the layout `draw_bgra` draws (an image kept as
  // premultiplied 32-bit little-endian words with no padding at the row ends), so that drawing them would
  // only copy them; valid while the image lives. Nothing when the image must be drawn.
  virtual std::optional<std::span<const std::uint8_t>> bgra_bytes() const { return std::nullopt; }
};

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One keyboard event. `flags` 0 means the event carries no flags.
struct KeyEvent {
  std::uint16_t virtual_key = 0;
  bool key_down = true;
  std::uint64_t flags = 0;
  std::u16string unicode;  // the event's Unicode string, empty for none
};

inline constexpr std::uint64_t kEventFlagShift = 0x20000;
inline constexpr std::uint64_t kEventFlagControl = 0x40000;
inline constexpr std::uint64_t kEventFlagOption = 0x80000;
inline constexpr std::uint64_t kEventFlagCommand = 0x100000;

// The current login session dictionary; the lock key may be missing.
struct SessionDictionary {
  std::optional<bool> screen_is_locked;  // "CGSSessionScreenIsLocked"
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // The window list, front to back; nothing when the window server gives no list.
  virtual std::optional<std::vector<WindowListEntry>> copy_window_info(WindowListOption option) = 0;
  // An image of exactly that window, its own bounds, without the frame. Null when the window server
  // refuses (no Screen Recording permission, a minimised or vanished window).
  virtual std::unique_ptr<WindowImage> create_window_image(std::uint64_t window_id) = 0;
  virtual DisplaySize main_display_pixels() = 0;
  // Posts a keyboard event to a process, or to the system-wide stream at the HID level when `pid` is empty.
  // False when the event could not be created.
  virtual bool post_key_event(const KeyEvent& event, std::optional<std::int32_t> pid) = 0;
  virtual std::optional<SessionDictionary> copy_current_session_dictionary() = 0;
  virtual bool preflight_screen_capture_access() = 0;
  virtual bool request_screen_capture_access() = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Accessibility

// Accessibility error codes (AXError).
inline constexpr int kAxSuccess = 0;
inline constexpr int kAxErrorFailure = -25200;
inline constexpr int kAxErrorIllegalArgument = -25201;
inline constexpr int kAxErrorInvalidUIElement = -25202;
inline constexpr int kAxErrorCannotComplete = -25204;
inline constexpr int kAxErrorAttributeUnsupported = -25205;
inline constexpr int kAxErrorAPIDisabled = -25211;
inline constexpr int kAxErrorNoValue = -25212;

// One window element of an application.
struct AxWindow {
  std::optional<std::uint64_t> window_number;  // unreadable numbers are missing
  std::uint64_t handle = 0;                    // identifies the element to the layer
};

struct AxWindows {
  int error = kAxSuccess;
  std::optional<std::vector<AxWindow>> windows;  // nothing when the copy failed or gave null
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool is_process_trusted() = 0;
  // Asks with the prompt option set, so macOS shows its Accessibility prompt when not trusted.
  virtual bool is_process_trusted_with_prompt() = 0;
  // Whether an application element can be made for the process (AXUIElementCreateApplication).
  virtual bool application_exists(std::int32_t pid) = 0;
  virtual int set_frontmost(std::int32_t pid) = 0;
  virtual AxWindows copy_windows(std::int32_t pid) = 0;
  virtual int raise(std::int32_t pid, const AxWindow& window) = 0;
  virtual int set_size(std::int32_t pid, const AxWindow& window, double width, double height) = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Folders

class UserFolders {
 public:
  virtual ~UserFolders() = default;
  virtual std::optional<std::filesystem::path> application_support() = 0;
  virtual std::optional<std::filesystem::path> home() = 0;
};

// ---------------------------------------------------------------------------------------------------------

// The system layer as the macOS logic sees it. The referenced objects outlive every user of this record.
struct MacSystem {
  ProcessRunner& processes;
  WindowServer& window_server;
  Accessibility& accessibility;
  UserFolders& folders;
  Clock& clock;
};

}  // namespace korvel::platform
