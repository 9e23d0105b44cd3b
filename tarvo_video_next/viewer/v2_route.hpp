#pragma once

// The route of one watching session: where its signalling goes and what authenticates it there.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

struct V2Route {
  std::string signalUrl;
  std::string ticket;
  std::string accountId;
  std::string deviceId;
  std::string sessionId;
  std::string relayId;
  std::optional<std::int64_t> routeEpoch;
};

}  // namespace tarvo
