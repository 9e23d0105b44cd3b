// Screen lock, unlock and display wake of the macOS input handler.

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/platform-macos/permissions.hpp"
#include "korvel-agent/platform-macos/text.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::platform {

namespace {

using namespace std::chrono_literals;

auto input_lock_log() { return core::logger("platform::macos"); }

constexpr std::string_view kPasswordRequired =
    "unlock.password_required: Desktop unlock password required. Enter the Mac login password once on this phone and "
    "save it";
constexpr std::string_view kAccessibilityMissing =
    "unlock.accessibility: Mac Accessibility not granted. Enable Tarvo-Agent in System Settings \u2192 Privacy & "
    "Security \u2192 Accessibility, then retry";
constexpr std::string_view kStillLocked =
    "unlock.still_locked: Password sent but Mac is still locked. Check the login password, Accessibility, and that "
    "the display is awake (open the lid if closed)";

// Holds a secret and wipes it when it goes.
struct Wiped {
  std::string value;
  ~Wiped() { core::secure_wipe(value.data(), value.size()); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Lock state and unlock

core::Expected<bool> MacInputHandler::detect_lock_state() {
  const auto dict = sys_.window_server.copy_current_session_dictionary();
  if (!dict) {
    input_lock_log()->warn("CGSessionCopyCurrentDictionary returned null \u2014 assuming unlocked");
    return false;
  }
  return dict->screen_is_locked.value_or(false);
}

input::LidState MacInputHandler::read_lid_state() {
  ProcessSpec spec;
  spec.program = "ioreg";
  spec.args = {"-r", "-k", "AppleClamshellState", "-d", "4"};
  auto ran = sys_.processes.run(spec);
  if (!ran || !ran->success) return input::LidState::Unknown;
  return input::parse_lid_state(decode_utf8_lossy(ran->out));
}

core::Expected<void> MacInputHandler::unlock(const std::optional<std::string>& password) {
  auto locked = detect_lock_state();
  if (!locked) return core::unexpected(std::move(locked).error());
  const bool trusted = sys_.accessibility.is_process_trusted();
  if (!*locked) return {};

  if (!password || trim(*password).empty()) return core::unexpected(Error(std::string(kPasswordRequired)));
  Wiped secret{std::string(trim(*password))};

  if (!trusted) {
    const bool prompted = sys_.accessibility.is_process_trusted_with_prompt();
    permissions::open_settings_pane(sys_.processes, "accessibility");
    if (!prompted && !sys_.accessibility.is_process_trusted()) {
      return core::unexpected(Error(std::string(kAccessibilityMissing)));
    }
  }

  const input::LidState lid = read_lid_state();
  const bool woke = wake_display_if_needed();
  const bool lid_closed = lid == input::LidState::Closed;
  sys_.clock.sleep_for(woke ? (lid_closed ? 5000ms : 3500ms) : (lid_closed ? 1200ms : 600ms));

  // The screen may have been unlocked meanwhile; the password goes to nothing but the lock screen.
  locked = detect_lock_state();
  if (!locked) return core::unexpected(std::move(locked).error());
  if (!*locked) {
    input_lock_log()->info("Screen no longer locked before typing the password; nothing typed");
    return {};
  }
  {
    KeyEvent down{0, true, 0, utf8_to_utf16(secret.value)};
    (void)sys_.window_server.post_key_event(down, std::nullopt);
    core::secure_wipe(down.unicode.data(), down.unicode.size() * sizeof(char16_t));
    (void)sys_.window_server.post_key_event(KeyEvent{0, false, 0, {}}, std::nullopt);
  }
  sys_.clock.sleep_for(kUnlockBeforeReturn);

  locked = detect_lock_state();
  if (!locked) return core::unexpected(std::move(locked).error());
  if (!*locked) {
    input_lock_log()->info("Screen no longer locked before Return; Return not sent");
    return {};
  }
  post_keys_to(std::nullopt, {KeyEvent{kVkReturn, true, 0, {}}, KeyEvent{kVkReturn, false, 0, {}}});

  for (int pause = 0; pause <= kUnlockCheckPauses; ++pause) {
    if (pause > 0) sys_.clock.sleep_for(kUnlockCheckInterval);
    locked = detect_lock_state();
    if (!locked) return core::unexpected(std::move(locked).error());
    if (!*locked) return {};
  }
  locked = detect_lock_state();
  if (!locked) return core::unexpected(std::move(locked).error());
  if (!*locked) return {};
  return core::unexpected(Error(std::string(kStillLocked)));
}

// ---------------------------------------------------------------------------------------------------------
// Display wake

void MacInputHandler::stop_child(std::unique_ptr<ChildProcess>& child) {
  if (!child) return;
  (void)child->kill();
  (void)child->wait();
  child.reset();
}

void MacInputHandler::hold_display_wake() {
  {
    std::lock_guard lock(display_wake_mutex_);
    if (display_wake_.holders != UINT32_MAX) ++display_wake_.holders;
    input_lock_log()->info("Display wake hold taken (holders={})", display_wake_.holders);
  }
  ensure_caffeinate_running("hold");
}

void MacInputHandler::release_display_wake() {
  std::lock_guard lock(display_wake_mutex_);
  if (display_wake_.holders == 0) return;
  --display_wake_.holders;
  if (display_wake_.holders > 0) {
    input_lock_log()->info("Display wake hold released (remaining holders={})", display_wake_.holders);
    return;
  }
  std::unique_ptr<ChildProcess> child = std::move(display_wake_.child);
  if (!child) return;
  if (auto killed = child->kill(); !killed) {
    input_lock_log()->warn("Failed to kill caffeinate: {}", killed.error());
  } else {
    input_lock_log()->info("Released display wake (caffeinate killed)");
  }
  (void)child->wait();
}

void MacInputHandler::ensure_caffeinate_running(std::string_view reason) {
  std::lock_guard lock(display_wake_mutex_);
  auto& child = display_wake_.child;
  if (child) {
    auto status = child->try_wait();
    if (status && !*status) {
      input_lock_log()->info("Display already awake via caffeinate ({}, holders={})", reason, display_wake_.holders);
      return;
    }
    if (status) {
      input_lock_log()->info("Previous caffeinate exited (exit status: {}); restarting ({})", **status, reason);
      child.reset();
    } else {
      input_lock_log()->warn("caffeinate try_wait failed: {}; restarting", status.error());
      stop_child(child);
    }
  }
  ProcessSpec spec;
  spec.program = "caffeinate";
  spec.args = {"-d", "-u"};
  spec.capture_output = false;
  auto started = sys_.processes.spawn(spec);
  if (!started) {
    input_lock_log()->warn("caffeinate -du failed ({}): {}", reason, started.error());
    return;
  }
  child = std::move(*started);
  input_lock_log()->info("Started caffeinate -du ({}, holders={})", reason, display_wake_.holders);
}

bool MacInputHandler::wake_display_if_needed() {
  {
    std::lock_guard lock(display_wake_mutex_);
    auto& child = display_wake_.child;
    if (child) {
      auto status = child->try_wait();
      if (status && !*status) return false;  // already held awake
      child.reset();
    }
  }
  ProcessSpec spec;
  spec.program = "caffeinate";
  spec.args = {"-u", "-t", "8"};
  spec.capture_output = false;
  auto started = sys_.processes.spawn(spec);
  if (!started) {
    input_lock_log()->warn("caffeinate failed: {}, proceeding without wake", started.error());
    return false;
  }
  input_lock_log()->info("Waking display via caffeinate -u");
  return true;
}

std::uint32_t MacInputHandler::display_wake_holders() {
  std::lock_guard lock(display_wake_mutex_);
  return display_wake_.holders;
}

}  // namespace korvel::platform
