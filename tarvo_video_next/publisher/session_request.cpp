#include "tarvo_video_next/publisher/session_request.hpp"

namespace tarvo {

std::optional<RelaySessionRequest> readSessionRequest(const Json& message) {
  const auto generation = json::numberOrAbsent(message, "generation");
  const auto routeEpoch = json::numberOrAbsent(message, "route_epoch");
  const Json* sessionId = json::find(message, "session_id");
  const Json* mode = json::find(message, "mode");
  const Json* recovery = json::find(message, "recovery");
  if (sessionId == nullptr || !sessionId->is_string() || sessionId->get_ref<const std::string&>().empty() ||
      !generation || *generation < 0 || !routeEpoch || *routeEpoch < 1 || mode == nullptr ||
      (*mode != "view" && *mode != "control") || recovery == nullptr || !recovery->is_boolean()) {
    return std::nullopt;
  }
  RelaySessionRequest request;
  request.sessionId = sessionId->get<std::string>();
  request.generation = *generation;
  request.routeEpoch = *routeEpoch;
  request.mode = mode->get<std::string>();
  request.recovery = recovery->get<bool>();
  return request;
}

}  // namespace tarvo
