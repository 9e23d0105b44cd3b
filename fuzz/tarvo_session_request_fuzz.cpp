// A relay's "session_requested" message: reading it gives a request that keeps every rule, nothing, or a
// TypeError for a generation or route epoch of another type than a number; never anything else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/publisher/session_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  Json message;
  try {
    message = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FormatException&) {
    return 0;
  }
  std::optional<RelaySessionRequest> request;
  try {
    request = readSessionRequest(message);
  } catch (const TypeError&) {
    return 0;
  }
  if (request && (request->sessionId.empty() || request->generation < 0 || request->routeEpoch < 1 ||
                  (request->mode != "view" && request->mode != "control"))) {
    std::abort();
  }
  return 0;
}
