#include "korvel-agent/app/tray.hpp"

#include "korvel-agent/app/tray_menu.hpp"
#include "korvel-agent/settings/config.hpp"

namespace korvel::app {

void TrayHandle::refresh() const {
  if (!delegate_) return;
  delegate_->request_refresh();
}

void TrayHandle::set_relay_url(std::optional<std::string> url) const {
  if (!delegate_) return;
  if (auto state = delegate_->state()) {
    std::lock_guard lock(state->relay_url_mutex);
    state->relay_url = std::move(url);
  }
}

core::Expected<void> update_bool_in_config(const std::filesystem::path& folder, std::string_view key, bool value) {
  return core::config::set_config_bool(folder, key, value);
}

core::Expected<void> update_string_in_config(const std::filesystem::path& folder, std::string_view key,
                                             std::string_view value) {
  if (value.find_first_of("\"\\\n") != std::string_view::npos) {
    return core::unexpected(core::Error("value contains characters not allowed in a TOML basic string"));
  }
  return core::config::set_config_string(folder, key, value);
}

}  // namespace korvel::app
