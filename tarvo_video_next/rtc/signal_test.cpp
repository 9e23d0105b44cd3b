// The signalling connection against the fake relay over real TLS on loopback, its timers in virtual time.

#include "tarvo_video_next/rtc/signal.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/rtc/qt_websocket_channel.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/json_literal.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeSignalRelay;
using testing::RelayScript;
using testing::spinFor;
using testing::spinUntil;

// JSON from text: tables of messages stay quick to compile.
using testing::J;

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

RelayScript viewerScript() {
  RelayScript s;
  s.sendChallenge = false;
  return s;
}

// A channel whose closing handshake never completes.
class StuckCloseChannel : public WebSocketChannel {
 public:
  explicit StuckCloseChannel(std::unique_ptr<WebSocketChannel> inner) : inner_(std::move(inner)) {}
  void onReady(std::function<void(std::exception_ptr)> ready) override { inner_->onReady(std::move(ready)); }
  void listen(std::function<void(SignalFrame)> f, std::function<void(std::exception_ptr)> e) override {
    inner_->listen(std::move(f), std::move(e));
  }
  void unlisten() override { inner_->unlisten(); }
  void sendText(const std::string& text) override { inner_->sendText(text); }
  void close(std::function<void()>) override {}

 private:
  std::unique_ptr<WebSocketChannel> inner_;
};

// What a test changes about one opening.
struct OpenOptions {
  WebSocketChannelFactory connect{};
  std::string uri{};
  bool noSigner = false;
};

class SignalTest : public ::testing::Test {
 public:
  SignalTest() : relay(testing::testAuthority()) {
    relay.registerDevice({"acct-1", "dev-1", "dt-secret", testing::runNow(identity->publicKeyBase64())});
  }

  ~SignalTest() override {
    for (auto& signal : opened) {
      auto closing = signal->close();
      closing.start();
    }
    opened.clear();
    testing::flushDeferredDeletes();
  }

  SignalEnvironment env() {
    SignalEnvironment e;
    e.clock = &time;
    e.timers = &time;
    e.connect = relay.channelFactory();
    return e;
  }

  static Json agentAuth(const std::string& presence = "primary") {
    return Json{{"account_id", "acct-1"}, {"device_id", "dev-1"}, {"device_token", "dt-secret"},
                {"presence_role", presence}};
  }
  static Json viewerAuth() {
    return J(R"({"ticket":"tk-1","account_id":"acct-2","device_id":"dev-1","session_id":"sess-1"})");
  }

  Signal::ChallengeSigner signer() {
    return [this](std::string text) {
      proofTexts.push_back(text);
      if (signerFails) return failingSign();
      return identity->signDeviceChallenge(std::move(text));
    };
  }
  static Task<std::string> failingSign() {
    throw StorageException("Keychain unavailable");
    co_return "";
  }

  Task<void> handle(Json m) {
    const std::string type = m["type"].get<std::string>();
    log.push_back(type);
    messages.push_back(m);
    if (type == "slow") {
      co_await sleepFor(time, 6s);
      log.push_back("slow done");
    }
    if (type == "boom") throw StateError("owner failed");
  }

  Task<std::shared_ptr<Signal>> openTask(const std::string& role, Json auth, OpenOptions over = {}) {
    auto e = env();
    if (over.connect) e.connect = over.connect;
    return Signal::open(over.uri.empty() ? relay.signalUrl() : over.uri, std::move(auth), [this] { ++closedCount; },
                        [this](Json m) { return handle(std::move(m)); }, role,
                        over.noSigner ? Signal::ChallengeSigner{} : signer(), std::move(e));
  }
  std::shared_ptr<Signal> keep(std::shared_ptr<Signal> s) {
    opened.push_back(s);
    return s;
  }

  // An agent connection that has answered the challenge and heard `auth_ok`.
  std::shared_ptr<Signal> openAgent() {
    auto s = keep(testing::await(openTask("agent", agentAuth())));
    EXPECT_TRUE(spinUntil([&] { return !messages.empty() || closedCount > 0; }));
    EXPECT_EQ(log, std::vector<std::string>{"auth_ok"});
    return s;
  }
  // A viewer connection that has heard `authenticated`.
  std::shared_ptr<Signal> openViewer(Json auth = viewerAuth()) {
    relay.setScript(viewerScript());
    log.clear();
    messages.clear();
    auto s = keep(testing::await(openTask("viewer", std::move(auth))));
    EXPECT_TRUE(spinUntil([&] { return !messages.empty() || closedCount > 0; }));
    EXPECT_EQ(log, std::vector<std::string>{"authenticated"});
    log.clear();
    messages.clear();
    return s;
  }

  // Waits until the signal has received `n` frames in all and handled them.
  void waitHandled(Signal& s, std::size_t n) {
    EXPECT_TRUE(spinUntil([&] { return s.framesReceived() >= n && s.framesPending() == 0; }));
  }
  void waitRelayFrames(std::size_t n) {
    EXPECT_TRUE(spinUntil([&] { return relay.frameCount() >= n; })) << relay.frameCount();
  }
  // The message as the relay last received it.
  Json lastSent() { return relay.frames().back().json(); }

  // Tracks "sess-1" (generation 3, route epoch 2), counting lost leases.
  void track(Signal& s, const std::string& id = "sess-1", std::int64_t generation = 3, std::int64_t epoch = 2) {
    s.trackSession({id, generation, epoch, [this, id] { lost.push_back(id); }});
  }

  VirtualTime time;
  std::unique_ptr<TimerSource> otherTimers;  // in place of `time` for a test's signals
  FakeSignalRelay relay;
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>(keychain);
  bool signerFails = false;
  int closedCount = 0;
  std::vector<std::string> log;
  std::vector<Json> messages;
  std::vector<std::string> proofTexts;
  std::vector<std::string> lost;
  std::vector<std::shared_ptr<Signal>> opened;
};

// ---- opening ----

TEST(SignalChecks, Endpoint) {
  const std::string first = "信令地址必须是 /v2/signal，且不能包含凭证";
  const std::string second = "生产信令必须使用有效 WSS 地址";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://relay.example/v2/signal", ""},
      {"wss://relay.example:443/v2/signal", ""},
      {"WSS://Relay.Example/v2/signal", ""},
      {"wss://[2001:db8::1]/v2/signal", ""},
      {"wss://relay.example:8443/v2/signal", second},
      {"ws://relay.example/v2/signal", second},
      {"https://relay.example/v2/signal", second},
      {"wss:///v2/signal", second},
      {"wss://relay.example/v2/signal?x=1", first},
      {"wss://relay.example/v2/signal?", first},
      {"wss://relay.example/v2/signal#f", first},
      {"wss://user@relay.example/v2/signal", first},
      {"wss://user:pw@relay.example/v2/signal", first},
      {"wss://relay.example/v2/signal/", first},
      {"wss://relay.example/v1/signal", first},
      {"wss://relay.example", first},
      // The first check comes first: a bad path on a bad port is the first message.
      {"ws://relay.example:80/v2/other", first},
  };
  for (const auto& [uri, expected] : cases) {
    std::string got;
    try {
      Signal::validateEndpoint(uri);
    } catch (const FormatException& e) {
      got = e.what();
    }
    EXPECT_EQ(got, expected) << uri;
  }
}

TEST(SignalChecks, Authentication) {
  const std::string invalid = "invalid v2 signal authentication";
  const Json viewer{{"ticket", "t"}, {"account_id", "a"}, {"device_id", "d"}, {"session_id", "s"}};
  const Json agent{{"account_id", "a"}, {"device_id", "d"}, {"device_token", "x"}, {"presence_role", "standby"}};
  const Json prewarm{{"ticket", "t"}, {"account_id", "a"}, {"device_id", "d"}};
  auto with = [](Json j, const char* k, Json v) {
    j[k] = std::move(v);
    return j;
  };
  auto without = [](Json j, const char* k) {
    j.erase(k);
    return j;
  };
  struct Case {
    Json auth;
    std::string role;
    std::string error;
  };
  const std::vector<Case> cases = {
      {viewer, "viewer", ""},
      {agent, "agent", ""},
      {prewarm, "prewarm", ""},
      {with(viewer, "extra", "fine"), "viewer", ""},
      {viewer, "admin", invalid},
      {viewer, "Viewer", invalid},
      {without(viewer, "session_id"), "viewer", invalid},
      {without(agent, "device_token"), "agent", invalid},
      {prewarm, "viewer", invalid},
      {with(viewer, "extra", ""), "viewer", invalid},
      {with(viewer, "ticket", 5), "viewer", invalid},
      {with(viewer, "token", "legacy"), "viewer", "legacy signal authentication is disabled"},
      {with(agent, "viewer_token", "x"), "agent", "legacy signal authentication is disabled"},
      {with(prewarm, "access", "x"), "prewarm", "legacy signal authentication is disabled"},
      // Values are checked before the legacy keys.
      {with(viewer, "token", ""), "viewer", invalid},
      {with(agent, "presence_role", "secondary"), "agent", "invalid device presence role"},
      {with(with(agent, "presence_role", "backup"), "token", "x"), "agent", "legacy signal authentication is disabled"},
      {with(viewer, "presence_role", "anything"), "viewer", ""},
      {Json::array(), "viewer", invalid},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      Signal::validateAuthentication(c.auth, c.role);
    } catch (const FormatException& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.role << " " << c.auth.dump();
  }
}

TEST_F(SignalTest, RefusedOpeningsConnectNothing) {
  for (const auto& [uri, auth] : {std::pair{std::string("wss://relay.tarvo.test:8443/v2/signal"), viewerAuth()},
                                  std::pair{relay.signalUrl(), J(R"({"ticket":"t"})")}}) {
    EXPECT_THROW(testing::await(openTask("viewer", auth, {.uri = uri})), FormatException);
  }
  EXPECT_EQ(relay.connectionsAccepted(), 0);
}

TEST_F(SignalTest, AgentAnswersTheChallengeWithAProofTheRelayVerifies) {
  auto s = openAgent();
  ASSERT_EQ(relay.proofsVerified(), 1);
  const auto auth = relay.framesOf("auth");
  ASSERT_EQ(auth.size(), 1u);
  const Json a = auth[0].json();
  EXPECT_EQ(keysOf(a), (std::vector<std::string>{"type", "role", "account_id", "device_id", "device_token",
                                                 "presence_role", "nonce_id", "signature"}));
  EXPECT_EQ(a["role"], "agent");
  EXPECT_EQ(a["nonce_id"], "nonce-1");
  EXPECT_EQ(a["signature"].get<std::string>().size(), 86u);
  // The signed bytes are exactly the relay's proof text: no newline at the end.
  ASSERT_EQ(proofTexts.size(), 1u);
  EXPECT_EQ(proofTexts[0], relay.lastProofText());
  EXPECT_EQ(proofTexts[0].rfind("tarvo-v2-agent\nrelay-test\nnonce-1\n", 0), 0u);
  EXPECT_EQ(proofTexts[0].substr(proofTexts[0].size() - 13), "\nacct-1\ndev-1");
  // auth_ok went to the owner; the challenge did not.
  EXPECT_EQ(messages[0]["presence_role"], "primary");
  EXPECT_FALSE(s->closed());
  // No challenge timer left: 8 s later the connection is still up.
  time.advance(8s);
  spinFor(50ms);
  EXPECT_EQ(closedCount, 0);
}

TEST_F(SignalTest, TheRelayRefusesAProofOfAnotherKey) {
  relay.registerDevice({"acct-1", "dev-9", "dt-9", testing::runNow(DeviceIdentity(std::make_shared<InMemorySecureStore>()).publicKeyBase64())});
  auto s = keep(testing::await(openTask("agent", Json{{"account_id", "acct-1"}, {"device_id", "dev-9"},
                                                      {"device_token", "dt-9"}, {"presence_role", "primary"}})));
  ASSERT_TRUE(spinUntil([&] { return !messages.empty(); }));
  EXPECT_EQ(log, std::vector<std::string>{"auth_error"});
  EXPECT_EQ(relay.proofsRejected(), 1);
}

TEST_F(SignalTest, ViewerSendsItsAuthAtOnceInTheMapsOrder) {
  Json auth = viewerAuth();
  auth["client"] = "desktop";
  auto s = openViewer(auth);
  EXPECT_EQ(s->sessionId(), "sess-1");
  const auto frames = relay.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text,
            R"({"type":"auth","role":"viewer","ticket":"tk-1","account_id":"acct-2","device_id":"dev-1",)"
            R"("session_id":"sess-1","client":"desktop"})");
  // A challenge in the role "viewer" is the owner's; "pong" is nobody's.
  relay.send(0, J(R"({"type":"challenge","relay_id":"r","nonce_id":"n","nonce":"x"})"));
  relay.send(0, J(R"({"type":"pong"})"));
  relay.send(0, J(R"({"type":"ice_servers"})"));
  waitHandled(*s, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"challenge", "ice_servers"}));
  EXPECT_TRUE(proofTexts.empty());
}

TEST_F(SignalTest, MissingSignerClosesTheConnectionAndFails) {
  auto task = openTask("agent", agentAuth(), {.noSigner = true});
  task.start();
  ASSERT_TRUE(spinUntil([&] { return task.done() || relay.connectionsAccepted() > 0; }));
  time.advance(1s);  // the close waits at most 1 s
  ASSERT_TRUE(spinUntil([&] { return task.done(); }));
  try {
    task.result();
    ADD_FAILURE() << "opened";
  } catch (const FormatException& e) {
    EXPECT_STREQ(e.what(), "设备私钥签名器未配置");
  }
  EXPECT_TRUE(spinUntil([&] { return relay.openConnections() == 0; }));
  EXPECT_EQ(closedCount, 0);
}

TEST_F(SignalTest, NoChallengeWithinEightSecondsGivesOneClosedNotification) {
  RelayScript silent;
  silent.sendChallenge = false;
  relay.setScript(silent);
  auto s = keep(testing::await(openTask("agent", agentAuth())));
  time.advance(7999ms);
  EXPECT_EQ(closedCount, 0);
  time.advance(1ms);
  EXPECT_EQ(closedCount, 1);
  EXPECT_TRUE(s->closed());
  time.advance(1s);
  EXPECT_TRUE(spinUntil([&] { return relay.openConnections() == 0; }));
  time.advance(60s);
  EXPECT_EQ(closedCount, 1);
  EXPECT_TRUE(relay.framesOf("auth").empty());
}

TEST_F(SignalTest, ASocketNotReadyInEightSecondsFailsTheOpen) {
  relay.pauseAccepting();
  auto task = openTask("viewer", viewerAuth());
  task.start();
  spinFor(100ms);
  ASSERT_FALSE(task.done());
  time.advance(8s);
  time.advance(1s);
  ASSERT_TRUE(spinUntil([&] { return task.done(); }));
  EXPECT_THROW(task.result(), TimeoutException);
  EXPECT_EQ(closedCount, 0);
  relay.resumeAccepting();
}

TEST_F(SignalTest, AConnectionErrorReachesTheCaller) {
  // The test authority's relay name, on a port where nothing listens.
  const std::string ca = testing::testAuthority().ca_pem();
  auto refused = [ca](const std::string&) { return connectWebSocket("wss://127.0.0.1:1/v2/signal", ca); };
  EXPECT_THROW(testing::await(openTask("viewer", viewerAuth(), {.connect = refused})), TransportException);
  // A relay whose certificate the client does not trust is refused.
  const korvel::testing::TestAuthority stranger("Stranger CA");
  const std::string target = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/v2/signal";
  auto untrusted = [target, ca = stranger.ca_pem()](const std::string&) { return connectWebSocket(target, ca); };
  EXPECT_THROW(testing::await(openTask("viewer", viewerAuth(), {.connect = untrusted})), TransportException);
  // A host the test network does not route fails before connecting.
  EXPECT_THROW(testing::await(openTask("viewer", viewerAuth(), {.uri = "wss://elsewhere.example/v2/signal"})),
               TransportException);
  EXPECT_EQ(closedCount, 0);
}

// ---- inbound frames ----

TEST_F(SignalTest, TheFrameLimitCountsUtf16Units) {
  const std::string head = R"({"type":"note","pad":")";
  const std::string tail = R"("})";
  const std::size_t room = kMaxSignalFrameUnits - head.size() - tail.size();
  std::string pad;  // two UTF-16 units each
  for (std::size_t i = 0; i < room / 2; ++i) pad += "\U0001F600";
  if (room % 2 == 1) pad += "x";
  std::string cjk;  // one unit, three UTF-8 bytes each
  for (std::size_t i = 0; i < room; ++i) cjk += "\u4e2d";
  ASSERT_EQ(text::utf16Units(head + pad + tail), kMaxSignalFrameUnits);
  auto s = openViewer();
  relay.sendText(0, head + pad + tail);
  relay.sendText(0, head + cjk + tail);
  waitHandled(*s, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"note", "note"}));
  EXPECT_EQ(closedCount, 0);
  relay.sendText(0, head + pad + "x" + tail);
  ASSERT_TRUE(spinUntil([&] { return closedCount == 1; }));
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(SignalTest, EachMalformedInboundFrameEndsTheConnectionOnce) {
  struct Case {
    const char* name;
    std::function<void(SignalTest&, Signal&)> act;
  };
  const std::vector<Case> cases = {
      {"binary", [](SignalTest& t, Signal&) { t.relay.sendBinary(0, "\x01\x02"); }},
      {"not an object", [](SignalTest& t, Signal&) { t.relay.sendText(0, "[1,2]"); }},
      {"no type", [](SignalTest& t, Signal&) { t.relay.sendText(0, R"({"kind":"x"})"); }},
      {"type not text", [](SignalTest& t, Signal&) { t.relay.sendText(0, R"({"type":5})"); }},
      {"syntax", [](SignalTest& t, Signal&) { t.relay.sendText(0, R"({"type":"x",)"); }},
      {"lease ttl not a number",
       [](SignalTest& t, Signal& s) {
         t.track(s);
         t.relay.send(0, Json{{"type", "session_pong"}, {"session_id", "sess-1"}, {"generation", 3},
                              {"route_epoch", 2}, {"status", "active"}, {"lease_ttl_s", "5"}});
       }},
      {"throwing owner", [](SignalTest& t, Signal&) { t.relay.send(0, J(R"({"type":"boom"})")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closedCount = 0;
    auto s = openViewer();
    c.act(*this, *s);
    ASSERT_TRUE(spinUntil([&] { return closedCount > 0; }));
    EXPECT_TRUE(s->closed());
    // Nothing more comes of it: no second notification, no more pings.
    relay.send(0, J(R"({"type":"late"})"));
    spinFor(50ms);
    time.advance(60s);
    EXPECT_EQ(closedCount, 1);
    const std::size_t sent = relay.frameCount();
    time.advance(20s);
    spinFor(20ms);
    EXPECT_EQ(relay.frameCount(), sent);
    testing::await(s->close());
  }
}

TEST_F(SignalTest, AFailingSignerEndsTheConnectionOnce) {
  signerFails = true;
  auto s = keep(testing::await(openTask("agent", agentAuth())));
  ASSERT_TRUE(spinUntil([&] { return closedCount > 0; }));
  spinFor(50ms);
  EXPECT_EQ(closedCount, 1);
  EXPECT_TRUE(relay.framesOf("auth").empty());
  EXPECT_EQ(proofTexts.size(), 1u);
}

TEST_F(SignalTest, AChallengeFieldHoldingANewlineIsRefused) {
  const Json good{{"type", "challenge"}, {"relay_id", "relay-test"}, {"nonce_id", "n-1"}, {"nonce", "abc"}};
  std::vector<std::pair<const char*, Json>> bad;
  for (const char* field : {"relay_id", "nonce_id", "nonce"}) {
    Json c = good;
    c[field] = std::string("x\ny");
    bad.emplace_back(field, c);
    c[field] = "";
    bad.emplace_back(field, c);
    c[field] = 7;
    bad.emplace_back(field, c);
  }
  for (const auto& [field, challenge] : bad) {
    SCOPED_TRACE(std::string(field) + " " + challenge.dump());
    closedCount = 0;
    RelayScript script;
    script.challenge = challenge;
    relay.scriptNext(script);
    auto s = keep(testing::await(openTask("agent", agentAuth())));
    ASSERT_TRUE(spinUntil([&] { return closedCount > 0; }));
    spinFor(20ms);
    EXPECT_EQ(closedCount, 1);
  }
  EXPECT_TRUE(proofTexts.empty());
  EXPECT_TRUE(relay.framesOf("auth").empty());
  // The same challenge without the newline is answered.
  closedCount = 0;
  RelayScript script;
  script.challenge = good;
  relay.scriptNext(script);
  auto s = keep(testing::await(openTask("agent", agentAuth())));
  ASSERT_TRUE(spinUntil([&] { return relay.framesOf("auth").size() == 1; }));
  EXPECT_EQ(proofTexts, std::vector<std::string>{"tarvo-v2-agent\nrelay-test\nn-1\nabc\nacct-1\ndev-1"});
}

TEST_F(SignalTest, FramesWaitInOrderBehindASlowOwnerWhileArrivalTimeMoves) {
  auto s = openViewer();
  relay.send(0, J(R"({"type":"slow"})"));
  ASSERT_TRUE(spinUntil([&] { return log.size() == 1; }));  // "slow" is being handled
  time.advance(2s);
  const MonoTime arrival = time.monotonic();
  relay.send(0, J(R"({"type":"a"})"));
  relay.send(0, J(R"({"type":"b"})"));
  ASSERT_TRUE(spinUntil([&] { return s->framesReceived() == 4; }));
  EXPECT_EQ(s->lastInboundAt(), arrival);
  EXPECT_EQ(s->framesPending(), 3u);
  EXPECT_EQ(log, std::vector<std::string>{"slow"});
  time.advance(4s);
  waitHandled(*s, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"slow", "slow done", "a", "b"}));
}

// ---- leases ----

TEST_F(SignalTest, SessionPingEveryTwoSecondsAndLossOnTheFirstTickPastExpiry) {
  auto s = openViewer();
  relay.editScript(0, [](RelayScript& r) { r.sessionPong = [](const Json&) { return std::optional<Json>(); }; });
  time.advance(500ms);
  track(*s);
  // Ticks at 1, 2, 3 … s; the lease runs out at 5.5 s.
  const std::vector<std::size_t> pingsBy = {1, 1, 2, 2, 3, 3, 3};
  for (std::size_t second = 1; second <= pingsBy.size(); ++second) {
    time.advance(second == 1 ? 500ms : 1000ms);
    EXPECT_TRUE(spinUntil([&] { return relay.framesOf("session_ping").size() >= pingsBy[second - 1]; }));
    spinFor(20ms);
    EXPECT_EQ(relay.framesOf("session_ping").size(), pingsBy[second - 1]) << "at " << second << " s";
    EXPECT_EQ(lost.size(), second >= 6 ? 1u : 0u) << "at " << second << " s";
  }
  EXPECT_EQ(relay.framesOf("session_ping")[0].text,
            R"({"type":"session_ping","session_id":"sess-1","generation":3,"route_epoch":2})");
  EXPECT_TRUE(s->trackedSessionIds().empty());
  EXPECT_EQ(lost.size(), 1u);
}

// Timers that run the first tick of every periodic timer 1 ms late, as an event loop may.
class LateFirstTick : public TimerSource {
 public:
  explicit LateFirstTick(VirtualTime& time) : time_(time) {}
  TimerId singleShot(Duration delay, std::function<void()> fire) override {
    return time_.singleShot(delay, std::move(fire));
  }
  TimerId periodic(Duration period, std::function<void()> tick) override {
    auto first = std::make_shared<bool>(true);  // the timer source calls copies of the callback
    return time_.periodic(period, [this, tick, first] {
      if (!std::exchange(*first, false)) return tick();
      time_.singleShot(1ms, tick);
    });
  }
  void cancel(TimerId id) override { time_.cancel(id); }

 private:
  VirtualTime& time_;
};

TEST_F(SignalTest, ALateTickDoesNotStretchTheSessionPingInterval) {
  otherTimers = std::make_unique<LateFirstTick>(time);
  relay.setScript(viewerScript());
  SignalEnvironment e = env();
  e.timers = otherTimers.get();
  auto s = keep(testing::await(Signal::open(relay.signalUrl(), viewerAuth(), [] {},
                                            [this](Json m) { return handle(std::move(m)); }, "viewer", {}, e)));
  track(*s);
  // Ticks at 1.001, 2, 3, 4, 5, 6 s: pings at 1.001, 3, 5 (not 4, 6).
  const std::vector<std::pair<Duration, std::size_t>> steps = {
      {1001ms, 1}, {999ms, 1}, {1000ms, 2}, {1000ms, 2}, {1000ms, 3}, {1000ms, 3}};
  for (const auto& [step, expected] : steps) {
    time.advance(step);
    EXPECT_TRUE(spinUntil([&] { return relay.framesOf("session_ping").size() >= expected; }))
        << relay.framesOf("session_ping").size() << " pings at " << (time.monotonic() - MonoTime{}).count();
  }
  spinFor(20ms);
  EXPECT_EQ(relay.framesOf("session_ping").size(), 3u);
}

TEST_F(SignalTest, SessionPongValidity) {
  struct Case {
    const char* name;
    Json status;
    Json ttl;
    std::int64_t generation;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ttl 5", "active", 5, 3, true},
      {"ttl 0.25", "active", 0.25, 3, true},
      {"ttl 5.5", "active", 5.5, 3, false},
      {"ttl 0", "active", 0, 3, false},
      {"ttl missing", "active", nullptr, 3, false},
      {"not active", "closing", 5, 3, false},
      {"other generation", "active", 5, 4, false},
  };
  auto s = openViewer();
  std::size_t frames = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lost.clear();
    log.clear();
    track(*s);
    Json pong{{"type", "session_pong"}, {"session_id", "sess-1"}, {"generation", c.generation}, {"route_epoch", 2},
              {"status", c.status}};
    if (!c.ttl.is_null()) pong["lease_ttl_s"] = c.ttl;
    time.advance(100ms);
    relay.send(0, pong);
    waitHandled(*s, ++frames);
    if (c.valid) {
      EXPECT_TRUE(lost.empty());
      EXPECT_EQ(log, std::vector<std::string>{"session_pong"});
      ASSERT_NE(s->trackedSession("sess-1"), nullptr);
      EXPECT_EQ(s->trackedSession("sess-1")->leaseExpiry,
                time.monotonic() + Duration{std::llround(c.ttl.get<double>() * 1000)});
    } else {
      EXPECT_EQ(lost, std::vector<std::string>{"sess-1"});
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(s->trackedSession("sess-1"), nullptr);
    }
  }
  // A pong for a session that is not tracked is ignored.
  lost.clear();
  log.clear();
  relay.send(0, RelayScript::pongFor(J(R"({"session_id":"other","generation":1,"route_epoch":1})")));
  waitHandled(*s, ++frames);
  EXPECT_TRUE(lost.empty());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(closedCount, 0);
}

// The mend: a pong renews the lease when it arrives, even while the owner is busy with an earlier frame.
TEST_F(SignalTest, PongsRenewTheLeaseDuringASlowOwner) {
  auto s = openViewer();
  track(*s);
  relay.send(0, J(R"({"type":"slow"})"));
  ASSERT_TRUE(spinUntil([&] { return log.size() == 1; }));
  // Without a renewal the lease would run out at 5 s; the owner is busy until 6 s.
  for (int second = 1; second <= 8; ++second) {
    const std::size_t before = s->framesReceived();
    time.advance(1s);
    // The odd ticks ping; the relay's pong arrives before the next tick.
    if (second % 2 == 1) {
      EXPECT_TRUE(spinUntil([&] { return s->framesReceived() > before; }));
    }
    EXPECT_TRUE(lost.empty()) << "after " << second << " s";
  }
  EXPECT_NE(s->trackedSession("sess-1"), nullptr);
  ASSERT_TRUE(spinUntil([&] { return s->framesPending() == 0; }));
  // The pongs reached the owner after the slow frame, in their order.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "slow");
  EXPECT_EQ(log[1], "slow done");
  for (std::size_t i = 2; i < log.size(); ++i) EXPECT_EQ(log[i], "session_pong");
}

TEST_F(SignalTest, TrackingRules) {
  auto s = openViewer();
  for (const SessionLease& bad : {SessionLease{"", 1, 1, [] {}}, SessionLease{"s", 0, 1, [] {}},
                                  SessionLease{"s", 1, 0, [] {}}, SessionLease{"s", 1, 1, {}}}) {
    EXPECT_THROW(s->trackSession(bad), ArgumentError);
  }
  track(*s, "a");
  track(*s, "b");
  s->trackSession({"a", 7, 8, [this] { lost.push_back("a2"); }});  // replaces in place, old callback unheard
  EXPECT_EQ(s->trackedSessionIds(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->trackedSession("a")->generation, 7);
  const auto removed = s->untrackSession("b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->routeEpoch, 2);
  EXPECT_FALSE(s->untrackSession("b"));
  EXPECT_TRUE(lost.empty());
}

// ---- session messages ----

TEST_F(SignalTest, SessionMessagesPassOnlyForTheirTrackedSession) {
  auto s = openViewer();
  track(*s);
  const std::vector<std::pair<Json, bool>> cases = {
      {J(R"({"type":"answer","session_id":"sess-1","generation":3,"route_epoch":2})"), true},
      {J(R"({"type":"candidate","session_id":"sess-1","generation":3.0,"route_epoch":2})"), true},
      {J(R"({"type":"answer","session_id":"sess-1","generation":3,"route_epoch":1})"), false},
      {J(R"({"type":"offer","session_id":"sess-1","generation":2,"route_epoch":2})"), false},
      {J(R"({"type":"end","session_id":"sess-1","generation":3})"), false},
      {J(R"({"type":"ice_restart","session_id":"other","generation":3,"route_epoch":2})"), false},
      {J(R"({"type":"refresh_ice","session_id":"","generation":3,"route_epoch":2})"), false},
      {J(R"({"type":"candidate","generation":3,"route_epoch":2})"), false},
  };
  std::size_t frames = 1;
  for (const auto& [message, passes] : cases) {
    log.clear();
    relay.send(0, message);
    waitHandled(*s, ++frames);
    EXPECT_EQ(log.size(), passes ? 1u : 0u) << message.dump();
  }
  EXPECT_EQ(closedCount, 0);
}

TEST_F(SignalTest, SessionEndingMessagesDropTheLeaseAndStillReachTheOwner) {
  auto s = openViewer();
  std::size_t frames = 1;
  for (const char* type : {"session_revoked", "session_closed", "route_changed"}) {
    lost.clear();
    log.clear();
    track(*s);
    relay.send(0, Json{{"type", type}, {"session_id", "sess-1"}});
    relay.send(0, Json{{"type", type}, {"session_id", "never-tracked"}});
    frames += 2;
    waitHandled(*s, frames);
    EXPECT_EQ(lost, std::vector<std::string>{"sess-1"}) << type;
    EXPECT_EQ(log, (std::vector<std::string>{type, type}));
    EXPECT_TRUE(s->trackedSessionIds().empty());
  }
}

// ---- sending ----

TEST_F(SignalTest, SessionScopedSendsFillTheirSessionFields) {
  auto s = openViewer();  // the connection's session is "sess-1"
  track(*s, "sess-1", 3, 2);
  track(*s, "sess-9", 9, 8);
  struct Case {
    Json message;
    SignalSendScope scope;
    std::string sent;
  };
  const std::vector<Case> cases = {
      // The connection's session and its lease.
      {J(R"({"type":"candidate","candidate":"c"})"), {}, R"({"type":"candidate","candidate":"c","session_id":"sess-1","generation":3,"route_epoch":2})"},
      // The argument first; keys already there keep their place.
      {J(R"({"type":"answer","route_epoch":0,"sdp":"x","session_id":"old"})"),
       {"sess-9", std::nullopt, std::nullopt},
       R"({"type":"answer","route_epoch":8,"sdp":"x","session_id":"sess-9","generation":9})"},
      {J(R"({"type":"end"})"), {std::nullopt, 5, 6}, R"({"type":"end","session_id":"sess-1","generation":5,"route_epoch":6})"},
      // A plain message goes as it is.
      {J(R"({"type":"session_accept","session_id":"x"})"), {}, R"({"type":"session_accept","session_id":"x"})"},
  };
  std::size_t frames = 1;
  for (const auto& c : cases) {
    s->send(c.message, c.scope);
    waitRelayFrames(++frames);
    EXPECT_EQ(relay.frames().back().text, c.sent);
  }
  // Without the connection's session: the message's own, and its own generation and route epoch.
  s->setSessionId(std::nullopt);
  s->send(J(R"({"type":"offer","session_id":"untracked","generation":4,"route_epoch":1})"));
  waitRelayFrames(++frames);
  EXPECT_EQ(relay.frames().back().text,
            R"({"type":"offer","session_id":"untracked","generation":4,"route_epoch":1})");

  auto failure = [&](Json message, SignalSendScope scope = {}) {
    try {
      s->send(std::move(message), std::move(scope));
      return std::string();
    } catch (const StateError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(failure(J(R"({"type":"candidate"})")), "session-scoped signal without session_id");
  EXPECT_EQ(failure(J(R"({"type":"candidate","session_id":""})")), "session-scoped signal without session_id");
  EXPECT_EQ(failure(J(R"({"type":"candidate","session_id":"untracked"})")),
            "session-scoped signal without route_epoch");
  EXPECT_EQ(failure(J(R"({"type":"candidate","session_id":"untracked","route_epoch":0})")),
            "session-scoped signal without route_epoch");
  EXPECT_EQ(failure(J(R"({"type":"session_close"})"), {"sess-1", std::nullopt, 0}),
            "session-scoped signal without route_epoch");
  spinFor(30ms);
  EXPECT_EQ(relay.frameCount(), frames);  // nothing was sent
}

// ---- keepalive and closing ----

TEST_F(SignalTest, PingsEveryFifteenSecondsAndGivesUpAfterFortyFiveSilentSeconds) {
  relay.setScript([] {
    RelayScript r = viewerScript();
    r.answerPing = false;
    return r;
  }());
  auto s = keep(testing::await(openTask("viewer", viewerAuth())));
  ASSERT_TRUE(spinUntil([&] { return s->framesReceived() == 1; }));  // "authenticated", at virtual 0
  time.advance(45s);
  waitRelayFrames(4);
  EXPECT_EQ(relay.framesOf("ping").size(), 3u);
  EXPECT_EQ(closedCount, 0);
  time.advance(15s);
  EXPECT_EQ(closedCount, 1);
  EXPECT_TRUE(s->closed());
  time.advance(1s);
  EXPECT_TRUE(spinUntil([&] { return relay.openConnections() == 0; }));
  EXPECT_EQ(closedCount, 1);
}

TEST_F(SignalTest, AnsweredPingsKeepTheConnection) {
  auto s = openViewer();
  for (int i = 0; i < 8; ++i) {
    const auto before = s->framesReceived();
    time.advance(15s);
    ASSERT_TRUE(spinUntil([&] { return s->framesReceived() > before; }));
  }
  EXPECT_EQ(closedCount, 0);
}

TEST_F(SignalTest, TheRelayEndingTheStreamGivesOneNotification) {
  for (bool drop : {false, true}) {
    closedCount = 0;
    auto s = openViewer();
    if (drop) {
      relay.drop(0);
    } else {
      relay.close(0, 4000);
    }
    ASSERT_TRUE(spinUntil([&] { return closedCount > 0; }));
    spinFor(50ms);
    time.advance(60s);
    EXPECT_EQ(closedCount, 1);
    s->send(J(R"({"type":"ping"})"));  // a no-op now
    testing::await(s->close());
  }
}

TEST_F(SignalTest, CloseNeverCallsOnClosedAndWaitsAtMostOneSecond) {
  auto s = openViewer();
  track(*s);
  auto closing = s->close();
  closing.start();
  ASSERT_TRUE(spinUntil([&] { return closing.done(); }));
  EXPECT_TRUE(spinUntil([&] { return relay.openConnections() == 0; }));
  EXPECT_EQ(closedCount, 0);
  EXPECT_TRUE(s->trackedSessionIds().empty());
  EXPECT_TRUE(lost.empty());
  const auto frames = relay.frameCount();
  s->send(J(R"({"type":"ping"})"));
  time.advance(60s);
  spinFor(30ms);
  EXPECT_EQ(relay.frameCount(), frames);
  EXPECT_EQ(closedCount, 0);

  // A socket that never finishes its closing handshake: close gives up after 1 s.
  const auto inner = relay.channelFactory();
  relay.setScript(viewerScript());
  auto stuck = [inner](const std::string& uri) -> std::unique_ptr<WebSocketChannel> {
    return std::make_unique<StuckCloseChannel>(inner(uri));
  };
  auto t = keep(testing::await(openTask("viewer", viewerAuth(), {.connect = stuck})));
  auto closing2 = t->close();
  closing2.start();
  spinFor(50ms);
  EXPECT_FALSE(closing2.done());
  time.advance(999ms);
  EXPECT_FALSE(closing2.done());
  time.advance(1ms);
  EXPECT_TRUE(closing2.done());
  EXPECT_EQ(closedCount, 0);
}

}  // namespace
}  // namespace tarvo
