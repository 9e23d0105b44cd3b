// The fleet configuration's rules: allowlist, validation, answers, smoothing and versions.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "korvel-agent/base/env.hpp"
#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/settings/fleet_rules.hpp"

namespace korvel::core::fleet {

namespace {

using json = nlohmann::json;

std::string host_of(std::string_view url) { return relay_url_host(url).value_or(std::string()); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The string items of a JSON array, validated.
UrlList validated_strings(const json& array) {
  UrlList strings;
  for (const auto& item : array) {
    if (item.is_string()) strings.push_back(item.get<std::string>());
  }
  return validate_l1_relays(strings);
}

std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

UrlList default_official_urls() { return UrlList(kDefaultOfficialRelays.begin(), kDefaultOfficialRelays.end()); }

bool is_allowed_official_relay_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || url.substr(0, sep) != "wss") return false;
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find('/'));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (all_digits(host.substr(colon + 1)) && host.substr(0, colon).find('.') != std::string_view::npos) {
      host = host.substr(0, colon);
    }
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string name = lower_ascii(host);
  const auto dot = name.find('.');
  if (dot == std::string::npos) return false;
  const std::string_view label = std::string_view(name).substr(0, dot);
  const std::string_view domain = std::string_view(name).substr(dot + 1);
  if (!label.starts_with(kOfficialRelayPrefix) || !all_digits(label.substr(kOfficialRelayPrefix.size()))) {
    return false;
  }
  return std::find(kOfficialRelayDomains.begin(), kOfficialRelayDomains.end(), domain) != kOfficialRelayDomains.end();
}

UrlList validate_l1_relays(const UrlList& urls) {
  UrlList kept;
  std::set<std::string> hosts;
  for (const auto& url : urls) {
    if (kept.size() >= kMaxOfficialRelays) break;
    if (!is_allowed_official_relay_url(url)) continue;
    if (!hosts.insert(host_of(url)).second) continue;
    kept.push_back(url);
  }
  return kept;
}

UrlList resolve_official_urls(const std::optional<UrlList>& urls) {
  if (urls && !urls->empty()) return *urls;
  return default_official_urls();
}

std::optional<CloudFleet> parse_cloud_fleet(std::string_view body) {
  const auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto revision = doc->find("revision");
  if (revision == doc->end() || !revision->is_string() || revision->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const auto relays = doc->find("official_relays");
  if (relays == doc->end() || !relays->is_array() || relays->empty() || relays->size() > kMaxOfficialRelays) {
    return std::nullopt;
  }
  CloudFleet fleet{revision->get<std::string>(), validated_strings(*relays)};
  if (fleet.official_relays.empty()) return std::nullopt;
  return fleet;
}

std::optional<L1Snapshot> parse_client_config(std::string_view body) {
  const auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto relays = doc->find("official_relays");
  if (relays == doc->end() || !relays->is_array()) return std::nullopt;
  L1Snapshot snapshot;
  snapshot.official_relays = validated_strings(*relays);
  if (snapshot.official_relays.empty()) return std::nullopt;
  const auto version = doc->find("latest_agent_version");
  if (version != doc->end() && version->is_string()) snapshot.latest_agent_version = version->get<std::string>();
  return snapshot;
}

UrlList hysteresis_step(const UrlList& current, const std::optional<UrlList>& previous_candidates,
                        const UrlList& candidates) {
  if (!previous_candidates) {
    return UrlList(candidates.begin(), candidates.begin() + std::min(candidates.size(), kMaxOfficialRelays));
  }
  std::set<std::string> previous_hosts;
  for (const auto& url : *previous_candidates) previous_hosts.insert(host_of(url));
  std::set<std::string> current_hosts;
  for (const auto& url : current) current_hosts.insert(host_of(url));
  std::set<std::string> candidate_hosts;
  for (const auto& url : candidates) candidate_hosts.insert(host_of(url));

  UrlList result;
  std::set<std::string> taken;
  for (const auto& url : candidates) {
    if (result.size() >= kMaxOfficialRelays) break;
    const std::string host = host_of(url);
    if ((previous_hosts.contains(host) || current_hosts.contains(host)) && taken.insert(host).second) {
      result.push_back(url);
    }
  }
  for (const auto& url : current) {
    if (result.size() >= kMaxOfficialRelays) break;
    const std::string host = host_of(url);
    if (previous_hosts.contains(host) && !candidate_hosts.contains(host) && taken.insert(host).second) {
      result.push_back(url);
    }
  }
  // Two answers in a row that share nothing with each other or with the list in use leave no relay to
  // admit; keep the list in use rather than dropping every official relay.
  if (result.empty() && !current.empty()) return current;
  return result;
}

UrlList config_bases(const UrlList& builtin) {
  UrlList bases;
  if (const auto value = env_text("TARVO_CLIENT_CONFIG_BASES")) {
    std::string_view rest = *value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = common::trim_unicode_space(rest.substr(0, comma));
      if (!piece.empty()) bases.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return bases.empty() ? builtin : bases;
}

UrlList config_bases() { return config_bases(UrlList(kConfigBases.begin(), kConfigBases.end())); }

std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> triple{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (!all_digits(part)) return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), triple[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      text.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;  // a fourth part, even an empty one
    }
  }
  return triple;
}

std::optional<std::string> update_available(const std::optional<std::string>& latest) {
  if (!latest) return std::nullopt;
  const auto theirs = parse_version_triple(*latest);
  const auto ours = parse_version_triple(kAgentVersion);
  if (!theirs || !ours || !(*theirs > *ours)) return std::nullopt;
  return latest;
}

unsigned pseudo_jitter_secs(const Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return 10;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return 10 + static_cast<unsigned>(nanos % 3);
}

std::optional<CacheContent> parse_cache(std::string_view text) {
  const auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto relays = doc->find("official_relays");
  if (relays == doc->end() || !relays->is_array()) return std::nullopt;
  CacheContent content;
  content.official_relays = validated_strings(*relays);
  if (content.official_relays.empty()) return std::nullopt;
  const auto revision = doc->find("cloud_revision");
  if (revision != doc->end() && revision->is_string() && !revision->get_ref<const std::string&>().empty()) {
    content.cloud_revision = revision->get<std::string>();
  }
  return content;
}

}  // namespace korvel::core::fleet
