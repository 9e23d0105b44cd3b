#pragma once

// What other threads and modules use of the menu: the handle through which they ask the main thread for a
// rebuild, the table of terminal choices, and the single-key rewrites of "config.toml".

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel-agent/base/result.hpp"

namespace korvel::app {

class TrayDelegate;

struct TerminalType {
  std::string_view label;
  std::string_view key;  // stored as preferred_terminal; empty: automatic
};

inline constexpr std::array<TerminalType, 8> TERMINAL_TYPES = {{
    {"Auto (running / last used)", ""},
    {"Terminal", "Terminal"},
    {"iTerm2", "iTerm"},
    {"Alacritty", "Alacritty"},
    {"WezTerm", "WezTerm"},
    {"kitty", "kitty"},
    {"Ghostty", "Ghostty"},
    {"Wave", "Wave"},
}};

// The menu's delegate as other threads see it. Copyable; may be empty.
class TrayHandle {
 public:
  TrayHandle() = default;
  explicit TrayHandle(std::shared_ptr<TrayDelegate> delegate) : delegate_(std::move(delegate)) {}

  // Asks the main thread to rebuild the menu, without waiting; nothing when the handle is empty.
  void refresh() const;
  // Replaces the menu state's relay QR URL under its lock; nothing when there is no menu state.
  void set_relay_url(std::optional<std::string> url) const;
  bool empty() const { return !delegate_; }
  const std::shared_ptr<TrayDelegate>& delegate() const { return delegate_; }

 private:
  std::shared_ptr<TrayDelegate> delegate_;
};

// "enable_official_nat = true": rewrites the key's line of "config.toml" in `folder`, keeping every other
// line as written.
core::Expected<void> update_bool_in_config(const std::filesystem::path& folder, std::string_view key, bool value);
// `key = "value"` likewise; a value with a double quote, a backslash or a line feed is refused with "value
// contains characters not allowed in a TOML basic string" and nothing is touched. An empty value clears the key.
core::Expected<void> update_string_in_config(const std::filesystem::path& folder, std::string_view key,
                                             std::string_view value);

}  // namespace korvel::app
