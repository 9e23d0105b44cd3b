#include "korvel-agent/platform-macos/input.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/platform-macos/text.hpp"

namespace korvel::platform {

namespace {

auto input_log() { return core::logger("platform::macos"); }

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

}  // namespace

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
  input_log()->info("macOS input handler initialized, screen: {}x{}", screen_width_, screen_height_);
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
  return input::parse_bundle_id_reply(decode_utf8_lossy(ran->out));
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
    input_log()->warn("CGWindowListCopyWindowInfo returned null for window {}", window_id);
    input_log()->warn("Could not find owner for window {}", window_id);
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
    input_log()->warn("Could not find owner for window {}", window_id);
    forget_owner();
    return;
  }
  {
    std::lock_guard lock(target_mutex_);
    target_.pid = pid;
    target_.app_name = owner_name;
  }
  std::string bundle = lookup_bundle_id(*pid);
  input_log()->info("Target set: pid={} bundle_id=\"{}\"", *pid, bundle);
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
      input_log()->warn("AXFrontmost set failed for pid {} err={}", *pid, err);
    }
    const AxWindows windows = sys_.accessibility.copy_windows(*pid);
    if (windows.error != kAxSuccess || !windows.windows) {
      input_log()->warn("AXUIElementCopyAttributeValue(AXWindows) pid={} err={} \u2014 is Accessibility granted?", *pid,
                  windows.error);
      return false;
    }
    for (const auto& w : *windows.windows) {
      if (!w.window_number || *w.window_number != window_id) continue;
      if (const int err = sys_.accessibility.raise(*pid, w); err == kAxSuccess) {
        input_log()->info("Raised target window {} via AXRaise", window_id);
        return true;
      } else {
        input_log()->warn("AXRaise action failed for window {} (err={})", window_id, err);
      }
    }
    input_log()->warn("Target window {} not found among {} AXWindows of pid {}", window_id, windows.windows->size(), *pid);
    return false;
  };
  if (raised()) return;

  input_log()->warn("AXRaise failed for window {} \u2014 falling back to cliclick title-bar click", window_id);
  const auto bounds = get_window_bounds_by_id();
  if (!bounds) return;
  const std::int32_t x = saturate_i32(std::int64_t{bounds->x} + bounds->width / 2);
  const std::int32_t y = saturate_i32(std::int64_t{bounds->y} + 5);
  if (auto r = cliclick({cliclick_point("c", x, y)}); !r) {
    input_log()->warn("Fallback cliclick focus failed: {}", r.error());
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
    input_log()->info("Wave: Ctrl+Tab \u2192 Cmd+{} via osascript (vk={}, shift={}, ok={}, stderr={})",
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
    input_log()->warn("No macOS key mapping for keysym 0x{:X}, skipping", keysym);
    return {};
  }
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", *script};
  auto ran = sys_.processes.run(spec);
  if (!ran) return core::unexpected(Error(fmt::format("osascript failed: {}", ran.error())));
  if (!ran->success) {
    return core::unexpected(Error(fmt::format("osascript key press failed: {}", input::stderr_text(*ran))));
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
      return core::unexpected(Error(fmt::format("osascript type_text failed: {}", input::stderr_text(*ran))));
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
  input_log()->info("Released all modifier keys on session end");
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
  if (!ran->success) return core::unexpected(Error(fmt::format("cliclick failed: {}", input::stderr_text(*ran))));
  return {};
}

core::Expected<void> MacInputHandler::mouse(std::string_view what, std::string_view verb, float x, float y) {
  const auto [px, py] = normalized_to_abs_pixels(x, y);
  input_log()->info("{} at ({}, {}) -> pixels ({}, {})", what, x, y, px, py);
  return cliclick({cliclick_point(verb, px, py)});
}

core::Expected<void> MacInputHandler::tap(float x, float y) { return mouse("Tap", "c", x, y); }

core::Expected<void> MacInputHandler::right_click(float x, float y) { return mouse("Right click", "rc", x, y); }

core::Expected<void> MacInputHandler::drag_start(float x, float y) {
  const auto point = normalized_to_abs_pixels(x, y);
  drag_point_ = point;
  input_log()->info("Drag start at ({}, {}) -> pixels ({}, {})", x, y, point.first, point.second);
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
