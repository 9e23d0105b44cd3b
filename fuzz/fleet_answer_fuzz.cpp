// The management service's and the configuration API's answers, and the cache file: any text is either
// refused or yields at most 16 allowlisted relays on distinct hosts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/settings/fleet_rules.hpp"

namespace {

void check(const korvel::core::fleet::UrlList& list) {
  using namespace korvel::core;
  if (list.empty() || list.size() > fleet::kMaxOfficialRelays) std::abort();
  std::set<std::string> hosts;
  for (const auto& url : list) {
    if (!fleet::is_allowed_official_relay_url(url)) std::abort();
    if (!hosts.insert(relay_endpoint_key(url)).second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::core;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto fleet_answer = fleet::parse_cloud_fleet(body);
  if (fleet_answer) {
    check(fleet_answer->official_relays);
    if (fleet_answer->revision.empty()) std::abort();
  }
  const auto config = fleet::parse_client_config(body);
  if (config) check(config->official_relays);
  if (const auto cache = fleet::parse_cache(body)) check(cache->official_relays);
  if (config) {
    const auto current = fleet::default_official_urls();
    const auto next = fleet::hysteresis_step(current, config->official_relays, config->official_relays);
    if (next.empty() || next.size() > fleet::kMaxOfficialRelays) std::abort();
    if (config->latest_agent_version) (void)fleet::update_available(config->latest_agent_version);
  }
  return 0;
}
