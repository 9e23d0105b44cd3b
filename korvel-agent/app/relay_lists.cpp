#include "korvel-agent/app/relay_lists.hpp"

#include <algorithm>
#include <cstdlib>

#include "korvel-agent/core/text.hpp"

namespace korvel::app::relays {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool official_nat_enabled(const core::Config& config) {
  if (config.enable_official_nat) return true;
  const char* env = std::getenv("TARVO_ENABLE_OFFICIAL_NAT");
  if (!env) return false;
  const std::string v = lower(core::trim_unicode_space(env));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::vector<std::string> explicit_relay_urls(const core::Config& config) {
  std::vector<std::string> urls = config.relay_urls;
  if (config.relay_url) {
    const std::string one(core::trim_unicode_space(*config.relay_url));
    if (!one.empty() && std::find(urls.begin(), urls.end(), one) == urls.end()) urls.push_back(one);
  }
  if (urls.empty()) {
    if (const char* env = std::getenv("TARVO_RELAY_URL")) {
      const std::string one(core::trim_unicode_space(env));
      if (!one.empty()) urls.push_back(one);
    }
  }
  return urls;
}

std::vector<std::string> all_relay_urls(const core::Config& config) { return explicit_relay_urls(config); }

std::optional<std::string> agent_update_available() { return std::nullopt; }

void fleet_init(const std::filesystem::path&) {}

core::Awaitable<void> fleet_refresh_loop(std::filesystem::path, SharedFlag) { co_return; }

}  // namespace korvel::app::relays
