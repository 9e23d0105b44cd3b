#include "korvel-agent/app/relay_lists.hpp"

#include "korvel-agent/settings/fleet.hpp"

namespace korvel::app::relays {

bool official_nat_enabled(const core::Config& config) { return config.official_nat_enabled(); }

std::vector<std::string> all_relay_urls(const core::Config& config) { return config.all_relay_urls(); }

std::vector<std::string> explicit_relay_urls(const core::Config& config) { return config.explicit_relay_urls(); }

std::optional<std::string> agent_update_available() { return core::fleet::agent_update_available(); }

void fleet_init(const std::filesystem::path& cache) { core::fleet::init_from_cache_or_defaults(cache); }

core::Awaitable<void> fleet_refresh_loop(std::filesystem::path cache, SharedFlag official_nat) {
  return core::fleet::refresh_loop(std::move(cache), std::move(official_nat));
}

}  // namespace korvel::app::relays
