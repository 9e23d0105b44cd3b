#pragma once

// Reading the management service's relay map: how loaded each relay is.

#include <optional>
#include <string_view>

#include "korvel-agent/net/relay_directory.hpp"

namespace korvel::core::tunnel {

// The load state of every relay of a "/v1/relay-map" answer, keyed by its "url": "full" for "healthy": false,
// else "load"."state" when that is a string, else "normal"; a later element replaces an earlier one of the
// same URL. None when the answer is not one JSON value, has no "relays" array, or any element lacks a string
// "url".
std::optional<RelayLoadMap> parse_relay_map(std::string_view body);

}  // namespace korvel::core::tunnel
