#pragma once

// A relay's "session_requested" message as the sharing side reads it. Free of Qt (the fuzz target links it
// on strict JSON alone).

#include <cstdint>
#include <optional>
#include <string>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

struct RelaySessionRequest {
  std::string sessionId;
  std::int64_t generation = 0;  // the number's integer part
  std::int64_t routeEpoch = 0;
  std::string mode;  // "view" or "control"
  bool recovery = false;
};

// The request when it is valid: `session_id` a non-empty text, `generation` a number whose integer part is
// at least 0, `route_epoch` one whose integer part is at least 1, `mode` "view" or "control", `recovery` a
// boolean. Nothing when it is not. A `generation` or `route_epoch` present with another type than a number
// is a TypeError.
std::optional<RelaySessionRequest> readSessionRequest(const Json& message);

}  // namespace tarvo
