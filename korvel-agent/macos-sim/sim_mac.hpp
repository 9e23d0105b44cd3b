#pragma once

// The simulated Mac: applications with bundle ids, processes with parents and terminals, windows with bounds,
// layers, minimised state, tabs and a text grid, a clipboard, a lock screen and permission states. Its
// programs (swift, osascript, ps, lsappinfo, open, ...) are emulations that read and change this state;
// tests inject failures into them and into window images.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/macos-sim/text_grid.hpp"
#include "korvel-agent/platform-macos/system.hpp"

namespace korvel::sim {

struct SimApp {
  std::string name;       // the owner name the window server reports
  std::string bundle_id;  // empty when unknown
  std::int32_t pid = 0;
  std::string command;  // its process's command line
  bool background_only = false;
};

struct SimProcess {
  std::int32_t pid = 0;
  std::int32_t ppid = 1;
  std::string tty;  // "ttys003"; empty for none
  std::string command;
};

struct SimTab {
  std::string title;
  std::string session_name;  // the name the terminal's scripting reports for its session
  std::string tty;           // "ttys003"; empty when the tab runs no terminal session
  TextGrid grid;
};

struct SimWindow {
  std::uint64_t id = 0;
  std::int32_t pid = 0;  // the owning application's process
  std::optional<std::string> title;  // a fixed title; without one the active tab's title is the window's name
  bool has_name = true;  // false: the window server reports no name at all
  double x = 0, y = 0, width = 0, height = 0;
  std::int64_t layer = 0;
  bool minimized = false;
  bool hidden = false;  // not on screen (but listed among all windows)
  std::vector<SimTab> tabs;  // at least one
  std::size_t active_tab = 0;
  Colors colors;

  std::string name() const;
  SimTab& active() { return tabs[active_tab]; }
  const SimTab& active() const { return tabs[active_tab]; }
  std::uint32_t pixel_width() const;
  std::uint32_t pixel_height() const;
};

struct SimPermissions {
  bool screen_recording = true;
  bool accessibility = true;
  bool automation = true;  // Apple events to other applications (System Events, iTerm2, Terminal)
};

// A failure injected into the runs of one program.
struct ProgramFault {
  enum class Mode {
    Missing,  // the program cannot be started
    Exit,     // it ends unsuccessfully with `exit_code` and `stderr_text`
    Hang,     // it never ends: the run takes its whole time limit and is killed
    Delay,    // it takes `delay` before the emulation answers (killed when that passes the time limit)
  };
  std::string program;
  std::string match;  // applies only when the joined arguments contain this text; empty for every run
  Mode mode = Mode::Exit;
  int exit_code = 1;
  std::string stderr_text;
  platform::Duration delay{};
  std::optional<int> times;  // how many runs it still applies to; none for every run

  static ProgramFault missing(std::string program, std::string match = {}) {
    return {std::move(program), std::move(match), Mode::Missing, 1, {}, {}, std::nullopt};
  }
  static ProgramFault exit(std::string program, int code, std::string stderr_text, std::string match = {}) {
    return {std::move(program), std::move(match), Mode::Exit, code, std::move(stderr_text), {}, std::nullopt};
  }
  static ProgramFault hang(std::string program, std::string match = {}) {
    return {std::move(program), std::move(match), Mode::Hang, 1, {}, {}, std::nullopt};
  }
  static ProgramFault slow(std::string program, platform::Duration delay, std::string match = {}) {
    return {std::move(program), std::move(match), Mode::Delay, 0, {}, delay, std::nullopt};
  }
  ProgramFault once() && {
    times = 1;
    return std::move(*this);
  }
};

// A failure of the window server's image of one window.
struct ImageFault {
  enum class Mode {
    Null,     // no image
    Empty,    // a 0 x 0 image
    Context,  // an image that cannot be drawn into a bitmap
  };
  std::uint64_t window_id = 0;
  Mode mode = Mode::Null;
};

// The mouse pointer as cliclick moves it.
struct SimPointer {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool button_down = false;
  bool shift_down = false;  // held by "kd:shift" until "ku:shift"
};

// One mouse action that reached the Mac: "click", "right_click", "down", "drag", "up", "move" or "scroll"
// (`amount` lines; `horizontal` while Shift is held).
struct MouseEvent {
  std::string kind;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::uint64_t> window;  // the window under the point
  std::int32_t amount = 0;
  bool horizontal = false;

  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// A started child process (caffeinate): it runs until killed, until `ends_at`, or until a test ends it.
struct SimChildState {
  std::int32_t pid = 0;
  std::string program;
  std::vector<std::string> args;
  bool running = true;
  int exit_code = 0;
  std::optional<platform::Instant> ends_at;
};

struct MacState {
  platform::DisplaySize display{1920, 1080};
  std::vector<SimApp> apps;
  std::vector<SimProcess> processes;  // besides the applications' own processes
  std::vector<SimWindow> windows;     // front to back
  SimPermissions permissions;
  std::string clipboard;
  bool locked = false;
  std::string login_password;
  std::string lock_typed;  // what was typed at the lock screen since the last Return
  bool lid_closed = false;
  std::optional<std::int32_t> frontmost_pid;
  std::optional<std::filesystem::path> application_support;
  bool window_list_null = false;
  bool session_dictionary_null = false;
  std::vector<ProgramFault> program_faults;
  std::vector<ImageFault> image_faults;
  std::vector<std::string> opened_urls;  // what `open` was asked to open
  SimPointer pointer;
  std::vector<MouseEvent> mouse_events;
  std::vector<SimChildState> children;

  SimApp* app_by_pid(std::int32_t pid);
  SimApp* app_by_name(std::string_view name);
  SimApp* app_by_bundle_id(std::string_view bundle_id);
  // The application an AppleScript "tell application" names: its name, or the scripting names of iTerm2.
  SimApp* scripting_app(std::string_view name);
  SimWindow* window(std::uint64_t id);
  // The front-most visible normal window that holds the point.
  SimWindow* window_at(std::int32_t x, std::int32_t y);
  // The application's front-most visible normal window.
  SimWindow* front_window_of(std::int32_t pid);
  // Opens a terminal window of the application in front, with a shell prompt; its id.
  std::uint64_t open_terminal_window(std::int32_t pid);
  SimChildState* child(std::int32_t pid);
  // Whether a child still runs at `now` (a child past its end time has ended with status 0).
  bool child_running(std::int32_t pid, platform::Instant now);
  // Whether a running caffeinate keeps the display awake at `now`.
  bool display_held_awake(platform::Instant now);
  // All processes: the applications' and the others, by pid.
  std::vector<SimProcess> process_list() const;
  // The window of the process that key events reach: its front-most window that is not minimised.
  SimWindow* focused_window(std::int32_t pid);
  void bring_to_front(std::uint64_t window_id);
};

// One run of a simulated program, as the journal records it.
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::vector<std::pair<std::string, std::string>> env;
  bool spawned = false;
};

struct ProgramReply {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool keeps_running = false;  // a started child that runs until it is killed (caffeinate)
  std::optional<platform::Duration> runs_for;  // with keeps_running: it ends by itself after this long

  static ProgramReply ok(std::string out = {}) { return {0, std::move(out), {}, false, std::nullopt}; }
  static ProgramReply fail(int code, std::string err) { return {code, {}, std::move(err), false, std::nullopt}; }
};

class SimMac;
// An emulated program: answers one call, reading and changing the state. Runs with the state locked.
using ProgramFn = std::function<ProgramReply(SimMac& mac, MacState& state, const ProgramCall& call)>;

// The scripts an emulated interpreter understands (AppleScript for osascript, Swift for swift). A rule's
// pattern is the exact script text, where each "{}" stands for a hole that matches any text; the handler
// gets the holes' texts.
class ScriptBook {
 public:
  using Handler =
      std::function<ProgramReply(SimMac& mac, MacState& state, const std::vector<std::string>& holes)>;

  void add(std::string pattern, Handler handler);
  // The handler of the first rule that matches, with the holes; nothing for an unknown script.
  std::optional<std::pair<Handler, std::vector<std::string>>> find(std::string_view script) const;

 private:
  std::vector<std::pair<std::string, Handler>> rules_;
};

// A posted keyboard event, as the journal records it.
struct PostedKeyEvent {
  platform::KeyEvent event;
  std::optional<std::int32_t> pid;
};

class SimMac {
 public:
  explicit SimMac(MacState state, platform::Clock& clock = platform::steady_clock());

  platform::Clock& clock() { return clock_; }

  // Runs `f` on the state with the state locked.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

  // Adds or replaces the emulation of a program.
  void add_program(std::string name, ProgramFn fn);
  // What the emulated osascript and swift understand. Change them before the Mac is in use.
  ScriptBook& applescripts() { return applescripts_; }
  ScriptBook& swift_scripts() { return swift_scripts_; }
  bool has_program(std::string_view name);
  // Looks for a fault for this call, counting it down; the fault to apply, if any.
  std::optional<ProgramFault> take_fault(const ProgramCall& call);
  // Runs the emulation; nothing when the program is not installed.
  std::optional<ProgramReply> run_program(const ProgramCall& call);

  void inject(ProgramFault fault);
  void inject(ImageFault fault);
  void clear_faults();

  std::vector<ProgramCall> journal();
  void clear_journal();
  void record(ProgramCall call);
  std::vector<PostedKeyEvent> key_events();
  void record_key_event(PostedKeyEvent e);
  void clear_key_events();

  // Started children (caffeinate), and a test's way to make one end by itself.
  std::vector<SimChildState> children();
  void end_child(std::int32_t pid, int exit_code);
  // The running children of a program with exactly these arguments.
  std::size_t running_children(std::string_view program, const std::vector<std::string>& args);

  // Applies a keyboard event: typing into the focused terminal or the lock screen, Command+V pasting, the
  // tab shortcuts (Command+Shift+] and [, Command+] and [ in Wave, Command+Right and Left in iTerm2).
  void apply_key_event(const platform::KeyEvent& event, std::optional<std::int32_t> pid);
  // A key event that System Events sends to the frontmost application (never to the lock screen).
  void apply_frontmost_key_event(const platform::KeyEvent& event);
  // Types text into the active tab of a window.
  void type_into_window(std::uint64_t window_id, std::string_view text);
  // The text of the window's active tab.
  std::vector<std::string> window_text(std::uint64_t window_id);
  // The window's picture as R, G, B bytes (its pixel size), as the window server would draw it.
  std::optional<std::vector<std::uint8_t>> render_window_rgb(std::uint64_t window_id);

 private:
  platform::Clock& clock_;
  std::recursive_mutex mutex_;
  MacState state_;
  std::map<std::string, ProgramFn, std::less<>> programs_;
  ScriptBook applescripts_;
  ScriptBook swift_scripts_;
  std::vector<ProgramCall> journal_;
  std::vector<PostedKeyEvent> key_events_;
};

// The ANSI virtual key code that types this character (with Shift for the shifted characters).
struct CharKey {
  std::uint16_t code = 0;
  bool shift = false;
};
std::optional<CharKey> key_for_char(char c);

// The journals keep this many recent entries.
inline constexpr std::size_t kJournalLimit = 4096;

// The text of the system error of a program that is not installed.
inline constexpr std::string_view kProgramMissingError = "No such file or directory (os error 2)";

}  // namespace korvel::sim
