#include "tarvo_video_next/publisher/publisher.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QUrl>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/publisher/desktop_channel.hpp"
#include "tarvo_video_next/publisher/native_gate.hpp"
#include "tarvo_video_next/publisher/publisher_detail.hpp"
#include "tarvo_video_next/publisher/session_request.hpp"
#include "tarvo_video_next/rtc/qt_websocket_channel.hpp"

namespace tarvo {

namespace publisher_detail {
Q_LOGGING_CATEGORY(lcPublisher, "tarvo.publisher")
}  // namespace publisher_detail

namespace {

using namespace publisher_detail;

// A signalling URL as a URI: its normalised text, or nothing when it does not parse.
std::optional<std::string> parseUri(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url.toString(QUrl::FullyEncoded).toStdString();
}

// A message field as text shows it: a text as it is, anything else in its JSON form ("null" when absent).
std::string shown(const Json& message, const char* key) {
  const Json* v = json::find(message, key);
  if (v == nullptr) return "null";
  return v->is_string() ? v->get<std::string>() : dumpJson(*v);
}

Task<void> awaitCompletion(Completion<void> done) { co_await done; }
Task<void> nothing() { co_return; }

// The link over one `Signal`.
class SignalPublisherLink : public PublisherSignalLink {
 public:
  explicit SignalPublisherLink(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}

  void send(Json message, std::optional<std::string> sessionId) override {
    SignalSendScope scope;
    scope.sessionId = std::move(sessionId);
    signal_->send(std::move(message), std::move(scope));
  }
  void trackSession(SessionLease lease) override { signal_->trackSession(std::move(lease)); }
  void untrackSession(const std::string& sessionId) override { signal_->untrackSession(sessionId); }
  std::optional<std::string> sessionId() const override { return signal_->sessionId(); }
  void setSessionId(std::optional<std::string> id) override { signal_->setSessionId(std::move(id)); }
  Task<void> close() override {
    const auto signal = signal_;
    try {
      auto closing = signal->close();
      co_await std::move(closing);
    } catch (const std::exception&) {
    }
  }

 private:
  std::shared_ptr<Signal> signal_;
};

}  // namespace

// ---- the router ----

void AgentSignalRouter::activateSession(std::int64_t generation, std::function<void()> onLeaseLost,
                                        std::int64_t routeEpoch, const std::string& sessionId,
                                        const SourcePtr& source) {
  if (!source->link) throw StateError("paired route is no longer connected");
  if (source == standby) {
    auto former = primary;
    primary = source;
    source->presenceRole = "primary";
    standby = former;
    if (former) former->presenceRole = "standby";
  } else if (source != primary) {
    throw StateError("paired route is not configured for this device");
  }
  retireSession();
  source->link->setSessionId(sessionId);
  SessionLease lease;
  lease.sessionId = sessionId;
  lease.generation = generation;
  lease.routeEpoch = routeEpoch;
  lease.onLeaseLost = std::move(onLeaseLost);
  source->link->trackSession(std::move(lease));
  active = source;
}

bool AgentSignalRouter::acceptSessionRequest(const SourcePtr& source, const Json& message) {
  const Json* id = json::find(message, "session_id");
  if (!source->link || id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return false;
  Json accept = Json::object();
  accept["type"] = "session_accept";
  accept["session_id"] = *id;
  source->link->send(std::move(accept));
  return true;
}

void AgentSignalRouter::applyEffectivePresenceRole(const SourcePtr& source, const std::string& role) {
  if (role != "primary" && role != "standby") return;
  const SourcePtr other = source == primary ? standby : (source == standby ? primary : nullptr);
  source->presenceRole = role;
  if (!other) return;
  if (role == "primary") {
    primary = source;
    standby = other;
    other->presenceRole = "standby";
  } else {
    primary = other;
    other->presenceRole = "primary";
    standby = source;
  }
}

void AgentSignalRouter::retireSession() {
  if (active && active->link) {
    if (const auto id = active->link->sessionId()) {
      active->link->untrackSession(*id);
      active->link->setSessionId(std::nullopt);
    }
  }
  active.reset();
}

void AgentSignalRouter::detach(const SourcePtr& source) {
  if (source == active) retireSession();
  source->link.reset();
}

// ---- the publisher ----

Publisher::Publisher(PublisherEnvironment environment)
    : env_(std::move(environment)), diag_(env_.diagnosticFolder) {
  if (!env_.desktop) throw ArgumentError("Publisher needs a desktop channel");
  if (env_.clock != nullptr) {
    clock_ = env_.clock;
  } else {
    ownClock_ = std::make_unique<SystemClock>();
    clock_ = ownClock_.get();
  }
  if (env_.timers != nullptr) {
    timers_ = env_.timers;
  } else {
    ownTimers_ = std::make_unique<QtTimerSource>();
    timers_ = ownTimers_.get();
  }
  if (!env_.random) {
    env_.random = [](int bound) { return static_cast<int>(QRandomGenerator::global()->bounded(bound)); };
  }
  auto files = env_.fileTransfer;
  if (files.clock == nullptr) files.clock = clock_;
  if (files.timers == nullptr) files.timers = timers_;
  fileTransfer_ = std::make_unique<FileTransferChannel>(std::move(files));
  fileTransferChanges_ = fileTransfer_->listen([this] { changed_.publish(Changed{}); });
  linkOpener_ = [this](LinkOpenRequest request) { return openSignal(std::move(request)); };
  lastInputAt_ = clock_->monotonic();
  lastControlAt_ = lastInputAt_;
}

Publisher::~Publisher() {
  life_.reset();
  tasks_.clear();
  for (const auto& route : routes_) cancelTimer(route->retryTimer);
  for (auto* timer : {&statsTimer_, &inputIdleTimer_, &peerDeadline_, &iceRefreshTimer_, &windowWatchdog_,
                      &leaseTimer_}) {
    cancelTimer(*timer);
  }
  // The links shut down without waiting for their closing handshakes.
  for (const auto& route : routes_) {
    if (route->link) {
      auto closing = route->link->close();
      closing.start();
      route->link.reset();
    }
  }
  fileTransferChanges_.reset();
}

void Publisher::bindDeviceAuth(std::shared_ptr<DeviceIdentity> identity, std::shared_ptr<CredentialStore> store) {
  identity_ = std::move(identity);
  credentialStore_ = std::move(store);
}

Subscription Publisher::listen(std::function<void()> listener) {
  return changed_.listen([listener = std::move(listener)](const Changed&) { listener(); });
}

void Publisher::cancelTimer(std::optional<TimerId>& timer) {
  if (timer) timers_->cancel(*timer);
  timer.reset();
}

bool Publisher::isRoute(const SourcePtr& source) const {
  return std::find(routes_.begin(), routes_.end(), source) != routes_.end();
}

std::shared_ptr<PublisherSignalLink> Publisher::signal() const {
  if (router_.active && router_.active->link) return router_.active->link;
  if (router_.primary) return router_.primary->link;
  return nullptr;
}

// ---- status and diagnostics ----

void Publisher::update(std::string status) {
  status_ = std::move(status);
  changed_.publish(Changed{});
  Json record = Json::object();
  record["status"] = status_;
  record["metrics"] = metrics_;
  record["permissions"] = permissions_;
  record["at"] = clock_->localIsoNow();
  if (statusInFlight_) {
    statusWaiting_ = dumpJson(record);
    return;
  }
  tasks_.start(sendStatusRecords(dumpJson(record)));
}

// A runner that is slow to answer gets the newest record next; one that never answers holds one call.
Task<void> Publisher::sendStatusRecords(std::string record) {
  statusInFlight_ = true;
  for (;;) {
    try {
      auto sending = env_.desktop->status(std::move(record));
      co_await std::move(sending);
    } catch (const std::exception&) {
      // The record is the runner's to show; a refusal changes nothing here.
    }
    if (!statusWaiting_) break;
    record = std::move(*statusWaiting_);
    statusWaiting_.reset();
  }
  statusInFlight_ = false;
}

void Publisher::diagEvent(const std::string& event, const Json& fields) {
  Json line = Json::object();
  line["at"] = clock_->localIsoNow();
  line["event"] = event;
  if (fields.is_object() && !fields.empty()) line["data"] = fields;
  diag_.append(dumpJson(line));
}

// ---- starting and stopping ----

Task<void> Publisher::startV2(std::string primaryUrl, std::optional<std::string> standbyUrl) {
  auto body = [](Publisher& self, std::string primaryText, std::optional<std::string> standbyText) -> Task<void> {
    self.stopped_ = false;
    self.signalUrl_ = primaryText;
    try {
      auto reading = self.env_.desktop->permissions();
      const auto answer = co_await std::move(reading);
      self.permissions_ = answer ? *answer : Json::object();
    } catch (const std::exception&) {
    }
    if (!self.routes_.empty()) {
      auto closing = self.closeRouteConnections();
      co_await std::move(closing);
    }
    const auto primaryUri = parseUri(primaryText);
    if (!primaryUri) throw FormatException("Invalid signalling URL");
    auto primary = std::make_shared<AgentSignalSource>();
    primary->uri = *primaryUri;
    primary->presenceRole = "primary";
    SourcePtr standby;
    if (standbyText) {
      const auto standbyUri = parseUri(*standbyText);
      if (standbyUri && *standbyUri != *primaryUri && !standbyUri->empty()) {
        standby = std::make_shared<AgentSignalSource>();
        standby->uri = *standbyUri;
        standby->presenceRole = "standby";
      }
    }
    self.router_.primary = primary;
    self.router_.standby = standby;
    self.routes_ = standby ? std::vector<SourcePtr>{primary, standby} : std::vector<SourcePtr>{primary};
    self.update(kStatusConnecting + primaryText);
    std::vector<Completion<void>> attempts;
    for (const auto& route : self.routes_) attempts.push_back(self.tasks_.run(self.connectRoute(route)));
    for (const auto& attempt : attempts) co_await attempt;
  };
  auto run = tasks_.run(body(*this, std::move(primaryUrl), std::move(standbyUrl)));
  co_await run;
}

Task<void> Publisher::stop() {
  auto body = [](Publisher& self) -> Task<void> {
    self.stopped_ = true;
    ++self.peerEpoch_;
    self.cancelTimer(self.iceRefreshTimer_);
    auto closing = self.closeLinksAndRoutes();
    co_await std::move(closing);
  };
  auto run = tasks_.run(body(*this));
  co_await run;
}

Task<void> Publisher::closeRouteConnections() {
  cancelTimer(iceRefreshTimer_);
  auto closing = closeLinksAndRoutes();
  co_await std::move(closing);
}

// What `stop` and a restart share: every route's timer and epoch, the peer, the links and the routes.
Task<void> Publisher::closeLinksAndRoutes() {
  for (const auto& route : routes_) {
    cancelTimer(route->retryTimer);
    ++route->epoch;
  }
  try {
    auto closing = closePeer();
    co_await std::move(closing);
  } catch (const std::exception&) {
    diagEvent("peer_close_error", data({{"error", errorTypeName(std::current_exception())}}));
  }
  std::vector<std::shared_ptr<PublisherSignalLink>> links;
  for (const auto& route : routes_) {
    if (route->link) links.push_back(route->link);
    if (router_.active == route) router_.retireSession();
    route->link.reset();
  }
  router_.primary.reset();
  router_.standby.reset();
  routes_.clear();
  auto closing = closeSignalLinks(std::move(links));
  co_await std::move(closing);
}

Task<void> Publisher::closeSignalLinks(std::vector<std::shared_ptr<PublisherSignalLink>> links) {
  std::vector<Completion<void>> closing;
  for (const auto& link : links) closing.push_back(tasks_.run(link->close()));
  for (const auto& done : closing) {
    try {
      co_await done;
    } catch (const std::exception&) {
    }
  }
}

Task<void> Publisher::requestPermissions() {
  auto body = [](Publisher& self) -> Task<void> {
    auto asking = self.env_.desktop->requestPermissions();
    co_await std::move(asking);
    auto reading = self.env_.desktop->permissions();
    const auto answer = co_await std::move(reading);
    self.permissions_ = answer ? *answer : Json::object();
    self.update(kStatusPermissionsChecked);
  };
  auto run = tasks_.run(body(*this));
  co_await run;
}

// ---- routes ----

Task<std::shared_ptr<PublisherSignalLink>> Publisher::openSignal(LinkOpenRequest request) {
  SignalEnvironment environment;
  environment.clock = clock_;
  environment.timers = timers_;
  environment.connect = env_.connect ? env_.connect : systemSignalEnvironment().connect;
  auto opening = Signal::open(std::move(request.endpoint), std::move(request.authentication),
                              std::move(request.onClosed), std::move(request.onMessage), "agent",
                              std::move(request.signDeviceChallenge), std::move(environment));
  auto signal = co_await std::move(opening);
  co_return std::make_shared<SignalPublisherLink>(std::move(signal));
}

Task<void> Publisher::connectRoute(SourcePtr source) {
  if (stopped_ || source->connecting || source->link) co_return;
  cancelTimer(source->retryTimer);
  source->reconnectPending = false;
  source->connecting = true;
  const std::uint64_t attemptEpoch = ++source->epoch;

  std::exception_ptr failure;
  try {
    std::optional<DeviceCredentials> credentials;
    if (credentialStore_) {
      auto reading = credentialStore_->readDeviceCredentials();
      credentials = co_await std::move(reading);
    }
    if (!credentials || !identity_) {
      diagEvent("signal_auth_missing", data({{"presence_role", source->presenceRole}}));
      update(kStatusNoCredentials);
      source->connecting = false;
      co_return;
    }
    Json authentication = credentials->toJson();
    authentication["presence_role"] = source->presenceRole;
    diagEvent("signal_auth_v2",
              data({{"device_id", credentials->deviceId}, {"presence_role", source->presenceRole}}));

    const std::weak_ptr<Life> life = life_;
    LinkOpenRequest request;
    request.endpoint = source->uri;
    request.authentication = std::move(authentication);
    request.signDeviceChallenge = [identity = identity_](std::string text) {
      return identity->signDeviceChallenge(std::move(text));
    };
    // The link's callbacks hold its route weakly: the route holds the link.
    const std::weak_ptr<AgentSignalSource> weakSource = source;
    request.onMessage = [this, life, weakSource, attemptEpoch](Json message) -> Task<void> {
      const auto route = weakSource.lock();
      if (life.expired() || !route) return nothing();
      return awaitCompletion(tasks_.run(routeMessage(route, attemptEpoch, std::move(message))));
    };
    request.onClosed = [this, life, weakSource, attemptEpoch] {
      const auto route = weakSource.lock();
      if (!life.expired() && route) routeClosed(route, attemptEpoch);
    };
    auto opening = linkOpener_(std::move(request));
    auto link = co_await std::move(opening);
    if (!link) throw TransportException("Link opener gave no link");
    if (stopped_ || source->epoch != attemptEpoch) {
      auto closing = link->close();
      co_await std::move(closing);
    } else {
      source->link = std::move(link);
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure && !stopped_ && source->epoch == attemptEpoch) {
    diagEvent("signal_connect_failed",
              data({{"presence_role", source->presenceRole}, {"error", errorTypeName(failure)}}));
    ++source->epoch;
    source->reconnectPending = true;
  }
  source->connecting = false;
  if (source->reconnectPending && !stopped_) {
    source->reconnectPending = false;
    scheduleRouteRetry(source);
  }
}

void Publisher::scheduleRouteRetry(const SourcePtr& source) {
  // A route that a restart or stop has replaced gets no retry: it would connect beside its successor.
  if (stopped_ || source->retryTimer || source->connecting || !isRoute(source)) return;
  source->attempt = std::min(source->attempt + 1, kRouteAttemptCap);
  const auto backoff = std::min(Duration{kRouteRetryBase.count() << std::min(source->attempt, 6)}, kRouteRetryCap);
  const int jitter = std::clamp(env_.random(kRouteRetryJitterMs), 0, kRouteRetryJitterMs - 1);
  source->retryTimer = timers_->singleShot(backoff + Duration{jitter}, [this, source] {
    source->retryTimer.reset();
    tasks_.start(connectRoute(source));
  });
}

void Publisher::retireRoute(const SourcePtr& source, std::uint64_t epoch, const std::string& reason) {
  if (stopped_ || epoch != source->epoch) return;
  const bool ownedSession = router_.active == source;
  auto link = source->link;
  ++source->epoch;
  router_.detach(source);
  if (ownedSession) {
    ++peerEpoch_;
    cancelTimer(iceRefreshTimer_);
    tasks_.start(closePeer());
    diagEvent("lost_reason", data({{"reason", reason}, {"presence_role", source->presenceRole}}));
    update(kStatusRecovering);
  } else if (source == router_.primary && (!router_.standby || !router_.standby->link)) {
    update(kStatusRecovering);
  }
  if (link) tasks_.start(link->close());
  diagEvent("signal_lost",
            data({{"presence_role", source->presenceRole}, {"reason", reason}, {"attempt", source->attempt + 1}}));
  if (source->connecting) {
    source->reconnectPending = true;
  } else {
    scheduleRouteRetry(source);
  }
}

void Publisher::routeClosed(const SourcePtr& source, std::uint64_t epoch) { retireRoute(source, epoch, "signal_closed"); }

Task<void> Publisher::routeMessage(SourcePtr source, std::uint64_t epoch, Json message) {
  if (stopped_ || epoch != source->epoch) co_return;
  std::exception_ptr failure;
  try {
    auto handling = handleMessage(source, epoch, message);
    co_await std::move(handling);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const Json* type = json::find(message, "type");
  diagEvent("message_error", data({{"error", errorTypeName(failure)},
                                   {"type", type != nullptr ? *type : Json()},
                                   {"presence_role", source->presenceRole}}));
  retireRoute(source, epoch, "message_error");
}

Task<void> Publisher::handleMessage(SourcePtr source, std::uint64_t epoch, Json message) {
  const Json* typeValue = json::find(message, "type");
  const std::string type = typeValue != nullptr && typeValue->is_string() ? typeValue->get<std::string>() : "";
  if (type == "auth_ok" || type == "authenticated") {
    source->attempt = 0;
    if (const Json* role = json::find(message, "presence_role"); role != nullptr && role->is_string()) {
      const std::string& text = role->get_ref<const std::string&>();
      if (text == "primary" || text == "standby") {
        router_.applyEffectivePresenceRole(source, text);
      } else {
        diagEvent("auth_presence_role_invalid", data({{"presence_role", text}}));
      }
    }
    recordIceServers(source, json::find(message, "ice_servers"));
    diagEvent("authenticated", data({{"presence_role", source->presenceRole}}));
    if (!router_.active || router_.active == source) update(kStatusOnline);
  } else if (type == "ice_servers") {
    recordIceServers(source, json::find(message, "ice_servers"));
    diagEvent("ice_refreshed");
  } else if (type == "session_requested") {
    const auto request = readSessionRequest(message);
    if (!request) {
      diagEvent("session_request_invalid", data({{"presence_role", source->presenceRole}}));
      co_return;
    }
    diagEvent("session_requested", data({{"session", request->sessionId},
                                          {"recovery", request->recovery},
                                          {"generation", request->generation},
                                          {"route_epoch", request->routeEpoch},
                                          {"presence_role", source->presenceRole}}));
    router_.acceptSessionRequest(source, message);
  } else if (type == "error") {
    update(kStatusRefused + shown(message, "code"));
  } else if (type == "auth_error") {
    retireRoute(source, epoch, "auth_error");
  } else if (type == "paired") {
    auto pairing = handlePaired(source, epoch, std::move(message));
    co_await std::move(pairing);
  } else if (type == "answer" || type == "candidate" || type == "ice_restart") {
    if (router_.active != source) co_return;
    const auto generation = json::numberOrAbsent(message, "generation");
    if (!generation || !isCurrentGeneration(*generation)) co_return;
    if (type == "answer") {
      auto applying = handleAnswer(std::move(message));
      co_await std::move(applying);
    } else if (type == "candidate") {
      auto adding = handleCandidate(std::move(message));
      co_await std::move(adding);
    } else {
      auto restarting = restartIce();
      co_await std::move(restarting);
    }
  } else if (type == "peer_left") {
    if (router_.active != source) co_return;
    auto closing = closePeer();
    co_await std::move(closing);
    diagEvent("peer_left");
    update(kStatusOnline);
  }
}

void Publisher::recordIceServers(const SourcePtr& source, const Json* value) {
  if (value == nullptr || !value->is_array()) return;
  source->iceServers = *value;
  if (router_.active == source || (!router_.active && router_.primary == source)) iceServers_ = *value;
}

}  // namespace tarvo
