// The publisher's routes, status and diagnostics over fake links, in virtual time with a fixed random source;
// its diagnostic file on a real temporary folder.

#include "tarvo_video_next/publisher/publisher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_publisher_link.hpp"
#include "testing/video/json_literal.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeDesktopChannel;
using Answer = FakeDesktopChannel::Answer;
using testing::Attempt;
using testing::FakeLink;
using testing::FakeOpener;
using testing::OpenMode;
using testing::runNow;

using testing::J;

constexpr const char* kPrimary = "wss://relay-a.tarvo.test/v2/signal";
constexpr const char* kStandby = "wss://relay-b.tarvo.test/v2/signal";

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    const DeviceCredentials device{"acct-1", "dev-1", "dt-secret-token"};
    runNow(credentials->writeDeviceCredentials(device));
  }
  ~PublisherTest() override {
    tasks.clear();
    publisher.reset();
  }

  Publisher& make(bool withIdentity = true, bool withStore = true) {
    PublisherEnvironment env;
    env.desktop = desktop;
    env.clock = &time;
    env.timers = &time;
    env.random = [this](int bound) {
      randomBounds.push_back(bound);
      return jitter;
    };
    env.diagnosticFolder = folder.path();
    env.fileTransfer.secureStore = keychain;
    env.fileTransfer.tempFolder = folder.path();
    publisher = std::make_unique<Publisher>(std::move(env));
    publisher->setLinkOpener(opener.opener());
    publisher->bindDeviceAuth(withIdentity ? identity : nullptr, withStore ? credentials : nullptr);
    changes = publisher->listen([this] { ++notified; });
    return *publisher;
  }

  // Starts the routes; the start finishes once every first attempt has ended.
  void start(const std::string& primary = kPrimary, std::optional<std::string> standby = std::nullopt) {
    tasks.start(publisher->startV2(primary, std::move(standby)));
  }
  Duration now() const { return std::chrono::duration_cast<Duration>(time.monotonic() - began); }

  std::vector<Json> diag(const std::string& event = "") const { return testing::diagEvents(folder.path(), event); }
  std::string diagText() const { return testing::diagFileText(folder.path()); }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& r : desktop->statusRecords()) out.push_back(r["status"].get<std::string>());
    return out;
  }
  const AgentSignalSource& route(std::size_t i) const { return *publisher->routes().at(i); }

  VirtualTime time;
  MonoTime began = time.monotonic();
  testing::TempFolder folder;
  std::shared_ptr<FakeDesktopChannel> desktop = std::make_shared<FakeDesktopChannel>(&time);
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<SecureCredentialStore> credentials = std::make_shared<SecureCredentialStore>(keychain);
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>(keychain);
  FakeOpener opener{time};
  int jitter = 100;
  std::vector<int> randomBounds;
  int notified = 0;
  Subscription changes;
  std::unique_ptr<Publisher> publisher;
  TaskSet tasks;
};

// ---- routes ----

TEST_F(PublisherTest, AStandbyIsKeptOnlyWhenItIsAnotherValidUri) {
  struct Case {
    std::optional<std::string> standby;
    std::size_t routes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1},
      {"", 1},
      {kPrimary, 1},
      {"WSS://Relay-A.Tarvo.Test/v2/signal", 1},
      {"wss://relay b/v2/signal", 1},
      {"wss://[::1/v2/signal", 1},
      {kStandby, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standby.value_or("(none)"));
    make();
    opener.attempts.clear();
    start(kPrimary, c.standby);
    ASSERT_EQ(publisher->routes().size(), c.routes);
    EXPECT_EQ(opener.attempts.size(), c.routes);
    EXPECT_EQ(publisher->router().primary->uri, kPrimary);
    EXPECT_EQ(publisher->router().standby != nullptr, c.routes == 2);
  }
}

TEST_F(PublisherTest, APrimaryThatDoesNotParseFailsTheStart) {
  make();
  EXPECT_THROW(runNow(publisher->startV2("wss://relay a/v2/signal", std::nullopt)), FormatException);
  EXPECT_TRUE(publisher->routes().empty());
}

TEST_F(PublisherTest, EachRouteAuthenticatesWithTheDeviceCredentialsAndItsRole) {
  make();
  start(kPrimary, kStandby);
  EXPECT_EQ(statuses(), std::vector<std::string>{std::string("正在连接 ") + kPrimary});
  ASSERT_EQ(opener.attempts.size(), 2u);
  EXPECT_EQ(opener.last(kPrimary)->request.authentication,
            J(R"({"account_id":"acct-1","device_id":"dev-1","device_token":"dt-secret-token","presence_role":"primary"})"));
  EXPECT_EQ(opener.last(kStandby)->request.authentication["presence_role"], "standby");
  EXPECT_TRUE(route(0).link && route(1).link);
  const auto auth = diag("signal_auth_v2");
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0]["data"], J(R"({"device_id":"dev-1","presence_role":"primary"})"));
  EXPECT_EQ(diagText().find("dt-secret-token"), std::string::npos) << "the device token reached the file";
}

TEST_F(PublisherTest, WithoutCredentialsOrIdentityARouteStaysIdle) {
  struct Case {
    const char* name;
    bool identity;
    bool store;
    bool credentials;
  };
  const std::vector<Case> cases = {
      {"no identity", false, true, true},
      {"no store", true, false, true},
      {"no credentials stored", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.credentials) runNow(credentials->clearDeviceCredentials());
    make(c.identity, c.store);
    opener.attempts.clear();
    start();
    EXPECT_TRUE(opener.attempts.empty());
    EXPECT_EQ(publisher->status(), "设备凭据不可用，请重新登录后重试");
    EXPECT_FALSE(route(0).retryTimer);
    EXPECT_FALSE(route(0).connecting);
    EXPECT_EQ(diag("signal_auth_missing").back()["data"], J(R"({"presence_role":"primary"})"));
    time.advance(10min);
    EXPECT_TRUE(opener.attempts.empty()) << "retried";
  }
  // A later start tries again.
  runNow(credentials->writeDeviceCredentials({"acct-1", "dev-1", "dt-2"}));
  make();
  start();
  EXPECT_EQ(opener.attempts.size(), 1u);
}

TEST_F(PublisherTest, FailedConnectsBackOffWithJitterUpToThirtySeconds) {
  make();
  opener.mode = OpenMode::fail;
  opener.failure = "connect to wss://relay-a.tarvo.test failed for dt-secret-token";
  start();
  time.advance(20min);
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < opener.attempts.size() && gaps.size() < 10; ++i) {
    gaps.push_back(opener.attempts[i]->at - opener.attempts[i - 1]->at);
  }
  const std::vector<Duration> expected = {1100ms, 2100ms, 4100ms, 8100ms, 16100ms,
                                          30100ms, 30100ms, 30100ms, 30100ms, 30100ms};
  EXPECT_EQ(gaps, expected);
  EXPECT_EQ(route(0).attempt, 30) << "the count stops at 30";
  EXPECT_EQ(randomBounds.front(), 350);

  const auto failed = diag("signal_connect_failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.front()["data"], J(R"({"presence_role":"primary","error":"TransportException"})"));
  EXPECT_EQ(diagText().find("relay-a.tarvo.test failed"), std::string::npos) << "an error message reached the file";
}

TEST_F(PublisherTest, AuthenticationResetsTheBackOff) {
  make();
  opener.mode = OpenMode::fail;
  start();
  time.advance(1100ms + 2100ms + 4100ms);
  ASSERT_EQ(opener.attempts.size(), 4u);
  EXPECT_EQ(route(0).attempt, 4);

  opener.mode = OpenMode::succeed;
  time.advance(8100ms);
  ASSERT_EQ(opener.attempts.size(), 5u);
  opener.attempts.back()->deliver(R"({"type":"auth_ok","presence_role":"primary"})");
  EXPECT_EQ(route(0).attempt, 0);
  opener.attempts.back()->closed();
  const auto lost = diag("signal_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["data"], J(R"({"presence_role":"primary","reason":"signal_closed","attempt":1})"));
  const Duration closedAt = now();
  time.advance(5s);
  ASSERT_EQ(opener.attempts.size(), 6u);
  EXPECT_EQ(opener.attempts.back()->at - closedAt, 1100ms);
}

// An attempt that a loss overtakes ends first; then the route gets exactly one retry.
TEST_F(PublisherTest, ARouteRetiredWhileConnectingGetsOneRetryWhenTheAttemptEnds) {
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "the attempt opens" : "the attempt fails");
    make();
    opener.attempts.clear();
    opener.mode = OpenMode::hold;
    start();
    ASSERT_EQ(opener.attempts.size(), 1u);
    const auto first = opener.attempts[0];
    first->closed();
    EXPECT_TRUE(route(0).reconnectPending);
    EXPECT_FALSE(route(0).retryTimer) << "a retry before the attempt ended";
    time.advance(1min);
    EXPECT_EQ(opener.attempts.size(), 1u);

    if (opens) {
      FakeOpener::succeed(*first);
      EXPECT_EQ(first->link->closes, 1) << "the overtaken link stays open";
    } else {
      first->outcome.fail(std::make_exception_ptr(TransportException("refused")));
    }
    EXPECT_FALSE(route(0).link);
    EXPECT_TRUE(route(0).retryTimer);
    EXPECT_TRUE(diag("signal_connect_failed").empty()) << "an overtaken failure counted";
    time.advance(1100ms);
    ASSERT_EQ(opener.attempts.size(), 2u);
    FakeOpener::succeed(*opener.attempts[1]);
    time.advance(10min);
    EXPECT_EQ(opener.attempts.size(), 2u);
    EXPECT_TRUE(route(0).link);
  }
}

// A retry belongs to its route: a restart replaces the route, and the old one must not connect again beside
// its successor.
TEST_F(PublisherTest, ARestartLeavesNoRetryForTheReplacedRoute) {
  make();
  opener.mode = OpenMode::hold;
  start();
  const auto old = opener.attempts[0];
  old->closed();  // lost while connecting
  start();
  ASSERT_EQ(opener.attempts.size(), 2u);
  FakeOpener::succeed(*opener.attempts[1]);
  FakeOpener::succeed(*old);
  time.advance(10min);
  EXPECT_EQ(opener.attempts.size(), 2u) << "the replaced route connected again";
  EXPECT_EQ(publisher->routes().size(), 1u);
  EXPECT_TRUE(route(0).link);
}

TEST_F(PublisherTest, TheRelayConfirmsOrMovesThePresenceRole) {
  struct Case {
    const char* name;
    bool standbyRoute;
    bool onStandby;
    const char* message;
    const char* primaryUri;   // the router's primary afterwards
    const char* roles;        // presence roles of the configured routes, in order
    bool invalidNoted;
  };
  const std::vector<Case> cases = {
      {"standby on the primary swaps", true, false, R"({"type":"auth_ok","presence_role":"standby"})", kStandby,
       "standby primary", false},
      {"primary on the standby swaps", true, true, R"({"type":"authenticated","presence_role":"primary"})",
       kStandby, "standby primary", false},
      {"the role it has changes nothing", true, false, R"({"type":"auth_ok","presence_role":"primary"})",
       kPrimary, "primary standby", false},
      {"standby on a single route", false, false, R"({"type":"auth_ok","presence_role":"standby"})", kPrimary,
       "standby", false},
      {"an unknown role is noted", true, false, R"({"type":"auth_ok","presence_role":"leader"})", kPrimary,
       "primary standby", true},
      {"a role that is no text", true, false, R"({"type":"auth_ok","presence_role":1})", kPrimary,
       "primary standby", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder / "tarvo_agent_diag.log");
    make();
    start(kPrimary, c.standbyRoute ? std::optional<std::string>(kStandby) : std::nullopt);
    opener.last(c.onStandby ? kStandby : kPrimary)->deliver(c.message);
    EXPECT_EQ(publisher->router().primary->uri, c.primaryUri);
    std::string roles;
    for (const auto& r : publisher->routes()) roles += (roles.empty() ? "" : " ") + r->presenceRole;
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(diag("auth_presence_role_invalid").size(), c.invalidNoted ? 1u : 0u);
    EXPECT_EQ(publisher->status(), "在线，等待手机连接");
  }
}

TEST_F(PublisherTest, AMovedRoleIsTheOneTheRouteAuthenticatesWithNextTime) {
  make();
  start(kPrimary, kStandby);
  opener.last(kPrimary)->deliver(R"({"type":"auth_ok","presence_role":"standby"})");
  opener.last(kPrimary)->closed();
  EXPECT_EQ(publisher->status(), "在线，等待手机连接") << "the primary still serves";
  time.advance(1100ms);
  EXPECT_EQ(opener.last(kPrimary)->request.authentication["presence_role"], "standby");
}

TEST_F(PublisherTest, IceServersOfThePrimaryBecomeTheSessionsOwn) {
  make();
  start(kPrimary, kStandby);
  opener.last(kStandby)->deliver(R"({"type":"auth_ok","ice_servers":[{"urls":"stun:b"}]})");
  EXPECT_EQ(*route(1).iceServers, J(R"([{"urls":"stun:b"}])"));
  EXPECT_EQ(publisher->iceServers(), J("[]")) << "the standby's list is not the session's";
  opener.last(kPrimary)->deliver(R"({"type":"auth_ok","ice_servers":[{"urls":"stun:a"}]})");
  EXPECT_EQ(publisher->iceServers(), J(R"([{"urls":"stun:a"}])"));
  opener.last(kPrimary)->deliver(R"({"type":"ice_servers","ice_servers":{"urls":"stun:x"}})");
  EXPECT_EQ(publisher->iceServers(), J(R"([{"urls":"stun:a"}])")) << "a list only";
  opener.last(kPrimary)->deliver(R"({"type":"ice_servers","ice_servers":[]})");
  EXPECT_EQ(publisher->iceServers(), J("[]"));
  const auto refreshed = diag("ice_refreshed");
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_FALSE(refreshed[0].contains("data")) << "empty data is left out";
}

// ---- route messages ----

TEST_F(PublisherTest, SessionRequestsAreAcceptedOnlyWhenValid) {
  struct Case {
    const char* message;
    const char* outcome;  // "accept", "invalid" or "error"
  };
  const std::vector<Case> cases = {
      {R"({"session_id":"s-1","generation":1,"route_epoch":1,"mode":"control","recovery":false})", "accept"},
      {R"({"session_id":"s-2","generation":0,"route_epoch":3,"mode":"view","recovery":true})", "accept"},
      {R"({"session_id":"s-3","generation":2.9,"route_epoch":1.5,"mode":"view","recovery":false})", "accept"},
      {R"({"session_id":"s-4","generation":1,"route_epoch":1,"mode":"view"})", "invalid"},
      {R"({"session_id":"s-5","generation":1,"route_epoch":1,"mode":"view","recovery":"false"})", "invalid"},
      {R"({"session_id":"s-6","generation":1,"route_epoch":0,"mode":"view","recovery":false})", "invalid"},
      {R"({"session_id":"s-7","generation":1,"route_epoch":0.9,"mode":"view","recovery":false})", "invalid"},
      {R"({"session_id":"s-8","generation":-1,"route_epoch":1,"mode":"view","recovery":false})", "invalid"},
      {R"({"session_id":"s-9","generation":null,"route_epoch":1,"mode":"view","recovery":false})", "invalid"},
      {R"({"session_id":"s-10","route_epoch":1,"mode":"view","recovery":false})", "invalid"},
      {R"({"session_id":"s-11","generation":1,"route_epoch":1,"mode":"watch","recovery":false})", "invalid"},
      {R"({"session_id":"","generation":1,"route_epoch":1,"mode":"view","recovery":false})", "invalid"},
      {R"({"session_id":12,"generation":1,"route_epoch":1,"mode":"view","recovery":false})", "invalid"},
      {R"({"generation":1,"route_epoch":1,"mode":"view","recovery":false})", "invalid"},
      {R"({"session_id":"s-13","generation":"1","route_epoch":1,"mode":"view","recovery":false})", "error"},
      {R"({"session_id":"s-14","generation":1,"route_epoch":[1],"mode":"view","recovery":false})", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::filesystem::remove(folder / "tarvo_agent_diag.log");
    make();
    start();
    Json message = J(c.message);
    message["type"] = "session_requested";
    const auto attempt = opener.last(kPrimary);
    attempt->deliver(dumpJson(message));
    const std::string outcome = c.outcome;
    if (outcome == "accept") {
      ASSERT_EQ(attempt->link->sent.size(), 1u);
      Json accept = Json::object();
      accept["type"] = "session_accept";
      accept["session_id"] = message["session_id"];
      EXPECT_EQ(attempt->link->sent[0], accept);
      EXPECT_EQ(attempt->link->sentSessionIds[0], std::nullopt);
      const auto noted = diag("session_requested");
      ASSERT_EQ(noted.size(), 1u);
      EXPECT_EQ(noted[0]["data"]["session"], message["session_id"]);
      EXPECT_EQ(noted[0]["data"]["generation"], json::truncate(message["generation"]));
      EXPECT_EQ(noted[0]["data"]["route_epoch"], json::truncate(message["route_epoch"]));
      EXPECT_EQ(noted[0]["data"]["recovery"], message["recovery"]);
      EXPECT_EQ(noted[0]["data"]["presence_role"], "primary");
    } else {
      EXPECT_TRUE(attempt->link->sent.empty());
      EXPECT_EQ(diag("session_request_invalid").size(), outcome == "invalid" ? 1u : 0u);
    }
    if (outcome == "error") {
      const auto error = diag("message_error");
      ASSERT_EQ(error.size(), 1u);
      EXPECT_EQ(error[0]["data"], J(R"({"error":"TypeError","type":"session_requested","presence_role":"primary"})"));
      EXPECT_EQ(diag("signal_lost").at(0)["data"]["reason"], "message_error");
      EXPECT_EQ(attempt->link->closes, 1);
      EXPECT_FALSE(route(0).link);
      EXPECT_TRUE(route(0).retryTimer);
    } else {
      EXPECT_TRUE(route(0).link) << "the route was dropped";
    }
  }
}

TEST_F(PublisherTest, AnErrorMessageChangesOnlyTheStatus) {
  make();
  start();
  const auto attempt = opener.last(kPrimary);
  attempt->deliver(R"({"type":"error","code":"device_revoked","message":"ignored"})");
  EXPECT_EQ(publisher->status(), "连接被拒绝：device_revoked");
  attempt->deliver(R"({"type":"error","code":403})");
  EXPECT_EQ(publisher->status(), "连接被拒绝：403");
  EXPECT_EQ(attempt->link->closes, 0);
  EXPECT_TRUE(route(0).link);
  EXPECT_TRUE(diag("signal_lost").empty());
}

TEST_F(PublisherTest, AnAuthErrorRetiresTheRoute) {
  make();
  start();
  const auto attempt = opener.last(kPrimary);
  attempt->deliver(R"({"type":"auth_error","code":"device_proof_invalid"})");
  EXPECT_EQ(publisher->status(), "信令中断，正在恢复");
  EXPECT_EQ(attempt->link->closes, 1);
  EXPECT_EQ(diag("signal_lost").at(0)["data"], J(R"({"presence_role":"primary","reason":"auth_error","attempt":1})"));
  time.advance(1100ms);
  EXPECT_EQ(opener.attempts.size(), 2u);
}

// Session messages find no session to act on: nothing changes and the route stays.
TEST_F(PublisherTest, SessionMessagesWithoutAPairedSessionChangeNothing) {
  make();
  start();
  const auto attempt = opener.last(kPrimary);
  attempt->deliver(R"({"type":"auth_ok"})");
  const auto before = statuses();
  const auto lines = diag().size();
  for (const char* message :
       {R"({"type":"answer","generation":1,"sdp":"v=0"})", R"({"type":"candidate","generation":1,"candidate":{}})",
        R"({"type":"ice_restart","generation":1})", R"({"type":"peer_left"})", R"({"type":"offer","sdp":"x"})",
        R"({"type":"something_new"})"}) {
    attempt->deliver(message);
  }
  EXPECT_EQ(statuses(), before);
  EXPECT_EQ(diag().size(), lines);
  EXPECT_TRUE(attempt->link->sent.empty());
  EXPECT_TRUE(route(0).link);
}

TEST_F(PublisherTest, CallbacksOfAnOldConnectionAreIgnored) {
  make();
  start();
  const auto old = opener.last(kPrimary);
  old->closed();
  time.advance(1100ms);
  const auto current = opener.last(kPrimary);
  ASSERT_NE(old, current);
  old->deliver(R"({"type":"error","code":"stale"})");
  old->deliver(R"({"type":"auth_error"})");
  old->closed();
  EXPECT_EQ(publisher->status(), "信令中断，正在恢复");
  EXPECT_EQ(diag("signal_lost").size(), 1u);
  EXPECT_TRUE(route(0).link);
  EXPECT_EQ(current->link->closes, 0);
  current->deliver(R"({"type":"auth_ok"})");
  EXPECT_EQ(publisher->status(), "在线，等待手机连接");
}

TEST_F(PublisherTest, LosingTheStandbyKeepsThePrimarysStatus) {
  make();
  start(kPrimary, kStandby);
  opener.last(kPrimary)->deliver(R"({"type":"auth_ok"})");
  opener.last(kStandby)->closed();
  EXPECT_EQ(publisher->status(), "在线，等待手机连接");
  opener.last(kPrimary)->closed();
  EXPECT_EQ(publisher->status(), "信令中断，正在恢复");
}

// ---- status record ----

TEST_F(PublisherTest, EveryStatusChangeReachesTheRunnerAsARecord) {
  desktop->answer("permissions", FakeDesktopChannel::Answer::of(J(R"({"screen":false,"input":true})")));
  make();
  EXPECT_EQ(publisher->status(), "启动中");
  start();
  const auto attempt = opener.last(kPrimary);
  attempt->deliver(R"({"type":"auth_ok"})");
  attempt->deliver(R"({"type":"error","code":"busy"})");
  attempt->closed();
  runNow(publisher->requestPermissions());
  runNow(credentials->clearDeviceCredentials());
  time.advance(1100ms);
  const std::vector<std::string> expected = {
      std::string("正在连接 ") + kPrimary, "在线，等待手机连接", "连接被拒绝：busy", "信令中断，正在恢复",
      "权限检查完成；授权后可重新连接", "设备凭据不可用，请重新登录后重试"};
  EXPECT_EQ(statuses(), expected);
  EXPECT_EQ(notified, static_cast<int>(expected.size()));

  const Json record = desktop->statusRecords().front();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "metrics", "permissions", "at"}));
  EXPECT_EQ(record["metrics"], J("{}"));
  EXPECT_EQ(record["permissions"], J(R"({"screen":false,"input":true})"));
  EXPECT_EQ(record["at"], formatIsoLocal(time.now() - 1100ms));
  EXPECT_EQ(record["at"].get<std::string>().find('Z'), std::string::npos);
}

// One record at a time goes to the runner: a slow runner gets the newest one made while it was busy, one that
// never answers holds a single call however often the status changes.
TEST_F(PublisherTest, StatusRecordsWaitForTheRunnerOneAtATime) {
  const auto changeStatusTimes = [&](int n) {
    const auto attempt = opener.last(kPrimary);
    for (int i = 0; i < n; ++i) attempt->deliver(R"({"type":"error","code":"busy-)" + std::to_string(i) + R"("})");
  };
  struct Case {
    const char* name;
    FakeDesktopChannel::Answer answer;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a slow runner", FakeDesktopChannel::Answer::of(Json(), 5s),
       {std::string("正在连接 ") + kPrimary, "连接被拒绝：busy-499"}},
      {"a runner that never answers", FakeDesktopChannel::Answer::hanging(), {std::string("正在连接 ") + kPrimary}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = std::make_shared<FakeDesktopChannel>(&time);
    desktop->answer("status", c.answer);
    make();
    start();
    opener.last(kPrimary)->deliver(R"({"type":"auth_ok"})");
    changeStatusTimes(500);
    EXPECT_EQ(desktop->callsOf("status").size(), 1u);
    time.advance(5s);
    time.advance(5s);
    EXPECT_EQ(statuses(), c.expected);
    EXPECT_EQ(publisher->status(), "连接被拒绝：busy-499");
    tasks.clear();
    publisher.reset();
  }
}

TEST_F(PublisherTest, PermissionsAreReadAtStart) {
  struct Case {
    const char* name;
    FakeDesktopChannel::Answer answer;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"a map is kept", Answer::of(J(R"({"screen":true,"input":false})")), R"({"screen":true,"input":false})"},
      {"none is empty", Answer::of(Json()), "{}"},
      {"an error keeps the last", Answer::failing("unavailable"), R"({"screen":true,"input":true})"},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->answerNext("permissions", Answer::of(J(R"({"screen":true,"input":true})")));
    runNow(publisher->requestPermissions());
    desktop->answerNext("permissions", c.answer);
    start();
    EXPECT_EQ(publisher->permissions(), J(c.stored));
  }
}

TEST_F(PublisherTest, APermissionRequestFailurePassesToTheCaller) {
  make();
  desktop->answer("requestPermissions", FakeDesktopChannel::Answer::failing("denied"));
  try {
    runNow(publisher->requestPermissions());
    FAIL() << "no error";
  } catch (const DesktopChannelError& e) {
    EXPECT_EQ(e.code(), "denied");
  }
  EXPECT_EQ(publisher->status(), "启动中");
  EXPECT_TRUE(desktop->callsOf("permissions").empty());
}

// ---- stopping ----

TEST_F(PublisherTest, StopTakesEverythingDownAndAStartBringsItBack) {
  make();
  start(kPrimary, kStandby);
  const auto primary = opener.last(kPrimary);
  const auto standby = opener.last(kStandby);
  standby->closed();  // the standby waits for its retry
  ASSERT_TRUE(route(1).retryTimer);
  runNow(publisher->stop());
  EXPECT_TRUE(publisher->stopped());
  EXPECT_TRUE(publisher->routes().empty());
  EXPECT_FALSE(publisher->router().primary || publisher->router().standby);
  EXPECT_EQ(primary->link->closes, 1);
  EXPECT_EQ(time.activeTimers(), 0u);
  EXPECT_EQ(desktop->callsOf("releaseAll").size(), 1u);

  primary->closed();
  primary->deliver(R"({"type":"auth_ok"})");
  time.advance(10min);
  EXPECT_EQ(opener.attempts.size(), 2u);
  EXPECT_EQ(diag("signal_lost").size(), 1u);

  start(kPrimary, kStandby);
  EXPECT_FALSE(publisher->stopped());
  EXPECT_EQ(opener.attempts.size(), 4u);
  EXPECT_TRUE(route(0).link && route(1).link);
}

TEST_F(PublisherTest, FileChannelChangesReachTheListeners) {
  make();
  const int before = notified;
  publisher->fileTransfer().unbind();
  EXPECT_EQ(notified, before + 1);
}

// ---- the diagnostic file ----

class DiagLineFileTest : public ::testing::Test {
 protected:
  std::string path() const { return folder / "tarvo_agent_diag.log"; }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempFolder folder;
  DiagLineFile file{folder.path()};
};

TEST_F(DiagLineFileTest, LinesAreAppendedToAPrivateFile) {
  const mode_t old = ::umask(0);
  EXPECT_TRUE(file.append(R"({"event":"a"})"));
  ::umask(old);
  EXPECT_TRUE(file.append(R"({"event":"b"})"));
  EXPECT_EQ(read(path()), "{\"event\":\"a\"}\n{\"event\":\"b\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ::chmod(path().c_str(), 0644);
  EXPECT_TRUE(file.append("c"));
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DiagLineFileTest, APlantedLinkIsNotFollowed) {
  const std::string target = folder / "elsewhere";
  std::ofstream(target) << "keep";
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  EXPECT_FALSE(file.append("line"));
  EXPECT_EQ(read(target), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_symlink(path()));
}

TEST_F(DiagLineFileTest, SomethingThatIsNoFileIsLeftAlone) {
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  EXPECT_FALSE(file.append("line")) << "a pipe without a reader";
}

TEST_F(DiagLineFileTest, AFullFileMovesAsideAndOneOldFileIsKept) {
  const std::string line(99, 'x');  // 100 bytes with its line feed
  const auto fill = [&](char c, std::uint64_t size) { std::ofstream(path(), std::ios::trunc) << std::string(size, c); };
  fill('a', kPublisherDiagFileLimit - 100);
  EXPECT_TRUE(file.append(line));
  EXPECT_EQ(fs::file_size(path()), kPublisherDiagFileLimit) << "a line that just fits stays";
  EXPECT_FALSE(fs::exists(path() + ".1"));

  EXPECT_TRUE(file.append("next"));
  EXPECT_EQ(read(path()), "next\n");
  EXPECT_EQ(fs::file_size(path() + ".1"), kPublisherDiagFileLimit);

  fill('b', kPublisherDiagFileLimit);
  EXPECT_TRUE(file.append("later"));
  EXPECT_EQ(read(path()), "later\n");
  EXPECT_EQ(read(path() + ".1"), std::string(kPublisherDiagFileLimit, 'b')) << "the older file was not replaced";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tarvo_agent_diag.log", "tarvo_agent_diag.log.1"}));
}

TEST(DiagLineFileDefault, LivesInThePrivateRuntimeFolder) {
  const DiagLineFile file;
  const std::string folder = fs::path(file.path()).parent_path().string();
  EXPECT_EQ(folder, privateRuntimeFolder());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "others can reach the folder";
  EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace
}  // namespace tarvo
