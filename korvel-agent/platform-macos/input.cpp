#include "korvel-agent/platform-macos/input.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvel-agent/core/logging.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

namespace {

auto log() { return core::logger("platform::macos"); }

struct KeyCode {
  std::uint32_t keysym;
  std::uint16_t code;
};

// The 48 character keys (keysym = the character) and the 25 special keys.
constexpr std::array<KeyCode, 48> kCharacterKeys{{
    {0x20, 49}, {0x27, 39}, {0x2C, 43}, {0x2D, 27}, {0x2E, 47}, {0x2F, 44}, {0x30, 29}, {0x31, 18},
    {0x32, 19}, {0x33, 20}, {0x34, 21}, {0x35, 23}, {0x36, 22}, {0x37, 26}, {0x38, 28}, {0x39, 25},
    {0x3B, 41}, {0x3D, 24}, {0x5B, 33}, {0x5C, 42}, {0x5D, 30}, {0x60, 50}, {0x61, 0},  {0x62, 11},
    {0x63, 8},  {0x64, 2},  {0x65, 14}, {0x66, 3},  {0x67, 5},  {0x68, 4},  {0x69, 34}, {0x6A, 38},
    {0x6B, 40}, {0x6C, 37}, {0x6D, 46}, {0x6E, 45}, {0x6F, 31}, {0x70, 35}, {0x71, 12}, {0x72, 15},
    {0x73, 1},  {0x74, 17}, {0x75, 32}, {0x76, 9},  {0x77, 13}, {0x78, 7},  {0x79, 16}, {0x7A, 6},
}};

constexpr std::array<KeyCode, 25> kSpecialKeys{{
    {0xFF08, 51},  {0xFF09, 48},  {0xFF0D, 36},  {0xFF1B, 53},  {0xFF50, 115}, {0xFF51, 123}, {0xFF52, 126},
    {0xFF53, 124}, {0xFF54, 125}, {0xFF55, 116}, {0xFF56, 121}, {0xFF57, 119}, {0xFFBE, 122}, {0xFFBF, 120},
    {0xFFC0, 99},  {0xFFC1, 118}, {0xFFC2, 96},  {0xFFC3, 97},  {0xFFC4, 98},  {0xFFC5, 100}, {0xFFC6, 101},
    {0xFFC7, 109}, {0xFFC8, 103}, {0xFFC9, 111}, {0xFFFF, 117},
}};

template <std::size_t N>
std::optional<std::uint16_t> find_code(const std::array<KeyCode, N>& table, std::uint32_t keysym) {
  for (const auto& k : table) {
    if (k.keysym == keysym) return k.code;
  }
  return std::nullopt;
}

// Float to a whole number of pixels the way a saturating cast does: toward zero, NaN as 0.
std::int64_t truncate_pixels(float v) {
  if (std::isnan(v)) return 0;
  constexpr float kLimit = 2147483520.0f;  // the largest float below 2^31
  if (v >= kLimit) return std::numeric_limits<std::int32_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int32_t saturate_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// A bounds number as the window server's signed 32-bit reading of it; a missing number reads 0.
std::int32_t bounds_number(const std::optional<double>& v) {
  if (!v || std::isnan(*v)) return 0;
  if (*v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (*v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(*v);
}

float clamp_unit(float v) {
  if (std::isnan(v) || v < 0.0f) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

// A screen coordinate for cliclick. Its "+" and "-" prefixes mean a move relative to the pointer, so a
// negative absolute coordinate (a display left of or above the main one) is written with "=".
std::string cliclick_coordinate(std::int32_t v) { return v < 0 ? fmt::format("={}", v) : fmt::format("{}", v); }

std::string cliclick_point(std::string_view verb, std::int32_t x, std::int32_t y) {
  return fmt::format("{}:{},{}", verb, cliclick_coordinate(x), cliclick_coordinate(y));
}

std::string stderr_text(const ProcessOutput& out) {
  if (out.timed_out) return "no answer in time";
  return decode_utf8_lossy(out.err);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Tables and scripts

namespace input {

std::optional<std::uint16_t> key_code_for_keysym(std::uint32_t keysym) {
  if (auto c = find_code(kCharacterKeys, keysym)) return c;
  return find_code(kSpecialKeys, keysym);
}

bool is_character_keysym(std::uint32_t keysym) { return find_code(kCharacterKeys, keysym).has_value(); }

std::uint64_t event_flags(const KeyModifiers& m) {
  std::uint64_t flags = 0;
  if (m.shift) flags |= kEventFlagShift;
  if (m.control) flags |= kEventFlagControl;
  if (m.option) flags |= kEventFlagOption;
  return flags;
}

std::vector<std::string> applescript_modifiers(const KeyModifiers& m) {
  std::vector<std::string> words;
  if (m.control) words.emplace_back("control down");
  if (m.shift) words.emplace_back("shift down");
  if (m.option) words.emplace_back("option down");
  return words;
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> key_press_script(std::uint32_t keysym, const KeyModifiers& modifiers) {
  std::string action;
  if (is_character_keysym(keysym)) {
    action = fmt::format("keystroke \"{}\"", applescript_escape(std::string(1, static_cast<char>(keysym))));
  } else if (auto code = find_code(kSpecialKeys, keysym)) {
    action = fmt::format("key code {}", *code);
  } else {
    return std::nullopt;
  }
  const auto words = applescript_modifiers(modifiers);
  if (words.empty()) return fmt::format("tell application \"System Events\" to {}", action);
  return fmt::format("tell application \"System Events\" to {} using {{{}}}", action, fmt::join(words, ", "));
}

std::string type_text_script(std::string_view process_name, std::string_view text) {
  return fmt::format("tell application \"System Events\" to tell process \"{}\" to keystroke \"{}\"",
                     applescript_escape(process_name), applescript_escape(text));
}

std::string wave_shortcut_script(std::uint16_t key_code) {
  return fmt::format(
      "tell application \"Wave\" to activate\n"
      "delay 0.2\n"
      "tell application \"System Events\" to key code {} using {{command down}}",
      key_code);
}

std::string window_bounds_script(std::string_view process_name) {
  return fmt::format(
      "tell application \"System Events\"\n"
      "\ttell process \"{}\"\n"
      "\t\tset p to position of window 1\n"
      "\t\tset s to size of window 1\n"
      "\t\treturn ((item 1 of p) as text) & \",\" & ((item 2 of p) as text) & \",\" & ((item 1 of s) as text) & "
      "\",\" & ((item 2 of s) as text)\n"
      "\tend tell\n"
      "end tell",
      applescript_escape(process_name));
}

std::optional<WindowBounds> parse_bounds_reply(std::string_view output) {
  const auto parts = split(trim(output), ',');
  if (parts.size() != 4) return std::nullopt;
  const auto x = parse_i32(parts[0]);
  const auto y = parse_i32(parts[1]);
  const auto w = parse_u32(parts[2]);
  const auto h = parse_u32(parts[3]);
  if (!x || !y || !w || !h) return std::nullopt;
  return WindowBounds{*x, *y, saturate_i32(*w), saturate_i32(*h)};
}

ScriptOutput run_osascript_with_output(ProcessRunner& runner, std::string_view script) {
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", std::string(script)};
  auto ran = runner.run(spec);
  if (!ran) return {{}, ran.error().to_string(), false};
  return {decode_utf8_lossy(ran->out), stderr_text(*ran), ran->success};
}

bool run_osascript(ProcessRunner& runner, std::string_view script, Duration time_limit) {
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", std::string(script)};
  spec.capture_output = false;
  spec.time_limit = time_limit;
  auto ran = runner.run(spec);
  return ran && ran->success;
}

}  // namespace input

// ---------------------------------------------------------------------------------------------------------
// Construction and target

MacInputHandler::MacInputHandler(MacSystem sys, ProbeBackoff& backoff, TerminalMemory& terminals)
    : sys_(sys), backoff_(backoff), terminals_(terminals) {
  const DisplaySize size = sys_.window_server.main_display_pixels();
  if (size.width == 0 || size.height == 0) {
    screen_width_ = 1920;
    screen_height_ = 1080;
  } else {
    screen_width_ = size.width;
    screen_height_ = size.height;
  }
  log()->info("macOS input handler initialized, screen: {}x{}", screen_width_, screen_height_);
}

MacInputHandler::~MacInputHandler() {
  std::lock_guard lock(display_wake_mutex_);
  stop_child(display_wake_.child);
}

MacInputHandler::Target MacInputHandler::target() const {
  std::lock_guard lock(target_mutex_);
  return target_;
}

std::optional<std::int32_t> MacInputHandler::target_pid() const { return target().pid; }
std::string MacInputHandler::target_app_name() const { return target().app_name; }
std::string MacInputHandler::bundle_id() const { return target().bundle_id; }

std::string MacInputHandler::lookup_bundle_id(std::int32_t pid) {
  ProcessSpec spec;
  spec.program = "lsappinfo";
  spec.args = {"info", "-only", "bundleid", std::to_string(pid)};
  auto ran = sys_.processes.run(spec);
  if (!ran || !ran->success) return {};
  const std::string out = decode_utf8_lossy(ran->out);
  const std::string_view text = trim(out);
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view id = trim(text.substr(eq + 1));
  while (!id.empty() && id.front() == '"') id.remove_prefix(1);
  while (!id.empty() && id.back() == '"') id.remove_suffix(1);
  return std::string(id);
}

void MacInputHandler::set_target_window(std::uint64_t window_id) {
  target_window_id_.store(window_id);
  if (window_id == 0) return;

  const auto forget_owner = [&] {
    // Input must never reach the previous window's process once another window is the target.
    std::lock_guard lock(target_mutex_);
    target_ = Target{};
  };

  const auto list = sys_.window_server.copy_window_info(WindowListOption::All);
  if (!list) {
    log()->warn("CGWindowListCopyWindowInfo returned null for window {}", window_id);
    log()->warn("Could not find owner for window {}", window_id);
    forget_owner();
    return;
  }
  std::optional<std::int32_t> pid;
  std::string owner_name;
  for (const auto& e : *list) {
    if (!e.number || *e.number != static_cast<std::int64_t>(window_id)) continue;
    if (e.owner_pid && *e.owner_pid > 0 && *e.owner_pid <= std::numeric_limits<std::int32_t>::max()) {
      pid = static_cast<std::int32_t>(*e.owner_pid);
      owner_name = e.owner_name ? decode_utf8_lossy(*e.owner_name) : std::string();
    }
    break;
  }
  if (!pid) {
    log()->warn("Could not find owner for window {}", window_id);
    forget_owner();
    return;
  }
  {
    std::lock_guard lock(target_mutex_);
    target_.pid = pid;
    target_.app_name = owner_name;
  }
  std::string bundle = lookup_bundle_id(*pid);
  log()->info("Target set: pid={} bundle_id=\"{}\"", *pid, bundle);
  {
    std::lock_guard lock(target_mutex_);
    target_.bundle_id = std::move(bundle);
  }
  ensure_window_focused();
}

void MacInputHandler::ensure_window_focused() {
  const std::uint64_t window_id = target_window_id();
  const std::optional<std::int32_t> pid = target_pid();
  const auto raised = [&]() -> bool {
    if (!pid || window_id == 0) return false;
    if (!sys_.accessibility.application_exists(*pid)) return false;
    if (const int err = sys_.accessibility.set_frontmost(*pid); err != kAxSuccess) {
      log()->warn("AXFrontmost set failed for pid {} err={}", *pid, err);
    }
    const AxWindows windows = sys_.accessibility.copy_windows(*pid);
    if (windows.error != kAxSuccess || !windows.windows) {
      log()->warn("AXUIElementCopyAttributeValue(AXWindows) pid={} err={} \u2014 is Accessibility granted?", *pid,
                  windows.error);
      return false;
    }
    for (const auto& w : *windows.windows) {
      if (!w.window_number || *w.window_number != window_id) continue;
      if (const int err = sys_.accessibility.raise(*pid, w); err == kAxSuccess) {
        log()->info("Raised target window {} via AXRaise", window_id);
        return true;
      } else {
        log()->warn("AXRaise action failed for window {} (err={})", window_id, err);
      }
    }
    log()->warn("Target window {} not found among {} AXWindows of pid {}", window_id, windows.windows->size(), *pid);
    return false;
  };
  if (raised()) return;

  log()->warn("AXRaise failed for window {} \u2014 falling back to cliclick title-bar click", window_id);
  const auto bounds = get_window_bounds_by_id();
  if (!bounds) return;
  const std::int32_t x = saturate_i32(std::int64_t{bounds->x} + bounds->width / 2);
  const std::int32_t y = saturate_i32(std::int64_t{bounds->y} + 5);
  if (auto r = cliclick({cliclick_point("c", x, y)}); !r) {
    log()->warn("Fallback cliclick focus failed: {}", r.error());
  }
}

std::optional<WindowListEntry> MacInputHandler::target_entry() {
  const std::uint64_t window_id = target_window_id();
  if (window_id == 0) return std::nullopt;
  auto list = sys_.window_server.copy_window_info(WindowListOption::All);
  if (!list) return std::nullopt;
  for (auto& e : *list) {
    if (e.number && static_cast<std::uint64_t>(*e.number) == window_id) return std::move(e);
  }
  return std::nullopt;
}

std::optional<WindowBounds> MacInputHandler::get_window_bounds_by_id() {
  const auto entry = target_entry();
  if (!entry || !entry->bounds) return std::nullopt;
  const WindowBoundsDict& b = *entry->bounds;
  return WindowBounds{bounds_number(b.x), bounds_number(b.y), bounds_number(b.width), bounds_number(b.height)};
}

std::string MacInputHandler::target_window_title() {
  const auto entry = target_entry();
  if (!entry || !entry->name) return {};
  return decode_utf8_lossy(*entry->name);
}

// ---------------------------------------------------------------------------------------------------------
// Keyboard and text

void MacInputHandler::post_keys_to(std::optional<std::int32_t> pid, std::initializer_list<KeyEvent> events) {
  // An event that cannot be created is skipped.
  for (const auto& e : events) (void)sys_.window_server.post_key_event(e, pid);
}

core::Expected<void> MacInputHandler::key_press_inner(std::uint32_t keysym, const KeyModifiers& modifiers,
                                                      bool focus) {
  if (keysym == kKeysymTab && modifiers.control && bundle_id() == kWaveBundleId) {
    const std::uint16_t code = modifiers.shift ? kVkLeftBracket : kVkRightBracket;
    const ScriptOutput r = input::run_osascript_with_output(sys_.processes, input::wave_shortcut_script(code));
    log()->info("Wave: Ctrl+Tab \u2192 Cmd+{} via osascript (vk={}, shift={}, ok={}, stderr={})",
                modifiers.shift ? "[" : "]", code, modifiers.shift, r.success, platform::quoted(trim(r.err)));
    return {};
  }
  if (focus) ensure_window_focused();

  const auto pid = target_pid();
  const auto code = input::key_code_for_keysym(keysym);
  if (pid && code) {
    const std::uint64_t flags = input::event_flags(modifiers);
    post_keys_to(*pid, {KeyEvent{*code, true, flags, {}}, KeyEvent{*code, false, flags, {}}});
    return {};
  }
  return key_press_applescript(keysym, modifiers);
}

core::Expected<void> MacInputHandler::key_press_applescript(std::uint32_t keysym, const KeyModifiers& modifiers) {
  const auto script = input::key_press_script(keysym, modifiers);
  if (!script) {
    log()->warn("No macOS key mapping for keysym 0x{:X}, skipping", keysym);
    return {};
  }
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", *script};
  auto ran = sys_.processes.run(spec);
  if (!ran) return core::unexpected(Error(fmt::format("osascript failed: {}", ran.error())));
  if (!ran->success) {
    return core::unexpected(Error(fmt::format("osascript key press failed: {}", stderr_text(*ran))));
  }
  return {};
}

core::Expected<void> MacInputHandler::type_text(const std::string& text) {
  ensure_window_focused();
  const Target t = target();
  if (t.pid) {
    std::u16string units = utf8_to_utf16(text);
    post_keys_to(*t.pid, {KeyEvent{0, true, 0, units}, KeyEvent{0, false, 0, {}}});
    return {};
  }
  if (!t.app_name.empty()) {
    ProcessSpec spec;
    spec.program = "osascript";
    spec.args = {"-e", input::type_text_script(t.app_name, text)};
    auto ran = sys_.processes.run(spec);
    if (!ran) return core::unexpected(Error(fmt::format("osascript type_text failed: {}", ran.error())));
    if (!ran->success) {
      return core::unexpected(Error(fmt::format("osascript type_text failed: {}", stderr_text(*ran))));
    }
    return {};
  }
  return cliclick({"t:" + text});
}

void MacInputHandler::release_all_modifiers() {
  // Left and right Command, Shift, Option and Control.
  for (std::uint16_t code : {55, 54, 56, 60, 58, 61, 59, 62}) {
    (void)sys_.window_server.post_key_event(KeyEvent{code, false, 0, {}}, std::nullopt);
  }
  log()->info("Released all modifier keys on session end");
}

// ---------------------------------------------------------------------------------------------------------
// Mouse

std::optional<WindowBounds> MacInputHandler::bounds_from_system_events(const std::string& app_name) {
  const ScriptOutput r = input::run_osascript_with_output(sys_.processes, input::window_bounds_script(app_name));
  if (!r.success) return std::nullopt;
  return input::parse_bounds_reply(r.out);
}

std::pair<std::int32_t, std::int32_t> MacInputHandler::normalized_to_abs_pixels(float x, float y) {
  std::optional<WindowBounds> bounds = get_window_bounds_by_id();
  if (!bounds && target_window_id() != 0) {
    const std::string name = target_app_name();
    if (!name.empty()) bounds = bounds_from_system_events(name);
  }
  const float cx = clamp_unit(x);
  const float cy = clamp_unit(y);
  if (bounds) {
    const float w = static_cast<float>(bounds->width);
    const float h = static_cast<float>(bounds->height);
    return {saturate_i32(bounds->x + truncate_pixels(cx * w)), saturate_i32(bounds->y + truncate_pixels(cy * h))};
  }
  return {saturate_i32(truncate_pixels(cx * static_cast<float>(screen_width_))),
          saturate_i32(truncate_pixels(cy * static_cast<float>(screen_height_)))};
}

core::Expected<void> MacInputHandler::cliclick(const std::vector<std::string>& commands) {
  ProcessSpec spec;
  spec.program = "cliclick";
  spec.args = commands;
  auto ran = sys_.processes.run(spec);
  if (!ran) {
    return core::unexpected(
        Error(fmt::format("cliclick not available: {}. Install with: brew install cliclick", ran.error())));
  }
  if (!ran->success) return core::unexpected(Error(fmt::format("cliclick failed: {}", stderr_text(*ran))));
  return {};
}

core::Expected<void> MacInputHandler::mouse(std::string_view what, std::string_view verb, float x, float y) {
  const auto [px, py] = normalized_to_abs_pixels(x, y);
  log()->info("{} at ({}, {}) -> pixels ({}, {})", what, x, y, px, py);
  return cliclick({cliclick_point(verb, px, py)});
}

core::Expected<void> MacInputHandler::tap(float x, float y) { return mouse("Tap", "c", x, y); }

core::Expected<void> MacInputHandler::right_click(float x, float y) { return mouse("Right click", "rc", x, y); }

core::Expected<void> MacInputHandler::drag_start(float x, float y) {
  const auto point = normalized_to_abs_pixels(x, y);
  drag_point_ = point;
  log()->info("Drag start at ({}, {}) -> pixels ({}, {})", x, y, point.first, point.second);
  return cliclick({cliclick_point("dd", point.first, point.second)});
}

core::Expected<void> MacInputHandler::drag_move(float x, float y) {
  const auto point = normalized_to_abs_pixels(x, y);
  drag_point_ = point;
  return cliclick({cliclick_point("dm", point.first, point.second)});
}

core::Expected<void> MacInputHandler::drag_end() {
  const auto point = std::exchange(drag_point_, std::nullopt);
  // "." is the pointer's current place.
  return cliclick({point ? cliclick_point("du", point->first, point->second) : std::string("du:.")});
}

core::Expected<void> MacInputHandler::scroll(float dx, float dy, float x, float y) {
  const auto [px, py] = normalized_to_abs_pixels(x, y);
  if (auto r = cliclick({cliclick_point("m", px, py)}); !r) return r;
  const std::int32_t vertical = saturate_i32(truncate_pixels(dy));
  const std::int32_t horizontal = saturate_i32(truncate_pixels(dx));
  if (vertical != 0) {
    if (auto r = cliclick({fmt::format("scroll:{}", vertical)}); !r) return r;
  }
  if (horizontal != 0) return cliclick({"kd:shift", fmt::format("scroll:{}", horizontal), "ku:shift"});
  return {};
}

}  // namespace korvel::platform
