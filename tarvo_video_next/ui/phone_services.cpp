#include "tarvo_video_next/ui/phone_services.hpp"

#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/ui/error_message.hpp"

namespace tarvo {

namespace {

void record(const std::string& name, const Json& data) {
  try {
    Diag::instance().event(name, data);
  } catch (const std::exception&) {
    // Data that cannot be encoded is not recorded.
  }
}

// The error's text as the diagnostics keep it.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

PhoneSessionServices::PhoneSessionServices(AgentBackend& api, ConnectViewer connectViewer)
    : api_(api), connectViewer_(std::move(connectViewer)) {}

std::optional<std::string> PhoneSessionServices::currentAccountId() const {
  const auto& session = api_.cachedSession();
  if (!session) return std::nullopt;
  return session->account.accountId;
}

Task<std::optional<std::string>> PhoneSessionServices::connect(Device device) {
  Json entry{{"mode", "control"}, {"device", device.deviceId}, {"v2", true}};
  record("entry_mode", entry);
  std::exception_ptr error;
  try {
    std::vector<std::string> scopes{"view", "control"};
    auto creating = api_.createSession(device.deviceId, "control", std::move(scopes));
    SessionRequest session = co_await std::move(creating);
    if (session.routes.empty()) throw StateError("session has no routes");
    sessionId_ = session.sessionId;
    alternateRelayId_ = session.routes.size() >= 2 ? std::optional<std::string>(session.routes[1].relayId)
                                                   : std::nullopt;
    const auto account = currentAccountId();
    if (!account) throw StateError("not signed in");
    const RelayRoute& first = session.routes.front();
    V2Route route;
    route.signalUrl = first.signalUrl;
    route.ticket = first.ticket.value_or("");
    route.accountId = *account;
    route.deviceId = device.deviceId;
    route.sessionId = session.sessionId;
    route.relayId = first.relayId;
    route.routeEpoch = first.routeEpoch;
    auto connecting = connectViewer_(std::move(route), SessionAccessMode::control);
    co_await std::move(connecting);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return std::nullopt;
  Json data{{"error", errorText(error)}};
  record("connect_error", data);
  co_return agentErrorMessage(error);
}

Task<std::optional<V2Route>> PhoneSessionServices::renewRoute(V2Route failed, std::string failure) {
  const auto account = currentAccountId();
  if (!sessionId_ || !alternateRelayId_ || !account || !failed.routeEpoch) co_return std::nullopt;
  std::exception_ptr error;
  std::optional<V2Route> renewed;
  try {
    auto renewing = api_.renewRoute(*sessionId_, *alternateRelayId_, failed.relayId, *failed.routeEpoch, failure);
    RelayRoute next = co_await std::move(renewing);
    alternateRelayId_ = failed.relayId;
    V2Route route;
    route.signalUrl = next.signalUrl;
    route.ticket = next.ticket.value_or("");
    route.accountId = *account;
    route.deviceId = failed.deviceId;
    route.sessionId = *sessionId_;
    route.relayId = next.relayId;
    route.routeEpoch = next.routeEpoch;
    renewed = std::move(route);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    Json data{{"error", errorText(error)}};
    record("route_renew_error", data);
    co_return std::nullopt;
  }
  co_return renewed;
}

}  // namespace tarvo
