#include "tarvo_video_next/auth/auth_api_client.hpp"

#include <set>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include "tarvo_video_next/auth/exchange.hpp"
#include "tarvo_video_next/foundation/json_errors.hpp"
#include "tarvo_video_next/foundation/keychain_store.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/foundation/tls_authorities.hpp"

namespace tarvo {

namespace {

using Method = HttpMethod;

struct ApiResponse {
  int status = 0;
  Json body;
};

// Base URL check: https only, no user information, query or fragment; the path is dropped.
std::string validateBaseUri(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.scheme() != "https" || u.host().isEmpty() || !u.userInfo().isEmpty() || u.hasQuery() ||
      u.hasFragment()) {
    throw FormatException("Server URL must use HTTPS");
  }
  QUrl origin;
  origin.setScheme("https");
  origin.setHost(u.host());
  origin.setPort(u.port());
  return origin.toString(QUrl::FullyEncoded).toStdString();
}

// `value` when it is an object, else FormatException("Invalid " + what).
const Json& object(const Json& value, const std::string& what) {
  if (!value.is_object()) throw FormatException("Invalid " + what);
  return value;
}

const Json kNullJson;
const Json& at(const Json& o, const char* key) {
  const Json* v = json::find(o, key);
  return v ? *v : kNullJson;
}

bool isJsonContentType(const std::string& contentType) {
  std::string type = text::trim(contentType.substr(0, contentType.find(';')));
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/json" || (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0);
}

template <typename T>
std::vector<T> decodeList(const Json& answer, const char* key, const char* error, const char* what) {
  const Json& list = at(answer, key);
  if (!list.is_array()) throw FormatException(error);
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(T::fromJson(object(item, what)));
  return out;
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// A pause that ends early when the watch stops.
struct WatchState {
  bool stopped = false;
  TimerSource* timers = nullptr;
  TimerId timer = 0;
  std::coroutine_handle<> sleeper;

  void stop() {
    stopped = true;
    if (const auto h = std::exchange(sleeper, {})) {
      timers->cancel(timer);
      h.resume();
    }
  }
};

struct WatchPause {
  std::shared_ptr<WatchState> state;
  Duration delay;
  bool await_ready() const { return state->stopped; }
  void await_suspend(std::coroutine_handle<> h) {
    state->sleeper = h;
    auto s = state;
    state->timer = state->timers->singleShot(delay, [s] {
      if (const auto sleeper = std::exchange(s->sleeper, {})) sleeper.resume();
    });
  }
  void await_resume() const {}
};

}  // namespace

struct AuthApiClient::Impl {
  std::string base;
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<PlatformSignIn> signIn;
  std::shared_ptr<DeviceIdentity> identity;
  std::unique_ptr<SystemClock> ownClock;
  std::unique_ptr<QtTimerSource> ownTimers;
  Clock* clock = nullptr;
  TimerSource* timers = nullptr;
  QNetworkAccessManager nam;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  std::set<QNetworkReply*> live;  // replies in flight, aborted when the client goes
  std::vector<std::weak_ptr<WatchState>> watches;

  Broadcast<std::optional<Account>> accounts;
  std::optional<AuthSession> cached;
  std::optional<Completion<AuthSession>> refreshInFlight;
  std::uint64_t refreshSeq = 0;

  ~Impl() {
    for (const auto& w : watches) {
      if (auto s = w.lock()) s->stop();
    }
    // Every exchange still waiting ends with a transport error while the client is whole.
    const auto replies = live;
    for (auto* reply : replies) reply->abort();
  }

  QUrl endpoint(const std::string& path) const {
    return QUrl::fromEncoded(QByteArray::fromStdString(base + "/v2/" + path), QUrl::StrictMode);
  }

  // One exchange, no refresh (`_sendWithStatus`).
  Task<ApiResponse> sendWithStatus(Method method, std::string path, std::optional<Json> body,
                                   std::optional<std::string> token, DuplicateKeys duplicates = DuplicateKeys::keepLast) {
    QNetworkRequest request(endpoint(path));
    request.setRawHeader("accept", "application/json");
    if (token) request.setRawHeader("authorization", QByteArray("Bearer ") + QByteArray::fromStdString(*token));
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QByteArray payload;
    if (body) {
      request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
      payload = QByteArray::fromStdString(dumpJson(*body));
    }
    ExchangeLimits limits{kOpenTimeout, kHeadersTimeout, kMaxResponseBytes};
    Exchange exchange(nam, request, method, payload, *timers, limits, live);
    const RawResponse raw = co_await exchange.result();

    if (!text::isValidUtf8(raw.body)) throw FormatException("Invalid response encoding");
    std::optional<Json> parsed;
    try {
      Json value = parseJson(raw.body, duplicates);
      if (value.is_object()) parsed = std::move(value);
    } catch (const DuplicateKeyError&) {
      if (raw.status >= 200 && raw.status <= 299) throw;
    } catch (const FormatException&) {
    }
    if (!parsed) {
      if (raw.status >= 200 && raw.status <= 299) throw AuthApiException("invalid_response", 502);
      if (raw.status == 404 && !isJsonContentType(raw.contentType)) {
        throw AuthApiException("v2_service_unavailable", 404);
      }
      throw AuthApiException("http_" + std::to_string(raw.status), raw.status);
    }
    if (raw.status >= 200 && raw.status <= 299) co_return ApiResponse{raw.status, std::move(*parsed)};
    const Json& error = at(*parsed, "error");
    const Json& code = error.is_object() ? at(error, "code") : kNullJson;
    if (code.is_string()) throw AuthApiException(code.get<std::string>(), raw.status);
    throw AuthApiException("http_" + std::to_string(raw.status), raw.status);
  }

  Task<Json> send(Method method, std::string path, std::optional<Json> body, std::optional<std::string> token,
                  DuplicateKeys duplicates = DuplicateKeys::keepLast) {
    auto exchange = sendWithStatus(method, std::move(path), std::move(body), std::move(token), duplicates);
    auto response = co_await std::move(exchange);
    co_return std::move(response.body);
  }

  // Every operation's request (`_request`): a fresh token first, one refresh and resend on "unauthorized".
  Task<Json> request(Method method, std::string path, std::optional<Json> body, bool authenticated = true,
                     bool allowRefresh = true, DuplicateKeys duplicates = DuplicateKeys::keepLast) {
    std::optional<std::string> token;
    if (authenticated) token = co_await freshAccessToken();
    bool resend = false;
    try {
      auto first = send(method, path, body, token, duplicates);
      co_return co_await std::move(first);
    } catch (const AuthApiException& e) {
      if (e.code() != "unauthorized" || !authenticated || !allowRefresh) throw;
      resend = true;
    }
    (void)resend;
    const AuthSession session = co_await refreshSession();
    auto second = send(method, std::move(path), std::move(body), session.accessToken, duplicates);
    co_return co_await std::move(second);
  }

  Task<std::optional<AuthSession>> currentSession() {
    if (!cached) {
      auto stored = co_await store->readAuthSession();
      if (!cached) cached = std::move(stored);
    }
    co_return cached;
  }

  Task<std::string> freshAccessToken() {
    const auto session = co_await currentSession();
    if (!session) throw AuthApiException("unauthorized", 401);
    if (session->accessExpiresAt < clock->now() + std::chrono::seconds(45)) {
      const AuthSession refreshed = co_await refreshSession();
      co_return refreshed.accessToken;
    }
    co_return session->accessToken;
  }

  // Single flight: every caller while a refresh runs shares it.
  Task<AuthSession> refreshSession() {
    if (!refreshInFlight) {
      const auto seq = ++refreshSeq;
      auto flight = share(runRefresh(seq));
      if (!flight.done()) refreshInFlight = flight;
      co_return co_await flight;
    }
    const auto flight = *refreshInFlight;
    co_return co_await flight;
  }

  Task<AuthSession> runRefresh(std::uint64_t seq) {
    struct Clear {
      Impl* self;
      std::uint64_t seq;
      ~Clear() {
        if (self->refreshSeq == seq) self->refreshInFlight.reset();
      }
    } clear{this, seq};
    const auto session = co_await currentSession();
    if (!session || session->refreshExpiresAt <= clock->now()) {
      co_await clearAccount();
      throw AuthApiException("unauthorized", 401);
    }
    Json body{{"refresh_token", session->refreshToken}};
    std::exception_ptr refused;
    Json answer;
    try {
      auto exchange = send(Method::post, "auth/refresh", std::move(body), std::nullopt);
      answer = co_await std::move(exchange);
    } catch (const AuthApiException& e) {
      if (e.code() != "unauthorized" && e.code() != "invalid_credentials" && e.code() != "token_expired") throw;
      refused = std::current_exception();
    }
    if (refused) {
      co_await clearAccount();
      std::rethrow_exception(refused);
    }
    AuthSession fresh = AuthSession::fromApi(answer, clock->now());
    cached = fresh;
    co_await store->writeAuthSession(fresh);
    accounts.publish(fresh.account);
    co_return fresh;
  }

  Task<Account> acceptLogin(Json answer) {
    AuthSession session = AuthSession::fromApi(answer, clock->now());
    cached = session;
    co_await store->writeAuthSession(session);
    accounts.publish(session.account);
    co_return session.account;
  }

  Task<void> clearAccount() {
    cached.reset();
    co_await store->clearAuthSession();
    accounts.publish(std::nullopt);
  }

  Task<Account> oidcLogin(std::string provider) {
    Json challengeBody{{"provider", provider}};
    auto challengeExchange = request(Method::post, "auth/oidc/challenge", std::move(challengeBody), false);
    const Json challenge = co_await std::move(challengeExchange);
    const std::string nonce = json::text(challenge, "nonce");
    auto platform = provider == "apple" ? signIn->signInWithApple(nonce) : signIn->signInWithGoogle(nonce);
    std::string idToken = co_await std::move(platform);
    Json loginBody{{"id_token", std::move(idToken)}, {"nonce", nonce}};
    auto loginExchange = request(Method::post, "auth/oidc/" + provider, std::move(loginBody), false);
    Json answer = co_await std::move(loginExchange);
    co_return co_await acceptLogin(std::move(answer));
  }

  Task<LinkedIdentity> linkOidcIdentity(AuthApiClient& client, std::string provider) {
    const auto challenge = co_await client.startOidcIdentityLink(provider);
    auto platform =
        provider == "apple" ? signIn->signInWithApple(challenge.nonce) : signIn->signInWithGoogle(challenge.nonce);
    std::string idToken = co_await std::move(platform);
    auto complete = client.completeOidcIdentityLink(challenge.challengeId, std::move(idToken), challenge.nonce, provider);
    co_return co_await std::move(complete);
  }

  Task<void> watchLoop(std::shared_ptr<WatchState> state, AuthApiClient& client,
                       std::function<void(const std::vector<Device>&)> onList,
                       std::function<void(std::exception_ptr)> onError) {
    while (!state->stopped) {
      std::vector<Device> devices;
      std::exception_ptr error;
      try {
        devices = co_await client.listDevices();
      } catch (...) {
        error = std::current_exception();
      }
      if (state->stopped) co_return;
      if (error) {
        onError(error);
        co_return;
      }
      onList(devices);
      if (state->stopped) co_return;
      // The awaiter on a line of its own: g++ 12 destroys a braced temporary of a co_await statement twice.
      WatchPause pause{state, Duration{15000}};
      co_await pause;
    }
  }
};

// ---- construction ----

AuthApiClient::AuthApiClient(const std::string& baseUrl) : AuthApiClient(baseUrl, Dependencies{}) {}

AuthApiClient::AuthApiClient(const std::string& baseUrl, Dependencies d) : impl_(std::make_unique<Impl>()) {
  impl_->base = validateBaseUri(baseUrl);
  if (!d.credentials || !d.identity) {
    auto keychain = std::make_shared<KeychainSecureStore>(kAppKeychainService);
    if (!d.credentials) d.credentials = std::make_shared<SecureCredentialStore>(keychain);
    if (!d.identity) d.identity = std::make_shared<DeviceIdentity>(keychain);
  }
  if (!d.signIn) {
    d.signIn = std::make_shared<PlatformSignIn>(buildPlatformAuthConfig(), std::make_shared<UnsupportedSignInSystem>());
  }
  if (!d.clock) {
    impl_->ownClock = std::make_unique<SystemClock>();
    d.clock = impl_->ownClock.get();
  }
  if (!d.timers) {
    impl_->ownTimers = std::make_unique<QtTimerSource>();
    d.timers = impl_->ownTimers.get();
  }
  impl_->store = std::move(d.credentials);
  impl_->signIn = std::move(d.signIn);
  impl_->identity = std::move(d.identity);
  impl_->clock = d.clock;
  impl_->timers = d.timers;
  if (!d.trustedCaPem.empty()) {
    impl_->tls.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(d.trustedCaPem)));
  } else if (const auto extra = environmentAuthorities(); !extra.pem.empty()) {
    impl_->tls.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(extra.pem), QSsl::Pem));
  }
}

AuthApiClient::~AuthApiClient() = default;

const std::string& AuthApiClient::baseUrl() const { return impl_->base; }

const std::optional<AuthSession>& AuthApiClient::cachedSession() const { return impl_->cached; }

Subscription AuthApiClient::listenAccount(std::function<void(const std::optional<Account>&)> listener) {
  return impl_->accounts.listen(std::move(listener));
}

// ---- sign-in and the login session ----

Task<std::optional<Account>> AuthApiClient::restoreSession() {
  auto& d = *impl_;
  auto stored = co_await d.store->readAuthSession();
  d.cached = stored;
  if (!stored) {
    d.accounts.publish(std::nullopt);
    co_return std::nullopt;
  }
  if (stored->refreshExpiresAt <= d.clock->now()) {
    co_await d.clearAccount();
    co_return std::nullopt;
  }
  bool refused = false;
  try {
    const std::string token = co_await d.freshAccessToken();
    auto exchange = d.send(Method::get, "account", std::nullopt, token);
    const Json answer = co_await std::move(exchange);
    Account account = Account::fromJson(object(at(answer, "account"), "account"));
    AuthSession session = d.cached.value_or(*stored);
    session.account = account;
    d.cached = session;
    co_await d.store->writeAuthSession(session);
    d.accounts.publish(account);
    co_return account;
  } catch (const AuthApiException& e) {
    if (e.code() != "unauthorized" && e.code() != "invalid_credentials") throw;
    refused = true;
  }
  if (refused) co_await d.clearAccount();
  co_return std::nullopt;
}

Task<AuthProviderAvailability> AuthApiClient::loadAuthProviders() {
  auto exchange = impl_->request(Method::get, "auth/providers", std::nullopt, false);
  const Json answer = co_await std::move(exchange);
  const auto service = AuthProviderAvailability::fromJson(answer);
  const bool apple = service.appleOidc && impl_->signIn->canUseApple();
  const bool google = service.googleOidc && impl_->signIn->canUseGoogle();
  co_return service.copyWith(apple, google);
}

Task<EmailChallenge> AuthApiClient::startEmailLogin(std::string email) {
  Json body{{"email", text::trim(email)}};
  auto exchange = impl_->request(Method::post, "auth/email/start", std::move(body), false);
  const Json answer = co_await std::move(exchange);
  co_return EmailChallenge::fromJson(answer);
}

Task<Account> AuthApiClient::verifyEmail(std::string challengeId, std::string code) {
  Json body{{"challenge_id", challengeId}, {"code", code}};
  auto exchange = impl_->request(Method::post, "auth/email/verify", std::move(body), false);
  Json answer = co_await std::move(exchange);
  co_return co_await impl_->acceptLogin(std::move(answer));
}

Task<Account> AuthApiClient::signInWithApple() { co_return co_await impl_->oidcLogin("apple"); }

Task<Account> AuthApiClient::signInWithGoogle() { co_return co_await impl_->oidcLogin("google"); }

Task<QrLoginChallenge> AuthApiClient::startQrLogin(std::string deviceName, std::string platform) {
  const std::string name = text::trim(deviceName);
  if (name.empty() || (platform != "macos" && platform != "windows" && platform != "linux")) {
    throw ArgumentError("A desktop name and supported platform are required");
  }
  Json body{{"device_name", name}, {"platform", platform}};
  auto exchange =
      impl_->request(Method::post, "auth/qr-login/start", std::move(body), false, true, DuplicateKeys::refuse);
  Json answer;
  try {
    answer = co_await std::move(exchange);
  } catch (const DuplicateKeyError&) {
    throw FormatException("Invalid desktop login challenge fields");
  }
  co_return QrLoginChallenge::fromApi(answer, impl_->base, impl_->clock->now());
}

Task<std::optional<Account>> AuthApiClient::pollQrLogin(std::shared_ptr<QrLoginCancellation> cancellation,
                                                        std::string challengeId, std::string pollSecret) {
  if (cancellation->isCancelled()) co_return std::nullopt;
  Json body{{"challenge_id", challengeId}, {"poll_secret", pollSecret}};
  auto exchange = impl_->sendWithStatus(Method::post, "auth/qr-login/poll", std::move(body), std::nullopt);
  ApiResponse response = co_await std::move(exchange);
  if (cancellation->isCancelled()) co_return std::nullopt;
  const Json& status = at(response.body, "status");
  const bool pending = status == Json("pending");
  if (response.status == 202 && pending) co_return std::nullopt;
  if (response.status == 200 && !pending) {
    Account account = co_await impl_->acceptLogin(std::move(response.body));
    co_return account;
  }
  throw AuthApiException("invalid_qr_login_response", 502);
}

Task<void> AuthApiClient::logout() {
  auto& d = *impl_;
  const auto session = co_await d.currentSession();
  if (session) {
    std::exception_ptr failure;
    try {
      Json body{{"refresh_token", session->refreshToken}};
      auto exchange = d.send(Method::post, "auth/logout", std::move(body), std::nullopt);
      co_await std::move(exchange);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await d.clearAccount();
      std::rethrow_exception(failure);
    }
  }
  co_await d.clearAccount();
}

Task<std::vector<LinkedIdentity>> AuthApiClient::listLinkedIdentities() {
  auto exchange = impl_->request(Method::get, "account/identities", std::nullopt);
  const Json answer = co_await std::move(exchange);
  co_return decodeList<LinkedIdentity>(answer, "identities", "Invalid identity list", "identity");
}

Task<EmailChallenge> AuthApiClient::startEmailIdentityLink(std::string email) {
  Json body{{"email", text::trim(email)}};
  auto exchange = impl_->request(Method::post, "auth/identities/email/start", std::move(body));
  const Json answer = co_await std::move(exchange);
  co_return EmailChallenge::fromJson(answer);
}

Task<LinkedIdentity> AuthApiClient::verifyEmailIdentityLink(std::string challengeId, std::string code) {
  Json body{{"challenge_id", challengeId}, {"code", code}};
  auto exchange = impl_->request(Method::post, "auth/identities/email/verify", std::move(body));
  const Json answer = co_await std::move(exchange);
  co_return LinkedIdentity::fromJson(answer);
}

Task<LinkedIdentity> AuthApiClient::linkWithApple() { co_return co_await impl_->linkOidcIdentity(*this, "apple"); }

Task<LinkedIdentity> AuthApiClient::linkWithGoogle() { co_return co_await impl_->linkOidcIdentity(*this, "google"); }

namespace {
void validateIdentityProvider(const std::string& provider) {
  if (provider != "apple" && provider != "google") throw ArgumentError("provider", provider, "Unsupported provider");
}
}  // namespace

Task<OidcIdentityLinkChallenge> AuthApiClient::startOidcIdentityLink(std::string provider) {
  validateIdentityProvider(provider);
  Json body{{"provider", provider}};
  auto exchange = impl_->request(Method::post, "auth/identities/oidc/challenge", std::move(body));
  const Json answer = co_await std::move(exchange);
  co_return OidcIdentityLinkChallenge::fromJson(answer);
}

Task<LinkedIdentity> AuthApiClient::completeOidcIdentityLink(std::string challengeId, std::string idToken,
                                                             std::string nonce, std::string provider) {
  validateIdentityProvider(provider);
  Json body{{"challenge_id", challengeId}, {"id_token", idToken}, {"nonce", nonce}};
  auto exchange = impl_->request(Method::post, "auth/identities/oidc/" + provider, std::move(body));
  const Json answer = co_await std::move(exchange);
  co_return LinkedIdentity::fromJson(answer);
}

// ---- devices, claims, sessions and relays ----

Task<std::vector<Device>> AuthApiClient::listDevices() {
  auto exchange = impl_->request(Method::get, "devices", std::nullopt);
  const Json answer = co_await std::move(exchange);
  co_return decodeList<Device>(answer, "devices", "Invalid device list", "device");
}

Subscription AuthApiClient::watchDevices(std::function<void(const std::vector<Device>&)> onList,
                                         std::function<void(std::exception_ptr)> onError) {
  auto state = std::make_shared<WatchState>();
  state->timers = impl_->timers;
  impl_->watches.push_back(state);
  spawn(impl_->watchLoop(state, *this, std::move(onList), std::move(onError)));
  return Subscription([state] { state->stop(); });
}

Task<void> AuthApiClient::revokeDevice(std::string deviceId) {
  auto exchange =
      impl_->request(Method::post, "devices/" + text::encodeUriComponent(deviceId) + "/revoke", Json::object());
  co_await std::move(exchange);
  const auto credentials = co_await impl_->store->readDeviceCredentials();
  if (credentials && credentials->deviceId == deviceId) {
    co_await impl_->store->clearDeviceCredentials();
    co_await impl_->identity->remove();
  }
}

Task<void> AuthApiClient::setFavorite(std::string deviceId, bool favorite) {
  Json body{{"device_id", deviceId}, {"favorite", favorite}};
  auto exchange = impl_->request(Method::post, "favorites", std::move(body));
  co_await std::move(exchange);
}

Task<DeviceClaim> AuthApiClient::startDeviceClaim(std::string name, std::string platform, Json capabilities) {
  const std::string publicKey = co_await impl_->identity->publicKeyBase64();
  Json body{{"name", name}, {"platform", platform}, {"public_key", publicKey}, {"capabilities", capabilities}};
  auto exchange = impl_->request(Method::post, "device-claims/start", std::move(body), false);
  const Json answer = co_await std::move(exchange);
  co_return DeviceClaim::fromJson(answer);
}

Task<std::optional<DeviceClaimApproval>> AuthApiClient::waitForDeviceClaimApproval(std::string claimId,
                                                                                   std::string claimSecret) {
  constexpr Duration kLimit{300000};
  constexpr Duration kInterval{2000};
  const MonoTime started = impl_->clock->monotonic();
  const auto elapsed = [&] { return std::chrono::duration_cast<Duration>(impl_->clock->monotonic() - started); };
  while (elapsed() < kLimit) {
    Json body{{"claim_id", claimId}, {"claim_secret", claimSecret}};
    auto exchange = impl_->request(Method::post, "device-claims/status", std::move(body), false);
    const Json answer = co_await std::move(exchange);
    const Json& state = at(answer, "state");
    if (state == Json("awaiting_device_confirmation")) co_return DeviceClaimApproval::fromJson(answer);
    if (state == Json("expired") || state == Json("consumed") || state == Json("rejected")) co_return std::nullopt;
    if (state != Json("pending")) throw AuthApiException("invalid_claim_state", 502);
    const Duration remaining = kLimit - elapsed();
    if (remaining <= Duration{0}) co_return std::nullopt;
    co_await sleepFor(*impl_->timers, std::min(kInterval, remaining));
  }
  co_return std::nullopt;
}

Task<DeviceCredentials> AuthApiClient::confirmDeviceClaim(std::string claimId, std::string claimSecret,
                                                          std::string confirmationCode) {
  auto& d = *impl_;
  // Credentials are only ever stored for the signed-in account: without a login session nothing is sent.
  const auto before = co_await d.currentSession();
  if (!before) throw AuthApiException("unauthorized", 401);
  Json body{{"claim_id", claimId}, {"claim_secret", claimSecret}, {"confirmation_code", confirmationCode}};
  auto exchange = d.request(Method::post, "device-claims/confirm", std::move(body), false);
  const Json answer = co_await std::move(exchange);
  const Json& nested = at(answer, "device_credentials");
  const auto credentials = DeviceCredentials::fromJson(object(nested.is_null() ? answer : nested, "device credentials"));
  const auto session = co_await d.currentSession();
  if (!session) throw AuthApiException("unauthorized", 401);
  if (session->account.accountId != credentials.accountId) throw AuthApiException("account_mismatch", 403);
  co_await d.store->writeDeviceCredentials(credentials);
  co_return credentials;
}

Task<SessionRequest> AuthApiClient::createSession(std::string deviceId, std::string mode,
                                                  std::vector<std::string> scopes) {
  if (mode != "view" && mode != "control") throw ArgumentError("mode", mode, "Unsupported session mode");
  std::vector<std::string> ordered{"view"};
  const auto add = [&](const std::string& s) {
    if (std::find(ordered.begin(), ordered.end(), s) == ordered.end()) ordered.push_back(s);
  };
  for (const auto& s : scopes) add(s);
  if (mode == "control") add("control");
  Json body{{"device_id", deviceId}, {"mode", mode}, {"scopes", ordered}};
  auto exchange = impl_->request(Method::post, "sessions", std::move(body));
  const Json answer = co_await std::move(exchange);
  co_return SessionRequest::fromJson(answer);
}

Task<RelayRoute> AuthApiClient::renewRoute(std::string sessionId, std::optional<std::string> relayId,
                                           std::optional<std::string> failedRelayId, std::int64_t expectedRouteEpoch,
                                           std::optional<std::string> failure) {
  Json body;
  body["relay_id"] = nullable(relayId);
  body["failed_relay_id"] = nullable(failedRelayId);
  body["expected_route_epoch"] = expectedRouteEpoch;
  body["failure"] = nullable(failure);
  auto exchange =
      impl_->request(Method::post, "sessions/" + text::encodeUriComponent(sessionId) + "/route-ticket", std::move(body));
  const Json answer = co_await std::move(exchange);
  Json route = object(at(answer, "route"), "route");
  route["generation"] = at(answer, "generation");
  co_return RelayRoute::fromJson(route);
}

Task<std::vector<RelayRoute>> AuthApiClient::listRelays() {
  auto exchange = impl_->request(Method::get, "relays", std::nullopt);
  const Json answer = co_await std::move(exchange);
  co_return decodeList<RelayRoute>(answer, "relays", "Invalid relay list", "relay");
}

Task<std::optional<AgentDeviceConfig>> AuthApiClient::loadAgentDeviceConfig() {
  const auto credentials = co_await impl_->store->readDeviceCredentials();
  if (!credentials) co_return std::nullopt;
  const auto& session = impl_->cached;
  if (!session || session->account.accountId != credentials->accountId) co_return std::nullopt;
  auto routes = co_await listRelays();
  if (routes.empty()) throw AuthApiException("no_relay_routes", 503);
  co_return AgentDeviceConfig{std::move(routes)};
}

// ---- grants, assist invites, notifications ----

Task<std::vector<AccessGrant>> AuthApiClient::listGrants() {
  auto exchange = impl_->request(Method::get, "grants", std::nullopt);
  const Json answer = co_await std::move(exchange);
  co_return decodeList<AccessGrant>(answer, "grants", "Invalid grants", "grant");
}

Task<AccessGrant> AuthApiClient::createGrant(std::string deviceId, std::string granteeAccountId,
                                             std::vector<std::string> scopes) {
  Json body{{"device_id", deviceId}, {"grantee_account_id", granteeAccountId}, {"scopes", scopes}};
  auto exchange = impl_->request(Method::post, "grants", std::move(body));
  const Json answer = co_await std::move(exchange);
  const Json& nested = at(answer, "grant");
  co_return AccessGrant::fromJson(object(nested.is_null() ? answer : nested, "grant"));
}

Task<void> AuthApiClient::revokeGrant(std::string grantId) {
  auto exchange = impl_->request(Method::del, "grants/" + text::encodeUriComponent(grantId), std::nullopt);
  co_await std::move(exchange);
}

Task<std::vector<AssistInvite>> AuthApiClient::listAssistInvites() {
  auto exchange = impl_->request(Method::get, "assist-invites", std::nullopt);
  const Json answer = co_await std::move(exchange);
  co_return decodeList<AssistInvite>(answer, "invites", "Invalid assist invites", "invite");
}

namespace {
Json decisionBody(const AssistDecision& d) {
  return Json{{"device_id", d.deviceId}, {"issued_at", d.issuedAt}, {"signature", d.signature}};
}
}  // namespace

Task<void> AuthApiClient::approveAssistInvite(AssistDecision decision) {
  Json body = decisionBody(decision);
  auto exchange = impl_->request(
      Method::post, "assist-invites/" + text::encodeUriComponent(decision.inviteId) + "/approve", std::move(body));
  co_await std::move(exchange);
}

Task<void> AuthApiClient::rejectAssistInvite(AssistDecision decision) {
  Json body = decisionBody(decision);
  auto exchange = impl_->request(
      Method::post, "assist-invites/" + text::encodeUriComponent(decision.inviteId) + "/reject", std::move(body));
  co_await std::move(exchange);
}

Task<std::vector<AccountNotification>> AuthApiClient::listNotifications() {
  auto exchange = impl_->request(Method::get, "notifications", std::nullopt);
  const Json answer = co_await std::move(exchange);
  co_return decodeList<AccountNotification>(answer, "notifications", "Invalid notifications", "notification");
}

Task<void> AuthApiClient::markNotificationRead(std::string notificationId) {
  auto exchange = impl_->request(
      Method::post, "notifications/" + text::encodeUriComponent(notificationId) + "/read", Json::object());
  co_await std::move(exchange);
}

Task<void> AuthApiClient::markAllNotificationsRead() {
  auto exchange = impl_->request(Method::post, "notifications/read-all", Json::object());
  co_await std::move(exchange);
}

}  // namespace tarvo
