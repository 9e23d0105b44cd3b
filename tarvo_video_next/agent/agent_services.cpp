#include "tarvo_video_next/agent/agent_services.hpp"

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/auth/repositories.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/ui/error_message.hpp"

namespace tarvo {

// ---- the state hub ----

const char* toString(AgentPhase phase) {
  switch (phase) {
    case AgentPhase::loading: return "loading";
    case AgentPhase::loggedOut: return "loggedOut";
    case AgentPhase::enrolling: return "enrolling";
    case AgentPhase::ready: return "ready";
  }
  return "?";
}

namespace {

// The routes a device start uses: the first, and the second as standby unless it names the same relay or
// the same endpoint.
struct AgentStartRoutes {
  RelayRoute primary;
  std::optional<RelayRoute> standby;
};

AgentStartRoutes pickAgentStartRoutes(const std::vector<RelayRoute>& routes) {
  AgentStartRoutes out{routes.front(), std::nullopt};
  if (routes.size() > 1 && routes[1].relayId != routes[0].relayId && routes[1].signalUrl != routes[0].signalUrl) {
    out.standby = routes[1];
  }
  return out;
}

}  // namespace

AgentServices::AgentServices(AgentBackend& api, std::shared_ptr<CredentialStore> store,
                             std::shared_ptr<DeviceIdentity> identity, Publisher& publisher, std::string baseUri,
                             Environment environment)
    : api_(api),
      store_(std::move(store)),
      identity_(std::move(identity)),
      publisher_(publisher),
      baseUri_(std::move(baseUri)) {
  if (!environment.clock) ownClock_ = std::make_unique<SystemClock>();
  if (!environment.timers) ownTimers_ = std::make_unique<QtTimerSource>();
  clock_ = environment.clock ? environment.clock : ownClock_.get();
  timers_ = environment.timers ? environment.timers : ownTimers_.get();
}

AgentServices::~AgentServices() {
  tasks_.clear();
  if (pollTimer_) timers_->cancel(*pollTimer_);
}

std::optional<Account> AgentServices::signedInAccount() const {
  const auto& session = api_.cachedSession();
  if (!session) return std::nullopt;
  return session->account;
}

std::optional<std::string> AgentServices::signedInAccountId() const {
  const auto& session = api_.cachedSession();
  if (!session) return std::nullopt;
  return session->account.accountId;
}

int AgentServices::unreadNotificationCount() const {
  int n = 0;
  for (const auto& notification : notifications_) n += notification.readAt ? 0 : 1;
  return n;
}

void AgentServices::log(const std::string& kind, const std::string& text) {
  events_.insert(events_.begin(), AgentEvent{clock_->now(), kind, text});
  if (events_.size() > kAgentEventLimit) events_.resize(kAgentEventLimit);
  notify();
}

// ---- phases ----

Completion<void> AgentServices::bootstrap() { return tasks_.run(runBootstrap()); }
Completion<void> AgentServices::onLoggedIn() { return tasks_.run(runOnLoggedIn()); }
Completion<void> AgentServices::completeEnrollment() { return tasks_.run(runCompleteEnrollment()); }
Completion<void> AgentServices::onDeviceRevoked() { return tasks_.run(runOnDeviceRevoked()); }
Completion<void> AgentServices::logout() { return tasks_.run(runLogout()); }

Task<void> AgentServices::runBootstrap() {
  epoch_.bump();
  const auto token = epoch_.token();
  phase_ = AgentPhase::loading;
  phaseError_.clear();
  notify();
  auto providers = refreshAuthProviders();
  std::exception_ptr notAnException;
  try {
    auto restore = api_.restoreSession();
    const auto account = co_await std::move(restore);
    if (token.current()) {
      if (!account) {
        phase_ = AgentPhase::loggedOut;
        notify();
      } else {
        co_await afterAccountReady(token);
      }
    }
  } catch (const AuthApiException& e) {
    if (token.current()) {
      phaseError_ = e.code() == "v2_service_unavailable" ? agentErrorMessage(e) : "无法连接服务器（" + e.code() + "）";
      phase_ = AgentPhase::loggedOut;
      notify();
    }
  } catch (const std::exception&) {
    if (token.current()) {
      phaseError_ = "无法连接服务器，请检查网络后重试";
      phase_ = AgentPhase::loggedOut;
      notify();
    }
  } catch (...) {
    notAnException = std::current_exception();
  }
  co_await providers;
  if (notAnException) std::rethrow_exception(notAnException);
}

Task<void> AgentServices::runOnLoggedIn() {
  const auto token = epoch_.token();
  const auto account = signedInAccount();
  log("account", "登录成功：" + (account ? account->email.value_or(account->accountId) : std::string()));
  co_await afterAccountReady(token);
}

Task<void> AgentServices::afterAccountReady(Epoch::Token token) {
  startNotificationPolling();
  auto read = store_->readDeviceCredentials();
  auto stored = co_await std::move(read);
  if (!token.current()) co_return;
  credentials_ = std::move(stored);
  if (credentials_ && credentials_->accountId != signedInAccountId()) {
    credentials_.reset();
    log("claim", "这台 Mac 尚未绑定当前账号，请用手机扫码完成设备绑定");
  }
  if (!credentials_) {
    phase_ = AgentPhase::enrolling;
    notify();
    co_return;
  }
  co_await startAgentRuntime(token);
}

Task<void> AgentServices::runCompleteEnrollment() {
  const auto token = epoch_.token();
  auto read = store_->readDeviceCredentials();
  auto stored = co_await std::move(read);
  if (!token.current()) co_return;
  if (!stored) throw StateError("device_credentials_missing");
  credentials_ = std::move(stored);
  log("claim", "设备绑定完成：" + credentials_->deviceId);
  co_await startAgentRuntime(token);
}

Task<void> AgentServices::startAgentRuntime(Epoch::Token token) {
  std::optional<AgentDeviceConfig> config;
  std::string failureCode;
  bool failed = false;
  try {
    auto load = api_.loadAgentDeviceConfig();
    config = co_await std::move(load);
  } catch (const AuthApiException& e) {
    failed = true;
    failureCode = e.code();
    if (token.current()) {
      phaseError_ = e.code() == "v2_service_unavailable" ? agentErrorMessage(e) : "设备上线失败（" + e.code() + "）";
    }
  } catch (const std::exception&) {
    failed = true;
    if (token.current()) phaseError_ = "设备暂时无法连接服务器，请检查网络后重试";
  }
  if (!token.current()) co_return;
  if (failed) {
    phase_ = AgentPhase::ready;
    notify();
    log("error", failureCode.empty() ? std::string("设备上线失败：网络不可用") : "设备上线失败：" + failureCode);
    co_return;
  }
  if (!config || config->routes.empty()) {
    phase_ = AgentPhase::enrolling;
    notify();
    co_return;
  }
  const auto routes = pickAgentStartRoutes(config->routes);
  publisher_.bindDeviceAuth(identity_, store_);
  phase_ = AgentPhase::ready;
  notify();
  tasks_.start(startPublisher(routes.primary.signalUrl,
                              routes.standby ? std::optional<std::string>(routes.standby->signalUrl) : std::nullopt));
  if (routes.standby) {
    log("signal", "已连接主备路由 " + routes.primary.relayId + "、" + routes.standby->relayId);
  } else {
    log("signal", "已连接路由 " + routes.primary.relayId + "：" + routes.primary.signalUrl);
  }
}

Task<void> AgentServices::startPublisher(std::string primary, std::optional<std::string> standby) {
  try {
    auto start = publisher_.startV2(std::move(primary), std::move(standby));
    co_await std::move(start);
  } catch (const std::exception& e) {
    log("error", "设备上线失败：" + agentErrorMessage(e));
  }
}

Task<void> AgentServices::runOnDeviceRevoked() {
  epoch_.bump();
  const auto token = epoch_.token();
  auto stop = publisher_.stop();
  co_await std::move(stop);
  auto clear = store_->clearDeviceCredentials();
  co_await std::move(clear);
  auto forget = identity_->remove();
  co_await std::move(forget);
  credentials_.reset();
  log("claim", "设备已解绑，本地凭据已清除");
  if (!token.current()) co_return;
  phase_ = AgentPhase::enrolling;
  notify();
}

Task<void> AgentServices::runLogout() {
  epoch_.bump();
  const auto token = epoch_.token();
  stopNotificationPolling();
  notifications_.clear();
  notificationsError_.clear();
  auto stop = publisher_.stop();
  co_await std::move(stop);
  // The client clears the stored login session even when the service refuses or cannot be reached, so the
  // logout completes here too and the error is reported afterwards.
  std::exception_ptr failure;
  try {
    auto serviceLogout = api_.logout();
    co_await std::move(serviceLogout);
  } catch (...) {
    failure = std::current_exception();
  }
  credentials_.reset();
  log("account", "已退出登录");
  if (token.current()) {
    phase_ = AgentPhase::loggedOut;
    notify();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- providers ----

Completion<void> AgentServices::refreshAuthProviders() { return tasks_.run(runRefreshAuthProviders()); }

Task<void> AgentServices::runRefreshAuthProviders() {
  providersLoading_ = true;
  providersError_.clear();
  notify();
  try {
    auto load = api_.loadAuthProviders();
    providers_ = co_await std::move(load);
  } catch (const std::exception& e) {
    providers_.reset();
    providersError_ = agentErrorMessage(e);
  }
  providersLoading_ = false;
  notify();
}

// ---- notifications ----

void AgentServices::startNotificationPolling() {
  if (pollTimer_) timers_->cancel(*pollTimer_);
  const auto generation = ++pollGeneration_;
  refreshing_ = false;
  refreshNotifications(generation);
  pollTimer_ = timers_->periodic(kNotificationPollInterval, [this, generation] { refreshNotifications(generation); });
}

void AgentServices::stopNotificationPolling() {
  ++pollGeneration_;
  if (pollTimer_) timers_->cancel(*pollTimer_);
  pollTimer_.reset();
  refreshing_ = false;
}

Completion<void> AgentServices::refreshNotifications(std::optional<std::uint64_t> generation) {
  return tasks_.run(runRefreshNotifications(generation.value_or(pollGeneration_)));
}

Task<void> AgentServices::runRefreshNotifications(std::uint64_t generation) {
  const auto account = signedInAccountId();
  if (refreshing_ || !account) co_return;
  refreshing_ = true;
  try {
    auto list = api_.listNotifications();
    auto notifications = co_await std::move(list);
    if (generation == pollGeneration_ && signedInAccountId() == account) {
      notifications_ = std::move(notifications);
      notificationsError_.clear();
    }
  } catch (const std::exception& e) {
    if (generation == pollGeneration_) notificationsError_ = agentErrorMessage(e);
  }
  if (generation == pollGeneration_) {
    refreshing_ = false;
    notify();
  }
}

Completion<void> AgentServices::markNotificationRead(std::string notificationId) {
  return tasks_.run(runMarkRead(std::move(notificationId)));
}

Completion<void> AgentServices::markAllNotificationsRead() { return tasks_.run(runMarkRead(std::nullopt)); }

Task<void> AgentServices::runMarkRead(std::optional<std::string> notificationId) {
  std::string failure;
  try {
    auto mark = notificationId ? api_.markNotificationRead(*notificationId) : api_.markAllNotificationsRead();
    co_await std::move(mark);
    auto refresh = refreshNotifications();
    co_await refresh;
  } catch (const std::exception& e) {
    failure = agentErrorMessage(e);
  }
  if (!failure.empty()) {
    notificationsError_ = failure;
    notify();
  }
}

// ---- assist decisions ----

Completion<void> AgentServices::decideAssistInvite(AssistInvite invite, bool approve) {
  return tasks_.run(runDecideAssistInvite(std::move(invite), approve));
}

Task<void> AgentServices::runDecideAssistInvite(AssistInvite invite, bool approve) {
  auto credentials = credentials_;
  if (!credentials) {
    auto read = store_->readDeviceCredentials();
    credentials = co_await std::move(read);
  }
  const auto account = signedInAccountId();
  if (!credentials || !account || credentials->deviceId != invite.deviceId || credentials->accountId != *account) {
    throw StateError("assist_request_device_mismatch");
  }
  const auto issuedAt = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  const std::string text = "tarvo-v2-assist\n" + credentials->deviceId + "\n" + invite.inviteId + "\n" +
                           (approve ? "approve" : "reject") + "\n" + std::to_string(issuedAt);
  auto sign = identity_->signDeviceChallenge(text);
  AssistDecision decision;
  decision.deviceId = credentials->deviceId;
  decision.inviteId = invite.inviteId;
  decision.issuedAt = issuedAt;
  decision.signature = co_await std::move(sign);
  auto send = approve ? api_.approveAssistInvite(std::move(decision)) : api_.rejectAssistInvite(std::move(decision));
  co_await std::move(send);
}

}  // namespace tarvo
