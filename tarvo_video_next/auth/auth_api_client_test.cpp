// The account-service client against the fake service over real TLS on loopback, in virtual time.

#include "tarvo_video_next/auth/auth_api_client.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "testing/video/account_harness.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/scoped_environment.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::AccountHarness;
using testing::Reply;
using testing::spinUntil;
using Op = InMemorySecureStore::Op;

class AuthApiClientTest : public ::testing::Test {
 protected:
  AuthApiClientTest() {
    h.fake.addAccount("acct-1", "ann@example.com", "Ann");
    client = h.makeClient();
  }

  template <typename T>
  T run(Task<T> task) {
    return testing::await(std::move(task));
  }

  // The exception a task ends with, as "AuthApiException(code, status)" or "<kind>: message".
  template <typename T>
  std::string failure(Task<T> task) {
    try {
      run(std::move(task));
      return "";
    } catch (const AuthApiException& e) {
      return e.what();
    } catch (const TimeoutException& e) {
      return std::string("timeout: ") + e.what();
    } catch (const TransportException&) {
      return "transport";
    } catch (const FormatException& e) {
      return std::string("format: ") + e.what();
    } catch (const TypeError& e) {
      return std::string("type: ") + e.what();
    } catch (const ArgumentError& e) {
      return std::string("argument: ") + e.what();
    }
  }

  // Logs in by e-mail code, as the login page does.
  Account login() {
    const auto challenge = run(client->startEmailLogin("ann@example.com"));
    return run(client->verifyEmail(challenge.challengeId, "246810"));
  }

  std::optional<AuthSession> stored() { return run(h.credentialStore()->readAuthSession()); }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : h.fake.requests()) out.push_back(r.method + " " + r.apiPath());
    return out;
  }

  AccountHarness h;
  std::unique_ptr<AuthApiClient> client;
};

TEST_F(AuthApiClientTest, BaseUrlMustBeAPlainHttpsOrigin) {
  EXPECT_EQ(h.makeClient("https://accounts.example.com:8443/some/path")->baseUrl(), "https://accounts.example.com:8443");
  EXPECT_EQ(h.makeClient("https://accounts.example.com/")->baseUrl(), "https://accounts.example.com");
  for (const char* bad : {"http://accounts.example.com", "http://localhost:8080", "https://user@accounts.example.com",
                          "https://accounts.example.com/?q=1", "https://accounts.example.com/#top", "accounts.example.com"}) {
    try {
      h.makeClient(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const FormatException& e) {
      EXPECT_STREQ(e.what(), "Server URL must use HTTPS");
    }
  }
}

TEST_F(AuthApiClientTest, MapsTheServicesAnswers) {
  const struct {
    Reply reply;
    const char* want;
  } cases[] = {
      {Reply::raw(204, "", ""), "AuthApiException(invalid_response, 502)"},
      {Reply::raw(200, "application/json", "[]"), "AuthApiException(invalid_response, 502)"},
      {Reply::raw(200, "application/json", "{\"email_otp\":"), "AuthApiException(invalid_response, 502)"},
      {Reply::raw(404, "text/html", "<html>gone</html>"), "AuthApiException(v2_service_unavailable, 404)"},
      {Reply::raw(404, "application/problem+json", "not json"), "AuthApiException(http_404, 404)"},
      {Reply::raw(404, "application/json; charset=utf-8", ""), "AuthApiException(http_404, 404)"},
      {Reply::error(404, "not_found"), "AuthApiException(not_found, 404)"},
      {Reply::json(500, Json{{"error", Json{{"code", 5}}}}), "AuthApiException(http_500, 500)"},
      {Reply::json(400, Json::object()), "AuthApiException(http_400, 400)"},
      {Reply::json(429, Json{{"error", "rate_limited"}}), "AuthApiException(http_429, 429)"},
      {Reply::raw(502, "text/plain", "bad gateway"), "AuthApiException(http_502, 502)"},
      {Reply::raw(302, "text/html", ""), "AuthApiException(http_302, 302)"},
      {Reply::raw(200, "application/json", "{\"a\":\"\xC3\"}"), "format: Invalid response encoding"},
      {Reply::raw(200, "application/json", R"({"email_otp":true,"desktop_qr_login":true,"apple_oidc":false,"google_oidc":false,"demo_passcode":true})"), ""},
  };
  for (const auto& c : cases) {
    h.fake.clearOverrides();
    h.fake.override("GET", "auth/providers", c.reply);
    EXPECT_EQ(failure(client->loadAuthProviders()), c.want) << c.reply.status << " " << c.reply.body;
  }
}

// {"devices":[],"pad":"xx…"} of exactly `bytes`.
std::string devicesOfSize(std::size_t bytes) {
  const std::string head = R"({"devices":[],"pad":")";
  return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
}

TEST_F(AuthApiClientTest, BodyLimitIsOneMebibyteExactly) {
  login();
  h.fake.override("GET", "devices", Reply::raw(200, "application/json", devicesOfSize(kMaxResponseBytes)), 1);
  EXPECT_TRUE(run(client->listDevices()).empty());
  h.fake.override("GET", "devices", Reply::raw(200, "application/json", devicesOfSize(kMaxResponseBytes + 1)), 1);
  EXPECT_EQ(failure(client->listDevices()), "AuthApiException(response_too_large, 502)");
}

TEST_F(AuthApiClientTest, AnOversizedBodyIsCutOffWithinAChunkPastTheLimit) {
  login();
  testing::Trickle trickle;
  h.fake.override("GET", "devices", Reply::trickled(trickle, 8 * kMaxResponseBytes), 1);
  auto task = client->listDevices();
  task.start();
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) trickle.push(chunk);  // exactly the limit: still reading
  testing::spinFor(200ms);
  EXPECT_FALSE(task.done());
  trickle.push("x");  // one byte past it
  ASSERT_TRUE(spinUntil([&] { return task.done(); }));
  EXPECT_THROW(task.result(), AuthApiException);
  // The client cut the connection with 7 MiB still to come.
  EXPECT_TRUE(spinUntil([&] { return trickle.peerClosed(); }));
}

TEST_F(AuthApiClientTest, OpeningMustEndWithin12Seconds) {
  h.fake.pauseAccepting();  // the TLS handshake never completes
  const auto timers = h.time.timersStarted();
  auto task = client->loadAuthProviders();
  task.start();
  // The opening limit runs.
  ASSERT_TRUE(spinUntil([&] { return h.time.timersStarted() == timers + 1; }));
  h.time.advance(11999ms);
  testing::spinFor(50ms);
  EXPECT_FALSE(task.done());
  h.time.advance(1ms);
  ASSERT_TRUE(task.done());
  EXPECT_THROW(task.result(), TimeoutException);
  h.fake.resumeAccepting();
}

TEST_F(AuthApiClientTest, HeadersMustCome12SecondsAfterTheRequestWasSent) {
  h.fake.override("GET", "auth/providers", Reply::never());
  auto task = client->loadAuthProviders();
  task.start();
  // The request went out: the opening limit gave way to the headers limit.
  ASSERT_TRUE(spinUntil([&] { return h.fake.requestCount() == 1 && h.time.timersStarted() == 2; }));
  h.time.advance(11999ms);
  testing::spinFor(50ms);
  EXPECT_FALSE(task.done());
  h.time.advance(1ms);
  ASSERT_TRUE(task.done());
  try {
    task.result();
    ADD_FAILURE();
  } catch (const TimeoutException& e) {
    EXPECT_EQ(e.limit(), 12s);
  }
}

TEST_F(AuthApiClientTest, ABodyTrickledFor60SecondsSucceeds) {
  const std::string body =
      R"({"email_otp":true,"desktop_qr_login":true,"apple_oidc":false,"google_oidc":false,"demo_passcode":false})";
  testing::Trickle trickle;
  h.fake.override("GET", "auth/providers", Reply::trickled(trickle, body.size()), 1);
  auto task = client->loadAuthProviders();
  task.start();
  trickle.push(body.substr(0, 1));
  // Headers are in: no timer runs for the body.
  ASSERT_TRUE(spinUntil([&] { return h.fake.requestCount() == 1 && h.time.activeTimers() == 0; }));
  const std::size_t piece = (body.size() - 1 + 11) / 12;  // the rest in 12 pieces, 5 s apart
  for (std::size_t i = 1; i < body.size(); i += piece) {
    h.time.advance(5s);
    trickle.push(body.substr(i, piece));
  }
  ASSERT_TRUE(spinUntil([&] { return task.done(); }));
  EXPECT_GE(h.time.now() - h.fake.now(), 60s);
  EXPECT_TRUE(task.result().emailOtp);
}

TEST_F(AuthApiClientTest, ConnectionErrorsPassUnchanged) {
  auto offline = h.makeClient("https://127.0.0.1:1");
  EXPECT_EQ(failure(offline->loadAuthProviders()), "transport");
  // A certificate the client does not trust is a transport failure too.
  AuthApiClient::Dependencies d;
  d.credentials = h.credentialStore();
  d.identity = std::make_shared<DeviceIdentity>(h.keychain);
  d.clock = &h.time;
  d.timers = &h.time;
  d.trustedCaPem = korvel::testing::TestAuthority("Someone Else").ca_pem();
  AuthApiClient stranger(h.fake.baseUrl(), std::move(d));
  EXPECT_EQ(failure(stranger.loadAuthProviders()), "transport");
  EXPECT_EQ(h.fake.requestCount(), 0u);
}

// Without a test authority the client trusts the system's store and the authorities SSL_CERT_FILE and
// SSL_CERT_DIR name beside it.
TEST_F(AuthApiClientTest, TheAuthoritiesOfSslCertFileAndSslCertDirAreTrustedBesideTheSystems) {
  testing::TempFolder folder;
  std::filesystem::create_directories(folder / "certs");
  std::ofstream(folder / "ca.pem") << testing::testAuthority().ca_pem();
  std::ofstream(folder / "certs/tarvo-test.pem") << testing::testAuthority().ca_pem();
  std::ofstream(folder / "stranger.pem") << korvel::testing::TestAuthority("Someone Else").ca_pem();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dirs;
    bool trusted;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", folder / "ca.pem", std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, folder / "certs", true},
      {"another authority", folder / "stranger.pem", folder / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnvironment env;
    env.set("SSL_CERT_FILE", c.file);
    env.set("SSL_CERT_DIR", c.dirs);
    AuthApiClient::Dependencies d;
    d.credentials = h.credentialStore();
    d.identity = std::make_shared<DeviceIdentity>(h.keychain);
    d.clock = &h.time;
    d.timers = &h.time;
    AuthApiClient machine(h.fake.baseUrl(), std::move(d));
    EXPECT_EQ(failure(machine.loadAuthProviders()), c.trusted ? "" : "transport");
  }
}

// Every operation: method, path, whether it carries the token, and the body it sends.
TEST_F(AuthApiClientTest, EveryOperationSendsItsRequest) {
  login();
  const auto device = run(client->startDeviceClaim("Mac-1", "macos", Json::object()));
  h.fake.withState([](testing::FakeState& s) {
    s.relays.push_back(Json{{"relay_id", "r1"}, {"signal_url", "wss://relay.example/v2/signal"}});
    s.invites.push_back(Json{{"invite_id", "inv/1"}, {"device_id", "d"}, {"expires_at", "2026-01-02T00:00:00Z"}});
    s.notifications.push_back(Json{{"notification_id", "n1"}, {"kind", "k"}, {"title", "t"}, {"body", "b"},
                                   {"created_at", "2026-01-01T00:00:00Z"}});
    s.devices.push_back(Json{{"device_id", "dev/9"}, {"account_id", "acct-1"}});
    return 0;
  });
  const struct {
    std::function<void()> call;
    const char* request;  // method and path below /v2/
    bool token;
    const char* body;     // the JSON body, "" for none
  } cases[] = {
      {[&] { run(client->loadAuthProviders()); }, "GET auth/providers", false, ""},
      {[&] { run(client->startEmailLogin("  ann@example.com \t")); }, "POST auth/email/start", false,
       R"({"email":"ann@example.com"})"},
      {[&] { run(client->listLinkedIdentities()); }, "GET account/identities", true, ""},
      {[&] { run(client->startEmailIdentityLink(" b@example.com ")); }, "POST auth/identities/email/start", true,
       R"({"email":"b@example.com"})"},
      {[&] { run(client->startOidcIdentityLink("apple")); }, "POST auth/identities/oidc/challenge", true,
       R"({"provider":"apple"})"},
      {[&] { run(client->completeOidcIdentityLink("c1", "tok", "n1", "google")); }, "POST auth/identities/oidc/google",
       true, R"({"challenge_id":"c1","id_token":"tok","nonce":"n1"})"},
      {[&] { run(client->listDevices()); }, "GET devices", true, ""},
      {[&] { run(client->setFavorite("dev/9", true)); }, "POST favorites", true, R"({"device_id":"dev/9","favorite":true})"},
      {[&] { run(client->revokeDevice("dev/9")); }, "POST devices/dev%2F9/revoke", true, "{}"},
      {[&] { run(client->waitForDeviceClaimApproval(device.claimId, "wrong")); }, "POST device-claims/status", false,
       nullptr},
      {[&] { run(client->listGrants()); }, "GET grants", true, ""},
      {[&] { run(client->createGrant("d1", "acct-2", {"view"})); }, "POST grants", true,
       R"({"device_id":"d1","grantee_account_id":"acct-2","scopes":["view"]})"},
      {[&] { run(client->revokeGrant("g 1")); }, "DELETE grants/g%201", true, ""},
      {[&] { run(client->listAssistInvites()); }, "GET assist-invites", true, ""},
      {[&] { run(client->approveAssistInvite(AssistDecision{"d", "inv/1", 1767225600, "sig"})); },
       "POST assist-invites/inv%2F1/approve", true, R"({"device_id":"d","issued_at":1767225600,"signature":"sig"})"},
      {[&] { run(client->rejectAssistInvite(AssistDecision{"d", "inv/1", 1767225601, "sig"})); },
       "POST assist-invites/inv%2F1/reject", true, R"({"device_id":"d","issued_at":1767225601,"signature":"sig"})"},
      {[&] { run(client->createSession("d1", "view", {})); }, "POST sessions", true,
       R"({"device_id":"d1","mode":"view","scopes":["view"]})"},
      {[&] { run(client->renewRoute("s/1", std::nullopt, "r1", 4, "ice")); }, "POST sessions/s%2F1/route-ticket", true,
       R"({"relay_id":null,"failed_relay_id":"r1","expected_route_epoch":4,"failure":"ice"})"},
      {[&] { run(client->listRelays()); }, "GET relays", true, ""},
      {[&] { run(client->listNotifications()); }, "GET notifications", true, ""},
      {[&] { run(client->markNotificationRead("n1")); }, "POST notifications/n1/read", true, "{}"},
      {[&] { run(client->markAllNotificationsRead()); }, "POST notifications/read-all", true, "{}"},
      {[&] { run(client->logout()); }, "POST auth/logout", false, nullptr},
  };
  for (const auto& c : cases) {
    h.fake.clearRequests();
    try {
      c.call();
    } catch (const std::exception& e) {
      if (std::string(c.request) != "POST device-claims/status") ADD_FAILURE() << c.request << ": " << e.what();
    }
    const auto requests = h.fake.requests();
    ASSERT_EQ(requests.size(), 1u) << c.request;
    const auto& r = requests.front();
    EXPECT_EQ(r.method + " " + r.path.substr(4), c.request);
    EXPECT_EQ(r.bearer().has_value(), c.token) << c.request;
    EXPECT_EQ(r.header("accept"), "application/json") << c.request;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.request;
      EXPECT_EQ(r.header("content-type").has_value(), !std::string(c.body).empty()) << c.request;
      if (!r.body.empty()) {
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
      }
    }
  }
}

TEST_F(AuthApiClientTest, RefreshesWhenTheTokenExpiresWithin45Seconds) {
  h.fake.withState([](testing::FakeState& s) { return s.accessExpiresInS = 100; });
  login();
  const auto firstToken = client->cachedSession()->accessToken;
  h.time.advance(54s);  // 46 s left: sent unchanged
  run(client->listDevices());
  EXPECT_EQ(h.fake.requests().back().bearer(), firstToken);
  EXPECT_TRUE(h.fake.requestsTo("POST", "auth/refresh").empty());
  h.time.advance(2s);  // 44 s left: refreshed first
  run(client->listDevices());
  ASSERT_EQ(h.fake.requestsTo("POST", "auth/refresh").size(), 1u);
  EXPECT_NE(h.fake.requests().back().bearer(), firstToken);
  EXPECT_EQ(h.fake.requests().back().bearer(), client->cachedSession()->accessToken);
  EXPECT_EQ(stored()->accessToken, client->cachedSession()->accessToken);
}

TEST_F(AuthApiClientTest, ConcurrentCallersNearExpiryShareOneRefresh) {
  login();
  h.time.advance(900s - 30s);
  auto a = client->listDevices();
  auto b = client->listRelays();
  a.start();
  b.start();
  ASSERT_TRUE(spinUntil([&] { return a.done() && b.done(); }));
  a.result();
  b.result();
  EXPECT_EQ(h.fake.requestsTo("POST", "auth/refresh").size(), 1u);
  const auto fresh = client->cachedSession()->accessToken;
  EXPECT_EQ(h.fake.requestsTo("GET", "devices").at(0).bearer(), fresh);
  EXPECT_EQ(h.fake.requestsTo("GET", "relays").at(0).bearer(), fresh);
}

TEST_F(AuthApiClientTest, UnauthorizedIsRefreshedAndResentOnce) {
  login();
  h.fake.override("GET", "devices", Reply::error(401, "unauthorized"));
  h.fake.clearRequests();
  EXPECT_EQ(failure(client->listDevices()), "AuthApiException(unauthorized, 401)");
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET devices", "POST auth/refresh", "GET devices"}));

  // A 401 without the service's error body is not "unauthorized": never resent.
  h.fake.override("GET", "devices", Reply::raw(401, "text/plain", "no"));
  h.fake.clearRequests();
  EXPECT_EQ(failure(client->listDevices()), "AuthApiException(http_401, 401)");
  EXPECT_EQ(paths(), std::vector<std::string>{"GET devices"});

  // Requests without a token are never refreshed or resent.
  h.fake.override("POST", "auth/email/start", Reply::error(401, "unauthorized"));
  h.fake.clearRequests();
  EXPECT_EQ(failure(client->startEmailLogin("ann@example.com")), "AuthApiException(unauthorized, 401)");
  EXPECT_EQ(paths(), std::vector<std::string>{"POST auth/email/start"});
}

TEST_F(AuthApiClientTest, ARevokedTokenIsReplacedByARefresh) {
  login();
  h.fake.revokeAccessTokens();
  h.fake.clearRequests();
  EXPECT_TRUE(run(client->listDevices()).empty());
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET devices", "POST auth/refresh", "GET devices"}));
}

TEST_F(AuthApiClientTest, WithoutASessionNothingIsSent) {
  EXPECT_EQ(failure(client->listDevices()), "AuthApiException(unauthorized, 401)");
  EXPECT_EQ(h.fake.requestCount(), 0u);
}

TEST_F(AuthApiClientTest, RefreshOutcomesOnTheStoredSession) {
  const struct {
    Reply refreshReply;
    const char* want;
    bool kept;
  } cases[] = {
      {Reply::error(401, "token_expired"), "AuthApiException(token_expired, 401)", false},
      {Reply::error(401, "invalid_credentials"), "AuthApiException(invalid_credentials, 401)", false},
      {Reply::error(401, "unauthorized"), "AuthApiException(unauthorized, 401)", false},
      {Reply::error(500, "internal"), "AuthApiException(internal, 500)", true},
      {Reply::never(), "timeout: The account service did not answer in time", true},
  };
  for (const auto& c : cases) {
    h.fake.clearOverrides();
    login();
    const auto before = stored();
    std::vector<std::optional<Account>> heard;
    auto listening = client->listenAccount([&](const std::optional<Account>& a) { heard.push_back(a); });
    h.fake.override("POST", "auth/refresh", c.refreshReply);
    h.time.advance(900s);
    const auto timers = h.time.timersStarted();
    auto task = client->listDevices();
    task.start();
    if (c.refreshReply.neverAnswer) {
      // The refresh went out and its headers limit runs (the opening limit's successor).
      ASSERT_TRUE(spinUntil([&] {
        return !h.fake.requestsTo("POST", "auth/refresh").empty() && h.time.timersStarted() >= timers + 2;
      }));
      h.time.advance(24s);
    }
    ASSERT_TRUE(spinUntil([&] { return task.done(); }));
    std::string got;
    try {
      task.result();
    } catch (const AuthApiException& e) {
      got = e.what();
    } catch (const TimeoutException& e) {
      got = std::string("timeout: ") + e.what();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(stored().has_value(), c.kept) << c.want;
    EXPECT_EQ(client->cachedSession().has_value(), c.kept) << c.want;
    if (c.kept) {
      EXPECT_EQ(stored()->refreshToken, before->refreshToken);
    } else {
      EXPECT_EQ(heard, std::vector<std::optional<Account>>{std::nullopt});
    }
  }
}

TEST_F(AuthApiClientTest, ARefreshWhoseRefreshTokenExpiredClearsWithoutARequest) {
  h.fake.withState([](testing::FakeState& s) {
    s.accessExpiresInS = 100;
    return s.refreshExpiresInS = 600;
  });
  login();
  h.time.advance(601s);
  h.fake.clearRequests();
  EXPECT_EQ(failure(client->listDevices()), "AuthApiException(unauthorized, 401)");
  EXPECT_EQ(h.fake.requestCount(), 0u);
  EXPECT_FALSE(stored().has_value());
}

TEST_F(AuthApiClientTest, RestoreOutcomes) {
  // Nothing stored.
  std::vector<std::optional<Account>> heard;
  auto listening = client->listenAccount([&](const std::optional<Account>& a) { heard.push_back(a); });
  EXPECT_EQ(run(client->restoreSession()), std::nullopt);
  EXPECT_EQ(heard, std::vector<std::optional<Account>>{std::nullopt});

  // A stored session comes back with the service's account, re-stored.
  login();
  h.fake.addAccount("acct-1", "ann@example.com", "Ann Renamed");
  auto fresh = h.makeClient();
  const auto restored = run(fresh->restoreSession());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->displayName, "Ann Renamed");
  EXPECT_EQ(stored()->account.displayName, "Ann Renamed");

  // Near expiry: refreshed first, and the new tokens are kept.
  h.time.advance(880s);
  auto third = h.makeClient();
  h.fake.clearRequests();
  ASSERT_TRUE(run(third->restoreSession()).has_value());
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST auth/refresh", "GET account"}));
  EXPECT_EQ(stored()->accessToken, third->cachedSession()->accessToken);
  EXPECT_EQ(h.fake.requestsTo("GET", "account").at(0).bearer(), third->cachedSession()->accessToken);

  // The service unreachable: the error passes and the session stays for the next start.
  auto offline = h.makeClient("https://127.0.0.1:1");
  EXPECT_EQ(failure(offline->restoreSession()), "transport");
  EXPECT_TRUE(stored().has_value());

  // Refused: cleared.
  h.fake.override("GET", "account", Reply::error(401, "invalid_credentials"), 1);
  EXPECT_EQ(run(h.makeClient()->restoreSession()), std::nullopt);
  EXPECT_FALSE(stored().has_value());
}

TEST_F(AuthApiClientTest, RestoreWithAnExpiredRefreshTokenSendsNothing) {
  h.fake.withState([](testing::FakeState& s) { return s.refreshExpiresInS = 600; });
  login();
  h.time.advance(601s);
  h.fake.clearRequests();
  EXPECT_EQ(run(h.makeClient()->restoreSession()), std::nullopt);
  EXPECT_EQ(h.fake.requestCount(), 0u);
  EXPECT_FALSE(stored().has_value());
}

TEST_F(AuthApiClientTest, LogoutAlwaysLeavesNoStoredSession) {
  login();
  run(client->logout());
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(h.fake.requestsTo("POST", "auth/logout").at(0).json()["refresh_token"].get<std::string>().substr(0, 3), "rt-");

  login();
  h.fake.override("POST", "auth/logout", Reply::never());
  const auto timers = h.time.timersStarted();
  auto task = client->logout();
  task.start();
  // The request went out and its headers limit runs.
  ASSERT_TRUE(spinUntil([&] {
    return h.fake.requestsTo("POST", "auth/logout").size() == 2 && h.time.timersStarted() >= timers + 2;
  }));
  h.time.advance(24s);
  ASSERT_TRUE(task.done());
  EXPECT_THROW(task.result(), TimeoutException);
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(client->cachedSession().has_value());
  // Device credentials stay.
}

TEST_F(AuthApiClientTest, QrLogin) {
  EXPECT_EQ(failure(client->startQrLogin("   ", "macos")), "argument: A desktop name and supported platform are required");
  EXPECT_EQ(failure(client->startQrLogin("Mac", "ios")), "argument: A desktop name and supported platform are required");
  EXPECT_EQ(h.fake.requestCount(), 0u);

  const auto challenge = run(client->startQrLogin("  Ann's Mac ", "macos"));
  EXPECT_EQ(h.fake.requests().back().body, R"({"device_name":"Ann's Mac","platform":"macos"})");
  EXPECT_EQ(challenge.payload.deviceName, "Ann's Mac");
  auto cancel = std::make_shared<QrLoginCancellation>();
  EXPECT_EQ(run(client->pollQrLogin(cancel, challenge.challengeId, challenge.pollSecret)), std::nullopt);  // pending
  h.fake.approveQrLogin(challenge.challengeId, "acct-1");
  const auto account = run(client->pollQrLogin(cancel, challenge.challengeId, challenge.pollSecret));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->accountId, "acct-1");
  EXPECT_EQ(stored()->account.accountId, "acct-1");
  EXPECT_FALSE(h.fake.requestsTo("POST", "auth/qr-login/poll").back().bearer().has_value());
}

TEST_F(AuthApiClientTest, AQrPollCancelledMidRequestStoresNothing) {
  const auto challenge = run(client->startQrLogin("Mac", "macos"));
  h.fake.approveQrLogin(challenge.challengeId, "acct-1");
  auto cancel = std::make_shared<QrLoginCancellation>();
  auto poll = client->pollQrLogin(cancel, challenge.challengeId, challenge.pollSecret);
  poll.start();  // the request is on its way
  cancel->cancel();
  ASSERT_TRUE(spinUntil([&] { return poll.done(); }));
  EXPECT_EQ(poll.result(), std::nullopt);
  EXPECT_EQ(h.fake.requestsTo("POST", "auth/qr-login/poll").size(), 1u);  // the service did answer a login
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(client->cachedSession().has_value());
  // Cancelled already: no request at all.
  EXPECT_EQ(run(client->pollQrLogin(cancel, challenge.challengeId, challenge.pollSecret)), std::nullopt);
  EXPECT_EQ(h.fake.requestsTo("POST", "auth/qr-login/poll").size(), 1u);
}

TEST_F(AuthApiClientTest, QrPollAnswersThatAreNeitherPendingNorALogin) {
  const auto login = h.fake.withState([](testing::FakeState& s) { return s.issueLogin("acct-1"); });
  Json pendingLogin = login;
  pendingLogin["status"] = "pending";
  const struct {
    Reply reply;
    const char* want;
  } cases[] = {
      {Reply::json(200, Json{{"status", "pending"}}), "AuthApiException(invalid_qr_login_response, 502)"},
      {Reply::json(201, login), "AuthApiException(invalid_qr_login_response, 502)"},
      {Reply::json(202, Json{{"status", "approved"}}), "AuthApiException(invalid_qr_login_response, 502)"},
      {Reply::error(404, "qr_login_not_found"), "AuthApiException(qr_login_not_found, 404)"},
  };
  auto cancel = std::make_shared<QrLoginCancellation>();
  for (const auto& c : cases) {
    h.fake.override("POST", "auth/qr-login/poll", c.reply, 1);
    EXPECT_EQ(failure(client->pollQrLogin(cancel, "challenge-1", "poll-secret-1")), c.want);
  }
  EXPECT_FALSE(stored().has_value());
}

TEST_F(AuthApiClientTest, QrStartAnswerWithARepeatedKeyIsRefused) {
  h.fake.overrideWith("POST", "auth/qr-login/start", [&](const testing::RecordedRequest&) {
    return Reply::raw(200, "application/json",
                      R"({"challenge_id":"challenge-0001","challenge_id":"challenge-0001","approval_secret":"a","poll_secret":"p","qr_payload":{},"expires_in_s":300,"device_name":"Mac","platform":"macos"})");
  });
  EXPECT_EQ(failure(client->startQrLogin("Mac", "macos")), "format: Invalid desktop login challenge fields");
}

TEST_F(AuthApiClientTest, ClaimWaitPollsEveryTwoSecondsUntilJustBefore300) {
  const auto claim = run(client->startDeviceClaim("Mac-1", "macos", Json::object()));
  h.fake.clearRequests();
  auto wait = client->waitForDeviceClaimApproval(claim.claimId, claim.claimSecret);
  const auto started = h.time.monotonic();
  std::vector<std::int64_t> sentAt;  // virtual seconds of each poll
  wait.start();
  while (!wait.done()) {
    // Either the next poll is in flight or the 2 s pause is armed.
    ASSERT_TRUE(spinUntil([&] {
      return wait.done() || (h.fake.requestCount() > sentAt.size() && h.time.activeTimers() == 1 &&
                             h.time.nextDue() <= 2s);
    }));
    if (wait.done()) break;
    sentAt.push_back((h.time.monotonic() - started) / 1s);
    h.time.advance(h.time.nextDue());
  }
  EXPECT_EQ(wait.result(), std::nullopt);
  ASSERT_EQ(sentAt.size(), 150u);
  EXPECT_EQ(sentAt.front(), 0);
  EXPECT_EQ(sentAt.back(), 298);
  EXPECT_EQ(h.fake.requestCount(), 150u);
}

TEST_F(AuthApiClientTest, ClaimStatesAndConfirmation) {
  login();
  const auto claim = run(client->startDeviceClaim("Mac-1", "macos", Json::object()));
  const auto publicKey = h.fake.requestsTo("POST", "device-claims/start").at(0).json()["public_key"];
  EXPECT_EQ(publicKey.get<std::string>(), run(DeviceIdentity(h.keychain).publicKeyBase64()));

  const struct {
    const char* state;
    const char* want;
  } states[] = {{"approved", "AuthApiException(invalid_claim_state, 502)"},
                {nullptr, "AuthApiException(invalid_claim_state, 502)"},
                {"expired", ""},
                {"rejected", ""},
                {"consumed", ""}};
  for (const auto& s : states) {
    Json answer{{"claim_id", claim.claimId}};
    if (s.state) answer["state"] = s.state;
    h.fake.override("POST", "device-claims/status", Reply::json(200, answer), 1);
    EXPECT_EQ(failure(client->waitForDeviceClaimApproval(claim.claimId, claim.claimSecret)), s.want);
  }

  h.fake.approveClaim(claim.claimId, "acct-1");
  ASSERT_TRUE(run(client->waitForDeviceClaimApproval(claim.claimId, claim.claimSecret)).has_value());
  const auto credentials = run(client->confirmDeviceClaim(claim.claimId, claim.claimSecret, claim.confirmationCode));
  EXPECT_EQ(credentials.accountId, "acct-1");
  EXPECT_EQ(run(h.credentialStore()->readDeviceCredentials()), credentials);
  EXPECT_EQ(h.keychain->entry("tarvo.v2.device_token." + credentials.deviceId), credentials.deviceToken);
}

TEST_F(AuthApiClientTest, ClaimConfirmationChecksTheAccount) {
  const Json nested{{"device_credentials", Json{{"account_id", "acct-1"}, {"device_id", "dev-1"}, {"device_token", "dt"}}}};
  const Json topLevel{{"account_id", "acct-1"}, {"device_id", "dev-2"}, {"device_token", "dt2"}};
  const Json foreign{{"account_id", "acct-2"}, {"device_id", "dev-3"}, {"device_token", "dt3"}};

  // No session at all: refused before anything is sent, nothing stored.
  EXPECT_EQ(failure(client->confirmDeviceClaim("c", "s", "1")), "AuthApiException(unauthorized, 401)");
  EXPECT_EQ(h.fake.requestCount(), 0u);

  login();
  // The session only in the store (another instance logged in): it counts.
  auto other = h.makeClient();
  h.fake.override("POST", "device-claims/confirm", Reply::json(200, foreign), 1);
  EXPECT_EQ(failure(other->confirmDeviceClaim("c", "s", "1")), "AuthApiException(account_mismatch, 403)");
  EXPECT_EQ(run(h.credentialStore()->readDeviceCredentials()), std::nullopt);

  h.fake.override("POST", "device-claims/confirm", Reply::json(200, nested), 1);
  EXPECT_EQ(run(client->confirmDeviceClaim("c", "s", "1")).deviceId, "dev-1");
  h.fake.override("POST", "device-claims/confirm", Reply::json(200, topLevel), 1);
  EXPECT_EQ(run(client->confirmDeviceClaim("c", "s", "1")).deviceId, "dev-2");
  EXPECT_EQ(run(h.credentialStore()->readDeviceCredentials())->deviceId, "dev-2");
  for (const auto& r : h.fake.requestsTo("POST", "device-claims/confirm")) EXPECT_FALSE(r.bearer().has_value());
}

TEST_F(AuthApiClientTest, SessionsAndRoutes) {
  login();
  const struct {
    const char* mode;
    std::vector<std::string> scopes;
    const char* sent;
  } cases[] = {
      {"control", {"clipboard", "control", "view"}, R"(["view","clipboard","control"])"},
      {"view", {}, R"(["view"])"},
      {"control", {"file", "file"}, R"(["view","file","control"])"},
  };
  for (const auto& c : cases) {
    run(client->createSession("d1", c.mode, c.scopes));
    EXPECT_EQ(dumpJson(h.fake.requests().back().json()["scopes"]), c.sent);
  }
  h.fake.clearRequests();
  EXPECT_EQ(failure(client->createSession("d1", "admin", {})), "argument: Invalid argument (mode): Unsupported session mode: admin");
  EXPECT_EQ(h.fake.requestCount(), 0u);

  h.fake.override("POST", "sessions/s1/route-ticket",
                  Reply::json(200, Json{{"route", Json{{"relay_id", "r2"}, {"signal_url", "wss://r2.example/v2/signal"},
                                                       {"generation", 5}}},
                                        {"generation", 7}}),
                  1);
  EXPECT_EQ(run(client->renewRoute("s1", "r2", "r1", 3, std::nullopt)).generation, 7);
}

TEST_F(AuthApiClientTest, AgentDeviceConfig) {
  login();
  // Credentials of another account: nothing, without asking the service.
  run(h.credentialStore()->writeDeviceCredentials(DeviceCredentials{"acct-2", "dev-x", "t"}));
  h.fake.clearRequests();
  EXPECT_EQ(run(client->loadAgentDeviceConfig()), std::nullopt);
  EXPECT_EQ(h.fake.requestCount(), 0u);

  run(h.credentialStore()->writeDeviceCredentials(DeviceCredentials{"acct-1", "dev-1", "t"}));
  EXPECT_EQ(failure(client->loadAgentDeviceConfig()), "AuthApiException(no_relay_routes, 503)");
  h.fake.withState([](testing::FakeState& s) {
    s.relays.push_back(Json{{"relay_id", "r1"}, {"signal_url", "wss://r1.example/v2/signal"}});
    s.relays.push_back(Json{{"relay_id", "r2"}, {"signal_url", "wss://r2.example/v2/signal"}});
    return 0;
  });
  const auto config = run(client->loadAgentDeviceConfig());
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->routes.size(), 2u);
  EXPECT_EQ(config->routes[0].relayId, "r1");
}

TEST_F(AuthApiClientTest, RevokingThisMacClearsItsCredentialsAndKey) {
  login();
  DeviceIdentity identity(h.keychain);
  const auto key = run(identity.publicKeyBase64());
  run(h.credentialStore()->writeDeviceCredentials(DeviceCredentials{"acct-1", "dev/1", "t"}));
  h.fake.withState([](testing::FakeState& s) {
    s.devices.push_back(Json{{"device_id", "dev/1"}, {"account_id", "acct-1"}});
    s.devices.push_back(Json{{"device_id", "dev-2"}, {"account_id", "acct-1"}});
    return 0;
  });
  // A failed revoke changes nothing.
  h.fake.override("POST", "devices/dev%2F1/revoke", Reply::error(500, "internal"), 1);
  EXPECT_EQ(failure(client->revokeDevice("dev/1")), "AuthApiException(internal, 500)");
  // Another device: this Mac keeps its credentials and key.
  run(client->revokeDevice("dev-2"));
  EXPECT_TRUE(run(h.credentialStore()->readDeviceCredentials()).has_value());
  EXPECT_TRUE(h.keychain->entry(kDeviceSeedKey).has_value());
  run(client->revokeDevice("dev/1"));
  EXPECT_FALSE(run(h.credentialStore()->readDeviceCredentials()).has_value());
  EXPECT_FALSE(h.keychain->entry("tarvo.v2.device_token.dev/1").has_value());
  EXPECT_FALSE(h.keychain->entry(kDeviceSeedKey).has_value());
  EXPECT_NE(run(DeviceIdentity(h.keychain).publicKeyBase64()), key);
}

TEST_F(AuthApiClientTest, ProvidersAndOidcThroughThePlatform) {
  h.system->supported = false;  // this machine: Apple is never offered
  auto providers = run(client->loadAuthProviders());
  EXPECT_FALSE(providers.appleOidc);
  EXPECT_FALSE(providers.googleOidc);  // no Google configuration in this build
  EXPECT_TRUE(providers.emailOtp);
  h.fake.clearRequests();
  try {
    run(client->signInWithApple());
    ADD_FAILURE();
  } catch (const PlatformAuthException& e) {
    EXPECT_EQ(e.code(), "provider_not_available");
  }
  EXPECT_EQ(paths(), std::vector<std::string>{"POST auth/oidc/challenge"});  // nothing further is sent
}

TEST_F(AuthApiClientTest, AppleLoginOnASupportedPlatform) {
  EXPECT_TRUE(run(client->loadAuthProviders()).appleOidc);
  const auto account = run(client->signInWithApple());
  EXPECT_EQ(account.accountId, "acct-1");
  const auto challenge = h.fake.requestsTo("POST", "auth/oidc/challenge");
  const auto login = h.fake.requestsTo("POST", "auth/oidc/apple");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].json()["nonce"], Json(h.system->nonces.at(0)));
  EXPECT_EQ(login[0].json()["id_token"], Json("apple-id-token"));
  EXPECT_FALSE(login[0].bearer().has_value());

  h.system->appleToken = "";
  h.fake.clearRequests();
  try {
    run(client->signInWithApple());
    ADD_FAILURE();
  } catch (const PlatformAuthException& e) {
    EXPECT_EQ(e.code(), "missing_identity_token");
  }
  EXPECT_EQ(paths(), std::vector<std::string>{"POST auth/oidc/challenge"});  // no second request
  try {
    run(client->linkWithGoogle());
    ADD_FAILURE();
  } catch (const PlatformAuthException& e) {
    EXPECT_EQ(e.code(), "provider_not_configured");
  }
  EXPECT_EQ(failure(client->startOidcIdentityLink("github")), "argument: Invalid argument (provider): Unsupported provider: github");
}

TEST_F(AuthApiClientTest, TwoClientsOverOneKeychainShareTheSession) {
  login();
  auto second = h.makeClient();
  h.fake.clearRequests();
  EXPECT_TRUE(run(second->listDevices()).empty());
  EXPECT_EQ(h.fake.requests().at(0).bearer(), client->cachedSession()->accessToken);
}

TEST_F(AuthApiClientTest, WatchDevicesEmitsEvery15SecondsUntilItsFirstFailure) {
  login();
  std::vector<std::size_t> lists;
  std::vector<std::string> errors;
  auto watch = client->watchDevices([&](const std::vector<Device>& d) { lists.push_back(d.size()); },
                                    [&](std::exception_ptr e) {
                                      try {
                                        std::rethrow_exception(e);
                                      } catch (const std::exception& x) {
                                        errors.push_back(x.what());
                                      }
                                    });
  ASSERT_TRUE(spinUntil([&] { return lists.size() == 1 && h.time.activeTimers() == 1; }));
  h.fake.withState([](testing::FakeState& s) {
    s.devices.push_back(Json{{"device_id", "d"}, {"account_id", "acct-1"}});
    return 0;
  });
  h.time.advance(14999ms);
  EXPECT_EQ(h.fake.requestsTo("GET", "devices").size(), 1u);
  h.time.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return lists.size() == 2 && h.time.activeTimers() == 1; }));
  EXPECT_EQ(lists, (std::vector<std::size_t>{0, 1}));
  h.fake.override("GET", "devices", Reply::error(500, "internal"));
  h.time.advance(15s);
  ASSERT_TRUE(spinUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"AuthApiException(internal, 500)"});
  h.time.advance(60s);
  EXPECT_EQ(h.fake.requestsTo("GET", "devices").size(), 3u);

  // A listener that leaves while the watch pauses stops it at once.
  h.fake.clearOverrides();
  lists.clear();
  auto second = client->watchDevices([&](const std::vector<Device>& d) { lists.push_back(d.size()); },
                                     [](std::exception_ptr) {});
  ASSERT_TRUE(spinUntil([&] { return lists.size() == 1 && h.time.activeTimers() == 1; }));
  second.reset();
  EXPECT_EQ(h.time.activeTimers(), 0u);
}

TEST_F(AuthApiClientTest, WatchDevicesKeepsItsRhythmForMinutes) {
  login();
  std::size_t lists = 0;
  auto watch = client->watchDevices([&](const std::vector<Device>&) { ++lists; }, [](std::exception_ptr) {});
  for (std::size_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(spinUntil([&] { return lists == n && h.time.activeTimers() == 1; })) << n;
    h.time.advance(15s);
  }
  EXPECT_TRUE(spinUntil([&] { return lists == 9; }));
  EXPECT_EQ(h.fake.requestsTo("GET", "devices").size(), 9u);
}

}  // namespace
}  // namespace tarvo
