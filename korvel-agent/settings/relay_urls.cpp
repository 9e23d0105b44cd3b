#include "korvel-agent/settings/relay_urls.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "korvel-agent/base/env.hpp"
#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/settings/fleet.hpp"

namespace korvel::core {

namespace {

std::string host_of(std::string_view url) { return relay_url_host(url).value_or(std::string()); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool has_host_of(const std::vector<std::string>& list, const std::string& host) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& url) { return host_of(url) == host; });
}

}  // namespace

std::vector<std::string> Config::explicit_relay_urls() const {
  std::vector<std::string> urls = relay_urls;
  if (relay_url) {
    const std::string_view trimmed = common::trim_unicode_space(*relay_url);
    if (!trimmed.empty() && !contains(urls, trimmed)) urls.emplace_back(trimmed);
  }
  if (urls.empty()) {
    if (const auto value = env_text("TARVO_RELAY_URL")) {
      const std::string_view trimmed = common::trim_unicode_space(*value);
      if (!trimmed.empty()) urls.emplace_back(trimmed);
    }
  }
  return urls;
}

bool Config::official_nat_enabled() const {
  if (enable_official_nat) return true;
  const auto value = env_text("TARVO_ENABLE_OFFICIAL_NAT");
  if (!value) return false;
  std::string word(common::trim_unicode_space(*value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::vector<std::string> Config::relay_urls_with_official(const std::vector<std::string>& effective_official) const {
  std::vector<std::string> urls = explicit_relay_urls();
  if (!official_nat_enabled()) return urls;
  std::erase_if(urls, [&](const std::string& url) {
    return config::is_official_relay_url(url, effective_official) && !has_host_of(effective_official, host_of(url));
  });
  for (const auto& url : effective_official) {
    if (!contains(urls, url)) urls.push_back(url);
  }
  return urls;
}

std::vector<std::string> Config::all_relay_urls() const {
  return relay_urls_with_official(fleet::effective_official_urls());
}

namespace config {

Expected<void> check_environment() {
  if (const auto value = env_text("TARVO_RELAY_URL")) {
    const std::size_t length = common::trim_unicode_space(*value).size();
    if (length > kMaxRelayUrlBytes) {
      return unexpected(Error("TARVO_RELAY_URL is " + std::to_string(length) + " bytes long (at most " +
                              std::to_string(kMaxRelayUrlBytes) + ")"));
    }
  }
  return {};
}

bool is_official_relay_url(std::string_view url, const std::vector<std::string>& effective_official) {
  const std::string host = host_of(url);
  for (const auto builtin : kBuiltinOfficialRelays) {
    if (host_of(builtin) == host) return true;
  }
  if (fleet::is_allowed_official_relay_url(url)) {
    const std::string_view label = std::string_view(host).substr(0, host.find('.'));
    if (label.starts_with(fleet::kOfficialRelayPrefix)) {
      const std::string_view digits = label.substr(fleet::kOfficialRelayPrefix.size());
      std::uint32_t number = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && number >= 2) return true;
    }
  }
  return has_host_of(effective_official, host);
}

bool is_official_relay_url(std::string_view url) { return is_official_relay_url(url, fleet::effective_official_urls()); }

}  // namespace config
}  // namespace korvel::core
