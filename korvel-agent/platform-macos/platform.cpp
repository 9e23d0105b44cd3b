#include "korvel-agent/platform-macos/platform.hpp"

#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/platform-macos/capture.hpp"
#include "korvel-agent/platform-macos/permissions.hpp"
#include "korvel-agent/platform-macos/text.hpp"
#include "korvel-agent/platform-macos/window_list.hpp"

namespace korvel::platform {

namespace {

auto platform_log() { return core::logger("platform::macos"); }

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Holds the system layer's owner; a base listed before the adapter, so it goes after it.
struct KeepAlive {
  std::shared_ptr<void> owner;
};

template <class Impl>
class Kept final : private KeepAlive, public Impl {
 public:
  template <class... Args>
  explicit Kept(std::shared_ptr<void> owner, Args&&... args)
      : KeepAlive{std::move(owner)}, Impl(std::forward<Args>(args)...) {}
};

}  // namespace

const std::vector<std::string> kDiagnosticBaseLines{
    "macOS permission status is surfaced through the local permissions window",
    "If capture returns null, Screen Recording permission is likely missing",
    "If input injection or remote unlock fails, Accessibility permission or cliclick installation may be missing",
};

bool is_grok_title(std::string_view title_in) {
  const std::string title = ascii_lower(title_in);
  for (std::string_view phrase : {"grok build", "grok-build", "grok cli", "grok-cli", "grokbuild"}) {
    if (contains(title, phrase)) return true;
  }
  std::size_t i = 0;
  while (i < title.size()) {
    if (!is_word_char(title[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < title.size() && is_word_char(title[i])) ++i;
    if (std::string_view(title).substr(start, i - start) == "grok") return true;
  }
  return false;
}

core::Expected<void> MacInput::scroll_page(bool direction_up, float, float, float) {
  const std::string title = ascii_lower(handler_.target_window_title());
  const bool bare = is_grok_title(title);
  platform_log()->info("scroll_page mac direction_up={} bare={} title={}", direction_up, bare, platform::quoted(title));
  core::KeyModifiers modifiers;
  modifiers.shift = !bare;
  return handler_.key_press_inner(direction_up ? kKeysymPageUp : kKeysymPageDown, modifiers, false);
}

core::Expected<std::optional<std::string>> MacInput::lock_state() {
  auto locked = handler_.detect_lock_state();
  if (!locked) return core::unexpected(std::move(locked).error());
  if (*locked) return std::optional<std::string>(std::string(kScreenLockedReason));
  return std::optional<std::string>();
}

std::vector<core::PermissionStatusEntry> MacInput::permission_entries() { return macos_permission_entries(sys_); }

std::vector<std::string> MacInput::diagnostic_messages() {
  std::vector<std::string> lines = kDiagnosticBaseLines;
  for (const auto& e : macos_permission_entries(sys_)) {
    if (e.required && e.granted == core::PermissionGrant::NotGranted) {
      lines.push_back(fmt::format("missing required macOS permission: {}", e.key));
    }
  }
  return lines;
}

core::Platform create_platform(const core::Config&, MacSystem sys, std::shared_ptr<void> keep_alive) {
  core::Platform p;
  p.discovery = std::make_unique<Kept<MacDiscovery>>(keep_alive, sys);
  p.capture = std::make_unique<Kept<MacCapture>>(keep_alive, sys);
  p.input = std::make_unique<Kept<MacInput>>(std::move(keep_alive), sys);
  return p;
}

}  // namespace korvel::platform
