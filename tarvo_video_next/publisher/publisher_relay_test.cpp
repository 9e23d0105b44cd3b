// The publisher online against two fake relays over real TLS on loopback (a primary and a standby), its
// timers and the connections' timers in virtual time.

#include "tarvo_video_next/publisher/publisher.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/signal.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/bridge_processes.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_peer_connection.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/json_literal.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeSignalRelay;
using testing::spinUntil;

using testing::J;

constexpr const char* kPrimaryHost = "relay.tarvo.test";
constexpr const char* kStandbyHost = "standby.tarvo.test";

std::string urlOf(const std::string& host) { return "wss://" + host + "/v2/signal"; }

std::string frameType(const std::string& text) {
  try {
    return parseJson(text).value("type", "");
  } catch (const std::exception&) {
    return {};
  }
}

// The session pings the publisher sent and the relay's pongs handed to it, over all its connections.
struct PingCount {
  int pings = 0;
  int pongs = 0;
};

// A relay connection that counts them.
class PingCountingChannel : public WebSocketChannel {
 public:
  PingCountingChannel(std::unique_ptr<WebSocketChannel> inner, std::shared_ptr<PingCount> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  void onReady(std::function<void(std::exception_ptr)> ready) override { inner_->onReady(std::move(ready)); }
  void listen(std::function<void(SignalFrame)> f, std::function<void(std::exception_ptr)> e) override {
    inner_->listen(
        [f = std::move(f), count = count_](SignalFrame frame) {
          const bool pong = !frame.binary && frameType(frame.text) == "session_pong";
          f(std::move(frame));
          if (pong) ++count->pongs;
        },
        std::move(e));
  }
  void unlisten() override { inner_->unlisten(); }
  void sendText(const std::string& text) override {
    if (frameType(text) == "session_ping") ++count_->pings;
    inner_->sendText(text);
  }
  void close(std::function<void()> closed) override { inner_->close(std::move(closed)); }

 private:
  std::unique_ptr<WebSocketChannel> inner_;
  std::shared_ptr<PingCount> count_;
};

class PublisherRelayTest : public ::testing::Test {
 protected:
  PublisherRelayTest() {
    const DeviceCredentials device{"acct-1", "dev-1", "dt-secret"};
    testing::runNow(credentials->writeDeviceCredentials(device));
    publicKey = testing::runNow(identity->publicKeyBase64());
    startRelay(kPrimaryHost);
    startRelay(kStandbyHost);
  }
  ~PublisherRelayTest() override {
    tasks.clear();
    publisher.reset();
    testing::flushDeferredDeletes();
  }

  FakeSignalRelay& startRelay(const std::string& host) {
    auto& relay = relays[host];
    relay = std::make_unique<FakeSignalRelay>(testing::testAuthority(), host);
    relay->registerDevice({"acct-1", "dev-1", "dt-secret", publicKey});
    network.attach(*relay);
    return *relay;
  }
  void stopRelay(const std::string& host) {
    network.detach(host);
    relays.erase(host);
  }
  FakeSignalRelay& relay(const std::string& host) { return *relays.at(host); }

  // `connect`: the relay connections, when not the fake network's own.
  Publisher& make(WebSocketChannelFactory connect = {}) {
    PublisherEnvironment env;
    env.desktop = desktop;
    env.clock = &time;
    env.timers = &time;
    env.random = [](int) { return 0; };
    env.connect = connect ? std::move(connect) : network.factory();
    env.diagnosticFolder = folder.path();
    env.fileTransfer.secureStore = keychain;
    env.fileTransfer.tempFolder = folder.path();
    env.peers = peers;
    env.capture = capture;
    publisher = std::make_unique<Publisher>(std::move(env));
    publisher->bindDeviceAuth(identity, credentials);
    return *publisher;
  }

  std::vector<Json> diag(const std::string& event) const { return testing::diagEvents(folder.path(), event); }
  // Waits until `n` routes have authenticated in all.
  void waitAuthenticated(std::size_t n) {
    ASSERT_TRUE(spinUntil([&] { return diag("authenticated").size() >= n; })) << diag("authenticated").size();
  }
  std::vector<std::string> accepted(const std::string& host) {
    std::vector<std::string> ids;
    for (const auto& f : relay(host).framesOf("session_accept")) ids.push_back(f.json()["session_id"].get<std::string>());
    return ids;
  }

  VirtualTime time;
  testing::TempFolder folder;
  std::shared_ptr<testing::FakeDesktopChannel> desktop = std::make_shared<testing::FakeDesktopChannel>(&time);
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<SecureCredentialStore> credentials = std::make_shared<SecureCredentialStore>(keychain);
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>(keychain);
  std::string publicKey;
  std::shared_ptr<testing::FakePeerConnectionFactory> peers = std::make_shared<testing::FakePeerConnectionFactory>(time);
  std::shared_ptr<CaptureProvider> capture = [this] {
    CaptureProviderOptions options;
    options.timers = &time;
    return std::make_shared<CaptureProvider>(options);
  }();
  testing::FakeRelayNetwork network;
  std::map<std::string, std::unique_ptr<FakeSignalRelay>> relays;
  std::unique_ptr<Publisher> publisher;
  TaskSet tasks;
};

TEST_F(PublisherRelayTest, SessionsAreAcceptedOnlyForValidRequests) {
  make();
  tasks.start(publisher->startV2(urlOf(kPrimaryHost), urlOf(kStandbyHost)));
  waitAuthenticated(2);
  EXPECT_EQ(publisher->status(), "在线，等待手机连接");
  EXPECT_EQ(relay(kPrimaryHost).proofsVerified(), 1);
  EXPECT_EQ(relay(kStandbyHost).proofsVerified(), 1);

  const std::vector<std::pair<const char*, const char*>> requests = {
      {kPrimaryHost, R"({"session_id":"s-1","generation":1,"route_epoch":1,"mode":"control","recovery":false})"},
      {kPrimaryHost, R"({"session_id":"s-2","generation":1,"route_epoch":0,"mode":"control","recovery":false})"},
      {kPrimaryHost, R"({"session_id":"s-3","generation":0,"route_epoch":4,"mode":"view","recovery":true})"},
      {kPrimaryHost, R"({"session_id":"s-4","generation":1,"route_epoch":1,"mode":"watch","recovery":false})"},
      {kPrimaryHost, R"({"session_id":"s-5","generation":1,"route_epoch":1,"mode":"view"})"},
      {kStandbyHost, R"({"session_id":"s-6","generation":2,"route_epoch":2,"mode":"view","recovery":false})"},
  };
  for (const auto& [host, text] : requests) {
    Json message = J(text);
    message["type"] = "session_requested";
    relay(host).send(0, message);
  }
  ASSERT_TRUE(spinUntil([&] {
    return diag("session_requested").size() + diag("session_request_invalid").size() == requests.size();
  }));
  ASSERT_TRUE(spinUntil([&] { return accepted(kPrimaryHost).size() == 2 && accepted(kStandbyHost).size() == 1; }));
  EXPECT_EQ(accepted(kPrimaryHost), (std::vector<std::string>{"s-1", "s-3"}));
  EXPECT_EQ(accepted(kStandbyHost), std::vector<std::string>{"s-6"});
  EXPECT_EQ(relay(kPrimaryHost).framesOf("session_accept")[0].json(), J(R"({"type":"session_accept","session_id":"s-1"})"));

  // A generation that is text drops the route, which comes back on its first retry.
  relay(kPrimaryHost).send(0, J(R"({"type":"session_requested","session_id":"s-7","generation":"1","route_epoch":1,)"
                                R"("mode":"view","recovery":false})"));
  ASSERT_TRUE(spinUntil([&] { return !diag("message_error").empty() && relay(kPrimaryHost).openConnections() == 0; }));
  EXPECT_EQ(diag("signal_lost").at(0)["data"]["reason"], "message_error");
  time.advance(1s);
  ASSERT_TRUE(spinUntil([&] { return relay(kPrimaryHost).proofsVerified() == 2; }));
  waitAuthenticated(3);
  EXPECT_EQ(accepted(kPrimaryHost).size(), 2u);
}

TEST_F(PublisherRelayTest, AStoppedPrimaryIsReconnectedOnTheBackOff) {
  make();
  tasks.start(publisher->startV2(urlOf(kPrimaryHost), std::nullopt));
  waitAuthenticated(1);
  EXPECT_EQ(publisher->status(), "在线，等待手机连接");

  stopRelay(kPrimaryHost);
  ASSERT_TRUE(spinUntil([&] { return publisher->status() == "信令中断，正在恢复"; }));
  EXPECT_EQ(diag("signal_lost").at(0)["data"], J(R"({"presence_role":"primary","reason":"signal_closed","attempt":1})"));
  const Duration delays[] = {1s, 2s, 4s};
  for (std::size_t i = 0; i < 3; ++i) {
    time.advance(delays[i] - 1ms);
    EXPECT_EQ(diag("signal_connect_failed").size(), i) << "retried early";
    time.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return diag("signal_connect_failed").size() == i + 1; }));
  }
  const auto failed = diag("signal_connect_failed");
  std::vector<Duration> gaps;
  auto previous = *parseIsoTime(diag("signal_lost").at(0)["at"].get<std::string>());
  for (const auto& f : failed) {
    const auto at = *parseIsoTime(f["at"].get<std::string>());
    gaps.push_back(std::chrono::duration_cast<Duration>(at - previous));
    previous = at;
  }
  EXPECT_EQ(gaps, (std::vector<Duration>{1s, 2s, 4s}));
  EXPECT_EQ(failed.at(0)["data"], J(R"({"presence_role":"primary","error":"TransportException"})"));

  FakeSignalRelay& back = startRelay(kPrimaryHost);
  time.advance(8s);
  ASSERT_TRUE(spinUntil([&] { return publisher->status() == "在线，等待手机连接"; }));
  EXPECT_EQ(back.proofsVerified(), 1);
  EXPECT_EQ(publisher->routes().at(0)->attempt, 0);
}

TEST_F(PublisherRelayTest, AStandbyConfirmationSwapsTheRoutes) {
  make();
  tasks.start(publisher->startV2(urlOf(kPrimaryHost), urlOf(kStandbyHost)));
  waitAuthenticated(2);
  EXPECT_EQ(publisher->router().primary->uri, urlOf(kPrimaryHost));
  relay(kPrimaryHost).send(0, J(R"({"type":"auth_ok","presence_role":"standby"})"));
  ASSERT_TRUE(spinUntil([&] { return publisher->router().primary->uri == urlOf(kStandbyHost); }));
  EXPECT_EQ(publisher->router().standby->uri, urlOf(kPrimaryHost));
  EXPECT_EQ(publisher->routes().at(0)->presenceRole, "standby");
  EXPECT_EQ(publisher->routes().at(1)->presenceRole, "primary");

  // The demoted route comes back in the role the relay gave it; losing it leaves the status alone.
  relay(kPrimaryHost).drop(0);
  ASSERT_TRUE(spinUntil([&] { return !diag("signal_lost").empty(); }));
  EXPECT_EQ(publisher->status(), "在线，等待手机连接");
  time.advance(1s);
  ASSERT_TRUE(spinUntil([&] { return relay(kPrimaryHost).framesOf("auth", 2).size() == 1; }));
  EXPECT_EQ(relay(kPrimaryHost).framesOf("auth", 2)[0].json()["presence_role"], "standby");
}


// A capture that takes 6 s outlasts the 5 s session lease: the lease lives on the relay's pongs meanwhile.
// Without them the session is lost, and the late capture is stopped as it arrives.
TEST_F(PublisherRelayTest, ASlowCaptureKeepsTheSessionWhileTheRelayAnswersItsPings) {
  for (const bool pongs : {true, false}) {
    SCOPED_TRACE(pongs ? "the relay answers" : "the relay is silent");
    const auto count = std::make_shared<PingCount>();
    make([inner = network.factory(), count](const std::string& uri) -> std::unique_ptr<WebSocketChannel> {
      auto channel = inner(uri);
      if (!channel) return channel;
      return std::make_unique<PingCountingChannel>(std::move(channel), count);
    });
    tasks.start(publisher->startV2(urlOf(kPrimaryHost), std::nullopt));
    waitAuthenticated(1);
    const std::size_t offers = relay(kPrimaryHost).framesOf("offer").size();
    const std::size_t made = peers->peers.size();
    if (!pongs) {
      relay(kPrimaryHost).editScript(0, [](testing::RelayScript& script) {
        script.sessionPong = [](const Json&) { return std::optional<Json>(); };
      });
    }
    capture->scriptNext({6s, std::nullopt, false, 1});
    const int requests = capture->requests();
    relay(kPrimaryHost).send(0, J(R"({"type":"paired","session_id":"sess-1","generation":1,"route_epoch":1,)"
                                  R"("mode":"control","scopes":["view","control"],"peer_id":"phone-1"})"));
    ASSERT_TRUE(spinUntil([&] { return capture->requests() == requests + 1; }));
    // Seven seconds in steps; where the relay answers, each step waits for the pongs of the pings so far.
    for (int i = 0; i < 28; ++i) {
      time.advance(250ms);
      if (pongs) {
        ASSERT_TRUE(spinUntil([&] { return count->pongs >= count->pings; })) << count->pings << " pings";
      }
    }
    if (pongs) {
      ASSERT_TRUE(spinUntil([&] { return relay(kPrimaryHost).framesOf("offer").size() == offers + 1; }));
      EXPECT_EQ(publisher->generation(), 1);
      EXPECT_TRUE(diag("lost_reason").empty());
      EXPECT_GE(relay(kPrimaryHost).framesOf("session_ping").size(), 3u);
      EXPECT_EQ(capture->liveTracks(), 1);
    } else {
      ASSERT_TRUE(spinUntil([&] { return !diag("lost_reason").empty(); }));
      EXPECT_EQ(diag("lost_reason")[0]["data"]["reason"], "lease_lost");
      EXPECT_EQ(relay(kPrimaryHost).framesOf("offer").size(), offers);
      EXPECT_EQ(capture->liveTracks(), 0) << "the late capture kept running";
      EXPECT_TRUE(spinUntil([] { return testing::bridgeChildren().empty(); }));
      EXPECT_EQ(peers->peers.size(), made);
    }
    testing::await(publisher->stop());
    tasks.clear();
    publisher.reset();
    std::filesystem::remove(folder / "tarvo_agent_diag.log");
  }
}

}  // namespace
}  // namespace tarvo
