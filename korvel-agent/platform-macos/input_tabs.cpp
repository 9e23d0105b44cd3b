// Clipboard, terminal tabs and window resize of the macOS input handler.

#include <algorithm>

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/platform-macos/text.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::platform {

namespace {

auto input_tabs_log() { return core::logger("platform::macos"); }

constexpr std::int32_t kMinWindowSide = 200;

void wipe(std::string& s) {
  core::secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace


// ---------------------------------------------------------------------------------------------------------
// Resize

core::Expected<void> MacInputHandler::resize_window(std::uint64_t window_id, std::int32_t dw, std::int32_t dh) {
  const auto bounds = get_window_bounds_by_id();
  if (!bounds) return core::unexpected(Error(fmt::format("macOS resize: could not read bounds for window {}", window_id)));
  // A display narrower than the smallest window keeps the smallest window.
  const auto clamp_side = [](std::int64_t side, std::uint32_t screen) {
    const std::int64_t hi = std::max<std::int64_t>(kMinWindowSide, screen);
    return std::clamp<std::int64_t>(side, kMinWindowSide, hi);
  };
  const double width = static_cast<double>(clamp_side(std::int64_t{bounds->width} + dw, screen_width_));
  const double height = static_cast<double>(clamp_side(std::int64_t{bounds->height} + dh, screen_height_));

  const auto pid = target_pid();
  if (!pid) return core::unexpected(Error(fmt::format("macOS resize: no target_pid for window {}", window_id)));
  if (!sys_.accessibility.application_exists(*pid)) {
    return core::unexpected(Error(fmt::format("AXUIElementCreateApplication null for pid {}", *pid)));
  }
  const AxWindows windows = sys_.accessibility.copy_windows(*pid);
  if (windows.error != kAxSuccess || !windows.windows) {
    return core::unexpected(
        Error(fmt::format("AXWindows copy failed pid={} err={} (Accessibility granted?)", *pid, windows.error)));
  }
  int err = kAxErrorAttributeUnsupported;
  for (const auto& w : *windows.windows) {
    if (!w.window_number || *w.window_number != window_id) continue;
    err = sys_.accessibility.set_size(*pid, w, width, height);
    break;
  }
  if (err != kAxSuccess) {
    return core::unexpected(Error(fmt::format("macOS AXSize set failed for window {} err={}", window_id, err)));
  }
  input_tabs_log()->info("Resized window {} via AXSize to {}x{}", window_id, width, height);
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Clipboard

core::Expected<std::string> MacInputHandler::get_clipboard() {
  ProcessSpec spec;
  spec.program = "pbpaste";
  auto ran = sys_.processes.run(spec);
  if (!ran) return core::unexpected(Error(fmt::format("pbpaste failed: {}", ran.error())));
  if (!ran->success) {
    Error e(fmt::format("pbpaste failed: {}", ran->timed_out ? "no answer in time" : decode_utf8_lossy(ran->err)));
    wipe(ran->out);
    return core::unexpected(std::move(e));
  }
  std::string text = decode_utf8_lossy(ran->out);
  wipe(ran->out);
  return text;
}

core::Expected<void> MacInputHandler::set_clipboard_and_paste(const std::string& text) {
  ensure_window_focused();
  input_tabs_log()->info("Setting clipboard ({} bytes) and pasting", text.size());

  ProcessSpec spec;
  spec.program = "pbcopy";
  spec.env = {{"LANG", "en_US.UTF-8"}};
  spec.input = text;
  auto ran = sys_.processes.run(spec);
  wipe(*spec.input);
  if (!ran) return core::unexpected(Error(fmt::format("pbcopy not available: {}", ran.error())));
  if (!ran->success) return core::unexpected(Error("pbcopy failed"));

  sys_.clock.sleep_for(kPasteSettle);

  // To the target process when it is known, else to the system-wide stream.
  const auto pid = target_pid();
  post_keys_to(pid, {KeyEvent{kVkCommand, true, kEventFlagCommand, {}}, KeyEvent{kVkV, true, kEventFlagCommand, {}},
                     KeyEvent{kVkV, false, kEventFlagCommand, {}}, KeyEvent{kVkCommand, false, 0, {}}});
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Tabs

TabHost MacInputHandler::tab_host() const {
  const std::string id = bundle_id();
  if (id == "com.googlecode.iterm2") return TabHost::Iterm2;
  if (id == "com.apple.Terminal") return TabHost::Terminal;
  if (id == kWaveBundleId) return TabHost::Wave;
  return TabHost::Unsupported;
}

core::Expected<std::vector<core::TabInfo>> MacInputHandler::list_tabs() {
  ensure_window_focused();
  const TabHost host = tab_host();
  if (host != TabHost::Iterm2 && host != TabHost::Terminal) return std::vector<core::TabInfo>{};
  const bool iterm = host == TabHost::Iterm2;
  const auto out = run_osascript_timed(sys_.processes, sys_.clock, backoff_,
                                       iterm ? input::kItermListTabsScript : input::kTerminalListTabsScript,
                                       kProbeTimeout);
  if (!out) {
    return core::unexpected(
        Error(fmt::format("{} list_tabs: osascript failed or timed out", iterm ? "iTerm2" : "Terminal")));
  }
  return input::parse_tab_lines(*out);
}

core::Expected<TabSwitch> MacInputHandler::run_tab_script(std::string_view app, const std::string& script) {
  const auto out = run_osascript_timed(sys_.processes, sys_.clock, backoff_, script, kProbeTimeout);
  if (!out) return core::unexpected(Error(fmt::format("{} tab select: osascript failed or timed out", app)));
  const std::string_view answer = trim(*out);
  if (answer == "ok") return TabSwitch::Switched;
  if (answer == "single") return TabSwitch::SingleTab;
  return core::unexpected(Error(fmt::format("{} tab select: unexpected output {}", app, platform::quoted(answer))));
}

core::Expected<TabSwitch> MacInputHandler::iterm2_select(const TabStep& step) {
  return run_tab_script("iTerm2", input::iterm2_tab_script(step));
}

core::Expected<TabSwitch> MacInputHandler::terminal_select(const TabStep& step) {
  return run_tab_script("Terminal", input::terminal_tab_script(step));
}

core::Expected<void> MacInputHandler::select_tab(std::uint32_t tab_index) {
  if (tab_index == 0) return core::unexpected(Error("tab index is 1-based"));
  ensure_window_focused();
  core::Expected<TabSwitch> r = core::unexpected(Error("tab selection is not supported for this terminal"));
  switch (tab_host()) {
    case TabHost::Iterm2: r = iterm2_select(TabStep::selecting(tab_index)); break;
    case TabHost::Terminal: r = terminal_select(TabStep::selecting(tab_index)); break;
    case TabHost::Wave:
    case TabHost::Unsupported: break;
  }
  if (!r) return core::unexpected(std::move(r).error());
  return {};
}

core::Expected<void> MacInputHandler::system_events_tab_shortcut(std::uint16_t forward_code,
                                                                 std::uint16_t backward_code, bool with_shift,
                                                                 bool forward) {
  const std::uint16_t code = forward ? forward_code : backward_code;
  const ScriptOutput r =
      input::run_osascript_with_output(sys_.processes, input::system_events_tab_shortcut_script(code, with_shift));
  if (r.success) return {};
  return core::unexpected(Error(fmt::format("tab shortcut osascript failed: {}", trim(r.err))));
}

core::Expected<void> MacInputHandler::cycle_tab(core::TabCycleDirection direction) {
  ensure_window_focused();
  const bool forward = direction == core::TabCycleDirection::Next;
  switch (tab_host()) {
    case TabHost::Wave: {
      const ScriptOutput r = input::run_osascript_with_output(
          sys_.processes, input::wave_shortcut_script(forward ? kVkRightBracket : kVkLeftBracket));
      if (r.success) return {};
      return core::unexpected(Error(fmt::format("Wave tab shortcut failed: {}", trim(r.err))));
    }
    case TabHost::Unsupported:
      return system_events_tab_shortcut(kVkRightBracket, kVkLeftBracket, true, forward);
    case TabHost::Terminal: {
      auto r = terminal_select(TabStep::moving(forward));
      if (r) return {};
      input_tabs_log()->info("Terminal tab AppleScript failed ({}); falling back to the keyboard shortcut", r.error());
      return system_events_tab_shortcut(kVkRightBracket, kVkLeftBracket, true, forward);
    }
    case TabHost::Iterm2: {
      auto r = iterm2_select(TabStep::moving(forward));
      if (r) return {};
      input_tabs_log()->info("iTerm2 tab AppleScript failed ({}); falling back to the keyboard shortcut", r.error());
      return system_events_tab_shortcut(kVkRightArrow, kVkLeftArrow, false, forward);
    }
  }
  return {};
}

}  // namespace korvel::platform
