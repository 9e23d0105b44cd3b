#pragma once

// Opens a watching session to another device of the account and renews its route when the viewer fails
// over: it creates the session at the account service, hands the viewer the first route, and on a failure
// asks for a route on the relay the session is not using, so two relays alternate.

#include <functional>
#include <optional>
#include <string>

#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/task.hpp"
#include "tarvo_video_next/rtc/session_access.hpp"
#include "tarvo_video_next/viewer/v2_route.hpp"

namespace tarvo {

class AgentBackend;

class PhoneSessionServices {
 public:
  using ConnectViewer = std::function<Task<void>(V2Route route, SessionAccessMode mode)>;

  PhoneSessionServices(AgentBackend& api, ConnectViewer connectViewer);

  // Nothing when the viewer was started; else the text to show.
  Task<std::optional<std::string>> connect(Device device);
  // A route on the session's other relay; nothing when there is none or the service refused. Never throws.
  Task<std::optional<V2Route>> renewRoute(V2Route failed, std::string failure);

  const std::optional<std::string>& sessionId() const { return sessionId_; }
  const std::optional<std::string>& alternateRelayId() const { return alternateRelayId_; }

 private:
  std::optional<std::string> currentAccountId() const;

  AgentBackend& api_;
  ConnectViewer connectViewer_;
  std::optional<std::string> sessionId_;
  std::optional<std::string> alternateRelayId_;
};

}  // namespace tarvo
