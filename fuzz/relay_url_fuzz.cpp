// Relay URLs come from the settings file, the environment and the fleet's answers: the URL readers must
// never fail on any text, and their answers must agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/settings/fleet_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::core;
  const std::string url(reinterpret_cast<const char*>(data), size);
  const auto host = relay_url_host(url);
  const auto address = relay_host_port(url);
  const auto probe = normalize_probe_url(url);
  if (address && !host) std::abort();
  if (probe) {
    if (!address) std::abort();
    // A probe URL is its own probe URL.
    if (normalize_probe_url(*probe) != probe) std::abort();
  }
  if (fleet::is_allowed_official_relay_url(url) && !host) std::abort();

  // The list operations over the input split at new lines.
  std::vector<std::string> urls;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= url.size(); ++i) {
    if (i == url.size() || url[i] == '\n') {
      urls.push_back(url.substr(start, i - start));
      start = i + 1;
    }
  }
  const auto dual = dual_from_ordered(urls);
  if (urls.empty() != !dual.primary) std::abort();
  const auto plan = recompute_dual_pair(urls.back(), urls, 2, urls);
  if (plan.standby.size() > 2 || plan.primary.empty()) std::abort();
  const auto kept = fleet::validate_l1_relays(urls);
  if (kept.size() > fleet::kMaxOfficialRelays) std::abort();
  return 0;
}
