#pragma once

// What the shell uses of the relay URL lists and the fleet configuration.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel-agent/app/task_control.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/settings/config.hpp"

namespace korvel::app::relays {

bool official_nat_enabled(const core::Config& config);
std::vector<std::string> all_relay_urls(const core::Config& config);
std::vector<std::string> explicit_relay_urls(const core::Config& config);
std::optional<std::string> agent_update_available();
void fleet_init(const std::filesystem::path& cache);
core::Awaitable<void> fleet_refresh_loop(std::filesystem::path cache, SharedFlag official_nat);

}  // namespace korvel::app::relays
