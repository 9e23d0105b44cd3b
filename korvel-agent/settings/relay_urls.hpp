#pragma once

// Telling official relay URLs from others. The relay URL lists themselves are members of `Config`
// (config.hpp), defined in relay_urls.cpp.

#include <array>
#include <string_view>
#include <vector>
#include <string>

namespace korvel::core::config {

// The built-in official relays; compared only by host key. The first three are the fleet's defaults.
inline constexpr std::array<std::string_view, 7> kBuiltinOfficialRelays = {
    "wss://tarvonat1.tarvo.app",     "wss://tarvonat2.tarvo.app", "wss://tarvonat3.tarvo-relay.net",
    "wss://relay.tarvo.app",         "wss://relay-eu.tarvo.app",  "wss://relay.tarvo-relay.net",
    "wss://nat.tarvo-relay.net"};

// Whether `url` names an official relay: a built-in host, a numbered official host ("<prefix><n>" with n
// at least 2 under an official domain, allowlisted), or a host of the effective official list.
bool is_official_relay_url(std::string_view url, const std::vector<std::string>& effective_official);
// The same against the fleet's current effective official list.
bool is_official_relay_url(std::string_view url);

}  // namespace korvel::core::config
