#pragma once

// The agent's start-up on the main thread: logging, settings, the single-instance lock, the identity key, the
// pairing store, the shared cells and the control channel; then the menu, the runtime thread, the banner, and
// the main run loop for the rest of the process's life.

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/app/app_host.hpp"
#include "korvel-agent/app/launcher.hpp"
#include "korvel-agent/app/power.hpp"
#include "korvel-agent/app/simulated_mac.hpp"
#include "korvel-agent/app/tray.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/platform-macos/system.hpp"

namespace korvel::app {

inline constexpr char kPowerAssertionName[] = "Tarvo-Agent active";
inline constexpr rlim_t kOpenFilesTarget = 10240;
// Shorter tokens are warned about at start-up: they can be guessed.
inline constexpr std::size_t kShortTokenCharacters = 16;

// What the start-up takes from the process around it.
struct AgentEnvironment {
  AppHost& host;
  PowerManager& power;
  Launcher& launcher;
  platform::ProcessRunner& runner;  // hostname, ifconfig
  std::FILE* banner_out = stdout;
  // Told the menu's handle once it exists (the process's signal handling uses it).
  std::function<void(const TrayHandle&)> on_tray;
};

// The soft limit to set: the smaller of the hard limit and 10240, when that is above the soft limit.
std::optional<rlim_t> open_files_target(rlim_t soft, rlim_t hard);
// Raises the soft open-files limit; failures are silent.
void raise_open_files_limit();

// The start-up banner: title, port, the token as "***", one connect line per address, a closing rule. A port
// that cannot be bound (another program holds it) is marked as such.
std::string banner_text(std::uint16_t port, const std::vector<std::string>& addresses, bool port_in_use = false);

// The settings folder and its "config.toml" hold the token: when they exist and others may use them, the
// group and other permission bits are cleared (0755 becomes 0700, 0644 becomes 0600), logged once. A shared
// folder with the sticky bit (a temporary folder) is left alone with a warning, and so is what another user
// owns (root aside). Returns what was changed.
std::vector<std::filesystem::path> restrict_settings_access(const std::filesystem::path& folder);

// Settings that another user can change (their token with them) are refused: a folder or "config.toml" owned
// by another user (root aside), or one that others may still write. The error says why and how to mend it.
core::Expected<void> refuse_settings_others_can_change(const std::filesystem::path& folder);

// Characters (code points) of the token, for the warning about short tokens.
std::size_t token_characters(std::string_view token);

// The whole process: returns after the run loop ends, or with the error that stops start-up.
core::Expected<void> agent_main(AgentEnvironment& env);

}  // namespace korvel::app
