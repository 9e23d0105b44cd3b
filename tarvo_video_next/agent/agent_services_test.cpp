#include "tarvo_video_next/agent/agent_services.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/ui/error_message.hpp"
#include "testing/video/agent_world.hpp"
#include "testing/video/event_loop.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::AgentWorld;
using testing::awaitDone;
using testing::Reply;
using testing::spinUntil;

std::string relayUrl(const char* host) { return std::string("wss://") + host + "/v2/signal"; }

std::string relayListBody(const std::vector<std::pair<std::string, std::string>>& routes) {
  Json list = Json::array();
  for (const auto& [id, url] : routes) list.push_back(Json{{"relay_id", id}, {"signal_url", url}});
  return dumpJson(Json{{"relays", list}});
}

std::vector<std::string> eventTexts(const AgentServices& hub) {
  std::vector<std::string> out;
  for (const auto& e : hub.events()) out.push_back(e.kind + ": " + e.text);
  return out;
}

// Each row of the bootstrap's state table: what the keychain and the service hold, and where the hub ends.
TEST(AgentServicesHub, BootstrapEndsInThePhaseOfWhatIsStoredAndServed) {
  const std::string a = relayUrl(testing::kPrimaryRelayHost);
  const std::string b = relayUrl(testing::kStandbyRelayHost);
  struct Case {
    const char* name;
    std::function<void(AgentWorld&)> setup;
    AgentPhase phase;
    std::string phaseError;
    std::string routes;    // the publisher's routes
    std::string lastEvent;  // the newest event, "" for none
    bool credentials;
  };
  const auto session = [](AgentWorld& w) { w.storeSession(); };
  const auto own = [](AgentWorld& w) { w.enrol(w.storeSession()); };
  const Case cases[] = {
      {"no stored session", [](AgentWorld&) {}, AgentPhase::loggedOut, "", "", "", false},
      {"a session without device credentials", session, AgentPhase::enrolling, "", "", "", false},
      {"credentials of another account",
       [](AgentWorld& w) {
         w.enrol("acct-other");
         w.storeSession();
       },
       AgentPhase::enrolling, "", "", "claim: 这台 Mac 尚未绑定当前账号，请用手机扫码完成设备绑定", false},
      {"own credentials and two routes",
       [&](AgentWorld& w) {
         own(w);
         w.listBothRoutes();
       },
       AgentPhase::ready, "", a + "," + b, "signal: 已连接主备路由 relay-a、relay-b", true},
      {"three routes: the third is not used",
       [&](AgentWorld& w) {
         own(w);
         w.listRoutes({{"relay-a", a}, {"relay-b", b}, {"relay-c", "wss://third.tarvo.test/v2/signal"}});
       },
       AgentPhase::ready, "", a + "," + b, "signal: 已连接主备路由 relay-a、relay-b", true},
      {"a second route on the same relay",
       [&](AgentWorld& w) {
         own(w);
         w.listRoutes({{"relay-a", a}, {"relay-a", b}});
       },
       AgentPhase::ready, "", a, "signal: 已连接路由 relay-a：" + a, true},
      {"a second route with the same endpoint",
       [&](AgentWorld& w) {
         own(w);
         w.listRoutes({{"relay-a", a}, {"relay-b", a}});
       },
       AgentPhase::ready, "", a, "signal: 已连接路由 relay-a：" + a, true},
      {"no relay route", own, AgentPhase::ready, "设备上线失败（no_relay_routes）", "",
       "error: 设备上线失败：no_relay_routes", true},
      {"the relay list refused",
       [&](AgentWorld& w) {
         own(w);
         w.fake().override("GET", "relays", Reply::error(500, "internal"));
       },
       AgentPhase::ready, "设备上线失败（internal）", "", "error: 设备上线失败：internal", true},
      {"the relay list unusable",
       [&](AgentWorld& w) {
         own(w);
         w.fake().override("GET", "relays", Reply::json(200, Json{{"relays", Json{{"relay_id", 7}}}}));
       },
       AgentPhase::ready, "设备暂时无法连接服务器，请检查网络后重试", "", "error: 设备上线失败：网络不可用", true},
      {"the relay list for an old service",
       [&](AgentWorld& w) {
         own(w);
         w.fake().override("GET", "relays", Reply::error(503, "v2_service_unavailable"));
       },
       AgentPhase::ready, "服务暂不可用，请重试", "", "error: 设备上线失败：v2_service_unavailable", true},
      {"an old service at restore",
       [&](AgentWorld& w) {
         session(w);
         w.fake().override("GET", "account", Reply::error(404, "v2_service_unavailable"));
       },
       AgentPhase::loggedOut, "服务尚未升级，请联系管理员", "", "", false},
      {"a restore refused with another code",
       [&](AgentWorld& w) {
         session(w);
         w.fake().override("GET", "account", Reply::error(500, "internal"));
       },
       AgentPhase::loggedOut, "无法连接服务器（internal）", "", "", false},
      {"a restore answered with garbage",
       [&](AgentWorld& w) {
         session(w);
         w.fake().override("GET", "account", Reply::raw(200, "application/json", "{\"account\":[1,2"));
       },
       AgentPhase::loggedOut, "无法连接服务器（invalid_response）", "", "", false},
      {"a restore answered with a record of the wrong shape",
       [&](AgentWorld& w) {
         session(w);
         w.fake().override("GET", "account", Reply::json(200, Json{{"account", Json{{"account_id", 5}}}}));
       },
       AgentPhase::loggedOut, "无法连接服务器，请检查网络后重试", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorld world;
    c.setup(world);
    std::vector<AgentPhase> seen;
    QObject::connect(world.hub.get(), &AgentServices::changed, [&] {
      if (seen.empty() || seen.back() != world.hub->phase()) seen.push_back(world.hub->phase());
    });
    world.bootstrap();
    EXPECT_EQ(seen.front(), AgentPhase::loading);
    EXPECT_EQ(toString(world.hub->phase()), std::string(toString(c.phase)));
    EXPECT_EQ(world.hub->phaseError(), c.phaseError);
    EXPECT_EQ(world.publisherRoutes(), c.routes);
    EXPECT_EQ(world.hub->events().empty() ? "" : eventTexts(*world.hub).front(), c.lastEvent);
    EXPECT_EQ(world.hub->credentials().has_value(), c.credentials);
    if (c.phase != AgentPhase::loggedOut || !c.phaseError.empty()) {
      EXPECT_TRUE(world.hub->providers().has_value()) << "the providers load beside the restore";
    }
    // Foreign credentials stay in the keychain.
    if (std::string(c.name) == "credentials of another account") {
      EXPECT_TRUE(testing::runNow(world.store->readDeviceCredentials()).has_value());
    }
  }
}

TEST(AgentServicesHub, TheReadyDeviceAuthenticatesOnBothRelays) {
  AgentWorld world;
  world.enrol(world.storeSession());
  world.listBothRoutes();
  world.bootstrap();
  ASSERT_EQ(world.hub->phase(), AgentPhase::ready);
  ASSERT_TRUE(world.waitAuthenticated(2));
  EXPECT_EQ(world.relay(testing::kPrimaryRelayHost).proofsVerified(), 1);
  EXPECT_EQ(world.relay(testing::kStandbyRelayHost).proofsVerified(), 1);
}

TEST(AgentServicesHub, LoginAndEnrolmentMoveToReady) {
  AgentWorld world;
  world.listBothRoutes();
  world.bootstrap();
  ASSERT_EQ(world.hub->phase(), AgentPhase::loggedOut);

  const std::string account = world.loginNow("bob@example.com");
  awaitDone(world.hub->onLoggedIn());
  EXPECT_EQ(world.hub->phase(), AgentPhase::enrolling);
  EXPECT_EQ(eventTexts(*world.hub).front(), "account: 登录成功：bob@example.com");

  // Without stored credentials the enrolment cannot finish: a clear error, the phase stays.
  EXPECT_THROW(
      {
        try {
          awaitDone(world.hub->completeEnrollment());
        } catch (const StateError& e) {
          EXPECT_STREQ(e.what(), "device_credentials_missing");
          EXPECT_EQ(agentErrorMessage(e), "操作失败：device_credentials_missing");
          throw;
        }
      },
      StateError);
  EXPECT_EQ(world.hub->phase(), AgentPhase::enrolling);

  world.enrol(account, "dev-new");
  awaitDone(world.hub->completeEnrollment());
  EXPECT_EQ(world.hub->phase(), AgentPhase::ready);
  EXPECT_EQ(world.hub->credentials()->deviceId, "dev-new");
  const auto events = eventTexts(*world.hub);
  EXPECT_EQ(events.at(1), "claim: 设备绑定完成：dev-new");
  EXPECT_EQ(events.at(0), "signal: 已连接主备路由 relay-a、relay-b");
  ASSERT_TRUE(world.waitAuthenticated(2));
}

// A logout or an unbinding while the bootstrap waits for the relay list: when the list arrives, the stale
// bootstrap sets no phase and starts no publisher.
TEST(AgentServicesHub, AStaleBootstrapNeitherSetsThePhaseNorStartsThePublisher) {
  for (const bool revoke : {false, true}) {
    SCOPED_TRACE(revoke ? "unbound meanwhile" : "logged out meanwhile");
    AgentWorld world;
    world.enrol(world.storeSession());
    const std::string body =
        relayListBody({{"relay-a", relayUrl(testing::kPrimaryRelayHost)}, {"relay-b", relayUrl(testing::kStandbyRelayHost)}});
    testing::Trickle held;
    world.fake().override("GET", "relays", Reply::trickled(held, body.size()), 1);
    const auto booting = world.hub->bootstrap();
    ASSERT_TRUE(spinUntil([&] { return !world.fake().requestsTo("GET", "relays").empty(); }));
    awaitDone(revoke ? world.hub->onDeviceRevoked() : world.hub->logout());
    const AgentPhase after = revoke ? AgentPhase::enrolling : AgentPhase::loggedOut;
    EXPECT_EQ(world.hub->phase(), after);

    held.push(body);
    awaitDone(booting);
    testing::spinFor(100ms);
    EXPECT_EQ(world.hub->phase(), after);
    EXPECT_TRUE(world.publisher->routes().empty()) << world.publisherRoutes();
    for (const auto& text : eventTexts(*world.hub)) EXPECT_EQ(text.rfind("signal:", 0), std::string::npos) << text;
    EXPECT_EQ(world.relay(testing::kPrimaryRelayHost).connectionsAccepted(), 0);
  }
}

TEST(AgentServicesHub, LogoutCompletesLocallyWhenTheServiceFails) {
  AgentWorld world;
  const auto credentials = world.enrol(world.storeSession());
  world.listBothRoutes();
  world.bootstrap();
  ASSERT_TRUE(world.waitAuthenticated(2));
  ASSERT_TRUE(world.hub->polling());

  world.fake().override("POST", "auth/logout", Reply::error(500, "internal"));
  EXPECT_THROW(awaitDone(world.hub->logout()), AuthApiException);
  EXPECT_EQ(world.hub->phase(), AgentPhase::loggedOut);
  EXPECT_FALSE(world.hub->credentials().has_value());
  EXPECT_FALSE(world.hub->polling());
  EXPECT_TRUE(world.publisher->stopped());
  EXPECT_EQ(eventTexts(*world.hub).front(), "account: 已退出登录");
  EXPECT_FALSE(world.account.keychain->entry(kAuthSessionKey).has_value()) << "the login session stays stored";
  EXPECT_EQ(testing::runNow(world.store->readDeviceCredentials()), credentials) << "the Mac stays bound";
  EXPECT_TRUE(spinUntil([&] { return world.relay(testing::kPrimaryRelayHost).openConnections() == 0; }));

  // Logging in again brings the same publisher online on the new routes.
  world.loginNow();
  awaitDone(world.hub->onLoggedIn());
  EXPECT_EQ(world.hub->phase(), AgentPhase::ready);
  EXPECT_TRUE(world.waitAuthenticated(4));
}

TEST(AgentServicesHub, NotificationsArePolledOnceAtATimeAndNotAfterLogout) {
  AgentWorld world;
  const std::string account = world.enrol(world.storeSession()).accountId;
  world.listBothRoutes();
  world.fake().withState([&](testing::FakeState& s) {
    s.notifications.push_back(Json{{"notification_id", "n1"}, {"kind", "assist_request"}, {"title", "t1"}, {"body", "b1"},
                                   {"created_at", "2026-01-01T00:00:00Z"}, {"read_at", nullptr}, {"account_id", account}});
    s.notifications.push_back(Json{{"notification_id", "n2"}, {"kind", "claim"}, {"title", "t2"}, {"body", "b2"},
                                   {"created_at", "2026-01-01T00:00:00Z"}, {"read_at", "2026-01-01T00:00:01Z"},
                                   {"account_id", account}});
    return 0;
  });
  const auto polls = [&] { return world.fake().requestsTo("GET", "notifications").size(); };
  world.bootstrap();
  ASSERT_TRUE(spinUntil([&] { return polls() == 1 && !world.hub->refreshing(); }));
  EXPECT_EQ(world.hub->notifications().size(), 2u);
  EXPECT_EQ(world.hub->unreadNotificationCount(), 1);

  // Every 20 s; a failure shows as the error text, the next success clears it.
  world.fake().override("GET", "notifications", Reply::error(403, "forbidden"), 1);
  world.time().advance(19999ms);
  testing::spinFor(50ms);
  EXPECT_EQ(polls(), 1u);
  world.time().advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return !world.hub->notificationsError().empty(); }));
  EXPECT_EQ(world.hub->notificationsError(), "没有执行该操作的权限");
  EXPECT_EQ(world.hub->notifications().size(), 2u) << "a failure keeps the list";
  world.time().advance(20s);
  ASSERT_TRUE(spinUntil([&] { return polls() == 3 && world.hub->notificationsError().empty(); }));

  // A query that hangs: the ticks meanwhile start none.
  testing::Trickle held;
  const std::string emptyList =
      R"({"notifications":[{"notification_id":"n9","kind":"claim","title":"late","body":"b",)"
      R"("created_at":"2026-01-01T00:00:00Z","read_at":null}]})";
  world.fake().override("GET", "notifications", Reply::trickled(held, emptyList.size()), 1);
  world.time().advance(20s);
  ASSERT_TRUE(spinUntil([&] { return polls() == 4; }));
  held.push(emptyList.substr(0, 1));
  // The headers and a first byte reach the client: the query's time limits are gone.
  ASSERT_TRUE(spinUntil([&] {
    return world.account.clientTimers.running(kOpenTimeout) == 0 && world.account.clientTimers.running(kHeadersTimeout) == 0;
  }));
  world.time().advance(20s);
  world.time().advance(20s);
  testing::spinFor(100ms);
  EXPECT_EQ(polls(), 4u);
  EXPECT_TRUE(world.hub->refreshing());

  // Logging out meanwhile: the late answer changes nothing, and no poll follows.
  awaitDone(world.hub->logout());
  EXPECT_TRUE(world.hub->notifications().empty());
  held.push(emptyList.substr(1));
  testing::spinFor(200ms);
  EXPECT_TRUE(world.hub->notifications().empty());
  EXPECT_TRUE(world.hub->notificationsError().empty());
  world.time().advance(120s);
  testing::spinFor(100ms);
  EXPECT_EQ(polls(), 4u);
}

TEST(AgentServicesHub, MarkingReadRefreshesAndReportsFailures) {
  AgentWorld world;
  const std::string account = world.enrol(world.storeSession()).accountId;
  world.fake().withState([&](testing::FakeState& s) {
    for (const char* id : {"n1", "n2"}) {
      s.notifications.push_back(Json{{"notification_id", id}, {"kind", "claim"}, {"title", "t"}, {"body", "b"},
                                     {"created_at", "2026-01-01T00:00:00Z"}, {"read_at", nullptr}, {"account_id", account}});
    }
    return 0;
  });
  world.bootstrap();
  ASSERT_TRUE(spinUntil([&] { return world.hub->unreadNotificationCount() == 2 && !world.hub->refreshing(); }));
  awaitDone(world.hub->markNotificationRead("n1"));
  EXPECT_EQ(world.hub->unreadNotificationCount(), 1);
  awaitDone(world.hub->markNotificationRead("missing"));
  EXPECT_EQ(world.hub->notificationsError(), "操作失败（notification_not_found）");
  awaitDone(world.hub->markAllNotificationsRead());
  EXPECT_EQ(world.hub->unreadNotificationCount(), 0);
  EXPECT_TRUE(world.hub->notificationsError().empty());
}

TEST(AgentServicesHub, ProvidersLoadOrShowTheirError) {
  AgentWorld world;
  world.fake().override("GET", "auth/providers", Reply::error(429, "rate_limited"), 1);
  world.bootstrap();
  EXPECT_FALSE(world.hub->providers().has_value());
  EXPECT_EQ(world.hub->providersError(), "操作过于频繁，请稍后再试");
  EXPECT_FALSE(world.hub->providersLoading());
  awaitDone(world.hub->refreshAuthProviders());
  ASSERT_TRUE(world.hub->providers().has_value());
  EXPECT_TRUE(world.hub->providers()->emailOtp);
  EXPECT_TRUE(world.hub->providersError().empty());
}

// The service checks the decision's signature against the device's enrolled key; an invite of another
// device or account is refused before anything is signed or sent.
TEST(AgentServicesHub, AssistDecisionsAreSignedForThisMacOnly) {
  AgentWorld world;
  const std::string account = world.enrol(world.storeSession()).accountId;
  world.fake().withState([&](testing::FakeState& s) {
    s.invites.push_back(Json{{"invite_id", "inv-1"}, {"device_id", "dev-mac"}, {"state", "awaiting_approval"}});
    s.invites.push_back(Json{{"invite_id", "inv-2"}, {"device_id", "dev-mac"}, {"state", "awaiting_approval"}});
    return 0;
  });
  world.bootstrap();
  AssistInvite invite;
  invite.inviteId = "inv-1";
  invite.deviceId = "dev-mac";
  awaitDone(world.hub->decideAssistInvite(invite, true));
  invite.inviteId = "inv-2";
  awaitDone(world.hub->decideAssistInvite(invite, false));
  const auto states = world.fake().withState([](testing::FakeState& s) {
    return s.invites[0]["state"].get<std::string>() + "," + s.invites[1]["state"].get<std::string>();
  });
  EXPECT_EQ(states, "approved,rejected");
  const auto sent = world.fake().requestsTo("POST", "assist-invites/inv-1/approve").at(0).json();
  EXPECT_EQ(sent["device_id"], "dev-mac");
  EXPECT_EQ(sent["issued_at"], 1767225600);

  // Another key signing for this device is refused by the service.
  world.fake().withState([](testing::FakeState& s) {
    s.devices[0]["public_key"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    return 0;
  });
  EXPECT_THROW(awaitDone(world.hub->decideAssistInvite(invite, true)), AuthApiException);

  const std::size_t before = world.fake().requestCount();
  invite.deviceId = "dev-other";
  try {
    awaitDone(world.hub->decideAssistInvite(invite, true));
    ADD_FAILURE() << "no error";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "assist_request_device_mismatch");
  }
  EXPECT_EQ(world.fake().requestCount(), before);
}

TEST(AgentServicesHub, TheLocalLogKeepsTheNewest200) {
  AgentWorld world;
  for (int i = 1; i <= 201; ++i) world.hub->log("favorite", std::to_string(i));
  ASSERT_EQ(world.hub->events().size(), 200u);
  EXPECT_EQ(world.hub->events().front().text, "201");
  EXPECT_EQ(world.hub->events().back().text, "2");
}

}  // namespace
}  // namespace tarvo
