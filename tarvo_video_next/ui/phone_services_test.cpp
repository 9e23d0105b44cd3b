// The phone-session services against the fake account service over TLS on loopback.

#include "tarvo_video_next/ui/phone_services.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"

namespace tarvo {
namespace {

using testing::await;

Json relay(const std::string& id, int epoch, bool ticket = true) {
  Json r{{"relay_id", id}, {"signal_url", "wss://" + id + ".tarvo.test/v2/signal"}, {"route_epoch", epoch}};
  if (ticket) r["viewer_ticket"] = "tk-" + id;
  return r;
}

class PhoneServicesTest : public ::testing::Test {
 public:
  PhoneServicesTest() {
    testing::diagOnTestClock(harness.time);
    harness.fake.addAccount("acct-1", "owner@tarvo.test");
    client = harness.makeClient();
    services = std::make_unique<PhoneSessionServices>(*client, [this](V2Route route, SessionAccessMode mode) {
      return viewerStart(std::move(route), mode);
    });
  }
  ~PhoneServicesTest() override {
    services.reset();
    client.reset();
    testing::flushDeferredDeletes();
    Diag::setHookForTesting({});
  }

  Task<void> viewerStart(V2Route route, SessionAccessMode mode) {
    if (viewerFails) throw StateError("viewer failed");
    started.push_back(route);
    modes.push_back(mode);
    co_return;
  }
  void signIn() {
    const auto challenge = await(client->startEmailLogin("owner@tarvo.test"));
    (void)await(client->verifyEmail(challenge.challengeId, "246810"));
  }
  void setRelays(std::vector<Json> relays) {
    harness.fake.withState([&](testing::FakeState& s) {
      s.relays = std::move(relays);
      return 0;
    });
  }
  std::optional<std::string> connect() {
    Device device;
    device.deviceId = "mac-1";
    return await(services->connect(device));
  }
  std::vector<Json> renewals() const {
    std::vector<Json> out;
    for (const auto& r : harness.fake.requests()) {
      if (r.path.find("route-ticket") != std::string::npos) out.push_back(r.json());
    }
    return out;
  }

  testing::AccountHarness harness;
  std::unique_ptr<AuthApiClient> client;
  std::unique_ptr<PhoneSessionServices> services;
  std::vector<V2Route> started;
  std::vector<SessionAccessMode> modes;
  bool viewerFails = false;
};

TEST_F(PhoneServicesTest, TwoRelaysAlternateOnRenewal) {
  signIn();
  setRelays({relay("relay-a", 1), relay("relay-b", 2)});
  EXPECT_EQ(connect(), std::nullopt);
  ASSERT_EQ(started.size(), 1u);
  const V2Route& first = started[0];
  EXPECT_EQ(first.relayId, "relay-a");
  EXPECT_EQ(first.ticket, "tk-relay-a");
  EXPECT_EQ(first.accountId, "acct-1");
  EXPECT_EQ(first.deviceId, "mac-1");
  EXPECT_EQ(first.sessionId, *services->sessionId());
  EXPECT_EQ(first.routeEpoch, 1);
  EXPECT_EQ(modes[0], SessionAccessMode::control);
  const auto session = harness.fake.requestsTo("POST", "sessions").at(0).json();
  EXPECT_EQ(dumpJson(session), R"({"device_id":"mac-1","mode":"control","scopes":["view","control"]})");

  const auto second = await(services->renewRoute(first, "timeout"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->relayId, "relay-b");
  EXPECT_EQ(second->routeEpoch, 2);
  EXPECT_EQ(second->deviceId, "mac-1");
  const auto third = await(services->renewRoute(*second, "unreachable"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->relayId, "relay-a");
  const auto asked = renewals();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(dumpJson(asked[0]), R"({"relay_id":"relay-b","failed_relay_id":"relay-a","expected_route_epoch":1,"failure":"timeout"})");
  EXPECT_EQ(dumpJson(asked[1]), R"({"relay_id":"relay-a","failed_relay_id":"relay-b","expected_route_epoch":2,"failure":"unreachable"})");
}

TEST_F(PhoneServicesTest, FailuresBecomeTextsAndRenewalsNothing) {
  // Signed out: the service refuses the session, and a renewal asks nothing.
  EXPECT_EQ(connect(), "登录状态已失效，请重新登录");
  V2Route route;
  route.relayId = "relay-a";
  route.routeEpoch = 1;
  EXPECT_EQ(await(services->renewRoute(route, "timeout")), std::nullopt);
  EXPECT_TRUE(renewals().empty());

  signIn();
  setRelays({});
  EXPECT_EQ(connect(), "操作失败：session has no routes");
  EXPECT_TRUE(started.empty());

  setRelays({relay("relay-a", 1, false)});
  EXPECT_EQ(connect(), std::nullopt);
  EXPECT_EQ(started.back().ticket, "");
  // One route: no alternate relay, so no renewal is asked for.
  EXPECT_EQ(await(services->renewRoute(started.back(), "timeout")), std::nullopt);
  EXPECT_TRUE(renewals().empty());

  viewerFails = true;
  EXPECT_EQ(connect(), "操作失败：viewer failed");

  viewerFails = false;
  setRelays({relay("relay-a", 1), relay("relay-b", 2)});
  EXPECT_EQ(connect(), std::nullopt);
  harness.fake.override("POST", "sessions/" + *services->sessionId() + "/route-ticket",
                        testing::Reply::error(409, "stale_route"));
  EXPECT_EQ(await(services->renewRoute(started.back(), "timeout")), std::nullopt);
  int errors = 0;
  for (const auto& line : Diag::instance().events()) errors += line.find("route_renew_error") != std::string::npos;
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace tarvo
