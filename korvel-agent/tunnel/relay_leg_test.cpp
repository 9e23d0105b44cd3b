// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// One relay leg against the fake relay over TLS on loopback, bridged to a scripted local WebSocket server,
// in virtual time: the agent's timers move only when the test moves them.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel-agent/tunnel/relay_leg.hpp"
#include "korvel-agent/tunnel/tunnel_client.hpp"
#include "korvel-agent/tunnel/tunnel_env.hpp"
#include "korvel-agent/wire/matchmaking.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/real_io.hpp"

namespace korvel::core::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::FakeWsConn;
using Kind = FakeWsConn::Kind;
namespace asio = boost::asio;

// The session server as the bridge meets it: records what arrives on each connection, sends when told,
// closes or stops reading on command.
class LocalServer {
 public:
  LocalServer() {
    testing::FakeWsOptions o;
    o.handler = [this](std::shared_ptr<FakeWsConn> conn) -> asio::awaitable<void> { co_await serve(std::move(conn)); };
    server_ = std::make_unique<testing::FakeWsServer>(std::move(o));
  }
  ~LocalServer() { server_.reset(); }
  std::uint16_t port() const { return server_->port(); }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void send(std::string bytes) { latest()->send(Kind::Binary, std::move(bytes)); }
  void close_latest() { latest()->send(Kind::Close, {}, 1000); }
  void stall(bool stalled) {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
  }

 private:
  std::shared_ptr<FakeWsConn> latest() const {
    std::lock_guard lock(mutex_);
    return conns_.back();
  }
  asio::awaitable<void> serve(std::shared_ptr<FakeWsConn> conn) {
    {
      std::lock_guard lock(mutex_);
      conns_.push_back(conn);
    }
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (!stalled_) break;
        }
        pause.expires_after(5ms);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      auto msg = co_await conn->read();
      if (!msg) break;
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(msg->data));
    }
  }
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWsConn>> conns_;
  std::vector<std::string> received_;
  bool stalled_ = false;
  std::unique_ptr<testing::FakeWsServer> server_;
};

class TempFolder {
 public:
  TempFolder() : path_(std::filesystem::temp_directory_path() / ("korvel-leg-" + std::to_string(::getpid()) + "-" +
                                                                  std::to_string(counter()++))) {
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

std::string bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }
std::string media_frame(std::size_t size) {
  std::string f(size, 'm');
  f[0] = 2;
  f[1] = static_cast<char>(0x90);
  return f;
}

class LegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Key32 agent_key{};
    agent_key.fill(7);
    client_ = TunnelClient::with_relays_p2p_state_pairing_and_crypto(
        {relay_.agent_url()}, "tok-\"secret\"", local_.port(), std::make_shared<std::atomic<std::uint8_t>>(0),
        std::make_shared<std::atomic<std::uint8_t>>(0), agent_key, nullptr, make_p2p_crypto_flag());
    client_.env = TunnelEnv::with(clock_, RelayNet{clock_, HostResolver::system(), ca_.trust()});
  }

  JoinHandle<Expected<bool>> start(bool reselect = false) {
    return spawn(rt_.executor(), client_.connect_and_relay(relay_.agent_url(), reselect));
  }
  bool until(const std::function<bool()>& pred) { return testing::drive_until(rt_, pred); }
  bool registered() { return until([&] { return !relay_.registrations().empty(); }); }
  // Registered, matched and bridged to the local server.
  bool bridged() {
    if (!registered()) return false;
    relay_.matched();
    return until([&] { return local_.connections() == 1 && client_.tunnel_state->load() == kTunnelStateBridged; });
  }
  Expected<bool> finish(JoinHandle<Expected<bool>>& leg) {
    auto r = testing::drive(rt_, leg);
    if (!r) return unexpected(Error("leg task: " + r.error().to_string()));
    return std::move(*r);
  }
  // Lets `d` of virtual time pass in 1 s steps, with real I/O in between.
  void pass(Duration d) {
    for (Duration done{}; done < d; done += 1s) {
      testing::settle(rt_, 5ms);
      rt_.clock().advance(std::min<Duration>(1s, d - done));
    }
    testing::settle(rt_, 20ms);
  }
  std::vector<FakeRelay::Record> pings(std::string_view payload) {
    std::vector<FakeRelay::Record> out;
    for (auto& r : relay_.from_agent(Kind::Ping)) {
      if (r.data == payload) out.push_back(r);
    }
    return out;
  }

  testing::TestCa ca_;
  FakeRelay relay_{ca_};
  LocalServer local_;
  testing::TestRuntime rt_;
  std::shared_ptr<Clock> clock_{&rt_.clock(), [](Clock*) {}};
  TunnelClient client_;
  testing::LogCapture log_{"core::tunnel"};
};

// ---- Register and the wait for the match ------------------------------------------------------------------

TEST_F(LegTest, RegisterKeyTable) {
  TempFolder folder;
  auto pinned_store = std::make_shared<PairingStore>(folder.path());
  Key32 app{};
  app.fill(9);
  ASSERT_TRUE(pinned_store->replace(app));
  auto empty_store = std::make_shared<PairingStore>(folder.path() / "empty");
  std::filesystem::create_directories(folder.path() / "empty");
  const std::string routing = routing_key_hex(client_.agent_public_key, app);
  const std::string token_msg = R"({"type":"register","token":"tok-\"secret\""})";
  const std::string routing_msg = R"({"type":"register","matchmaking_id":")" + routing + "\"}";

  struct Case {
    const char* name;
    bool bootstrap;
    std::shared_ptr<const PairingStore> store;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bootstrap leg sends the token although an app is pinned", true, pinned_store, token_msg},
      {"pinned app: routing key, never the token", false, pinned_store, routing_msg},
      {"nothing pinned: the token", false, empty_store, token_msg},
      {"no pairing store: the token", false, nullptr, token_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = relay_.registrations().size();
    client_.is_bootstrap = c.bootstrap;
    client_.pairing_store = c.store;
    auto leg = start();
    ASSERT_TRUE(until([&] { return relay_.registrations().size() == before + 1; }));
    EXPECT_EQ(relay_.registrations().back().text, c.expected);
    if (c.expected == routing_msg) {
      for (const auto& t : relay_.from_agent(Kind::Text)) EXPECT_EQ(t.data.find("tok-"), std::string::npos);
    }
    EXPECT_EQ(client_.tunnel_state->load(), kTunnelStateWaitingForMatch);
    relay_.close(1000);
    auto r = finish(leg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Relay closed before match: ", 0), 0u) << r.error().to_string();
    // The registered leg is gone with the call.
    EXPECT_FALSE(registered_legs().with([&](auto& legs) { return legs.contains(relay_.agent_url()); }).value_or(true));
  }
}

TEST_F(LegTest, PreMatchTextsAndTheirEnds) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string error;  // the whole error text, or its start when it ends with '*'
  };
  const std::string long_reason = "rate limited\nforged line " + std::string(1000, 'x');
  const std::vector<Case> cases = {
      {"error with a reason", [&] { relay_.error("rate limited"); }, "Relay error: rate limited"},
      {"error without a reason", [&] { relay_.send_text(R"({"type":"error"})"); }, "Relay error: unknown"},
      {"reason escaped and cut", [&] { relay_.error(long_reason); },
       "Relay error: rate limited\\nforged line xxx*"},
      {"close frame", [&] { relay_.close(4000); }, "Relay closed before match: *"},
      {"dropped connection", [&] { relay_.drop(); }, "Relay WS error: *"},
      {"ignored texts, then an error",
       [&] {
         relay_.agent_gone();
         relay_.peer_gone();
         relay_.send_text(R"({"type":"p2p_offer","x":1})");
         relay_.send_text("not json \x1b[31m");
         relay_.send_binary("xx");
         relay_.error("late");
       },
       "Relay error: late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const std::size_t before = relay_.registrations().size();
    auto leg = start();
    ASSERT_TRUE(until([&] { return relay_.registrations().size() == before + 1; }));
    c.script();
    auto r = finish(leg);
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    if (c.error.ends_with('*')) {
      EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Ignoring signaling type 'agent_gone' during handshake"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Ignoring signaling type 'p2p_offer' during handshake"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Unparseable Text frame during handshake: not json \\x1b[31m"));
}

TEST_F(LegTest, KeepalivesEveryThirtySecondsAndPongsAreNoActivityUntilTheIdleGiveUp) {
  auto leg = start();
  ASSERT_TRUE(registered());
  pass(29s);
  EXPECT_TRUE(pings("\x01").empty());
  pass(1s);  // 30 s: idle 30
  ASSERT_TRUE(until([&] { return pings("\x01").size() == 1; }));
  // The relay answered that Ping with a Pong; still the idle time grows.
  pass(240s);  // 270 s
  ASSERT_TRUE(until([&] { return pings("\x01").size() == 9; }));
  EXPECT_FALSE(leg.is_finished());
  EXPECT_FALSE(relay_.from_agent(Kind::Ping).empty());
  pass(30s);  // 300 s
  auto r = finish(leg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Handshake half-open, will reconnect");
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Handshake keepalive timeout (idle 300s), forcing reconnect"));
  EXPECT_EQ(pings("\x01").size(), 9u);
}

TEST_F(LegTest, RelayTrafficResetsTheIdleTime) {
  auto leg = start();
  ASSERT_TRUE(registered());
  pass(20s);
  relay_.send_ping("hi");  // a Ping counts as traffic
  ASSERT_TRUE(until([&] { return !relay_.from_agent(Kind::Pong).empty(); }));
  // The WebSocket layer answers the Ping before the leg reads it: a text behind it shows the leg has taken it.
  relay_.send_text(R"({"type":"marker"})");
  ASSERT_TRUE(until([&] { return log_.count("Ignoring signaling type 'marker'") > 0; }));
  pass(10s);  // 30 s, idle 10
  EXPECT_TRUE(pings("\x01").empty());
  pass(30s);  // 60 s, idle 40
  EXPECT_EQ(pings("\x01").size(), 1u);
  relay_.close();
  (void)finish(leg);
}

TEST_F(LegTest, EightBytePongsGiveTheRoundTripTime) {
  auto leg = start();
  ASSERT_TRUE(registered());
  const std::uint64_t now = now_epoch_ms(rt_.clock());
  auto le = [](std::uint64_t v, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0));
    return s;
  };
  const std::string url = relay_.agent_url();
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::uint64_t> rtt;
  };
  const std::vector<Case> cases = {
      {"seven bytes", le(now - 40, 7), std::nullopt},
      {"nine bytes", le(now - 40, 9), std::nullopt},
      {"eight bytes, 40 ms ago", le(now - 40, 8), 40},
      {"eight bytes from the future", le(now + 500, 8), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_leg_rtt(url, client_.leg_id);
    relay_.send_pong(c.payload);
    relay_.send_text(R"({"type":"marker"})");
    ASSERT_TRUE(until([&] { return log_.count("Ignoring signaling type 'marker'") > 0; }));
    log_.clear();
    EXPECT_EQ(relay_leg_rtt_ms(url), c.rtt);
  }
  relay_.close();
  (void)finish(leg);
}

TEST_F(LegTest, AReRegisterRequestEndsTheWaitAtTheNextTick) {
  auto leg = start();
  ASSERT_TRUE(registered());
  request_reregister();
  pass(30s);
  auto r = finish(leg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "pairing re-pin, re-register");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Pairing pin replaced: re-registering relay leg with new routing key"));
}

TEST_F(LegTest, MatchedWithoutALocalServerReleasesLeaseActiveRelayAndRegistration) {
  enum class Local { Refusing, Hanging };
  enum class End { ByItself, AfterTwoSeconds, Cancelled };
  struct Case {
    const char* name;
    Local local;
    End end;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"nothing listening: ends at once", Local::Refusing, End::ByItself, "Failed to connect to local WS server: "},
      {"connect hangs: gives up after 2 s", Local::Hanging, End::AfterTwoSeconds, "Local WS handshake timed out (>2s)"},
      {"connect hangs: cancelled meanwhile", Local::Hanging, End::Cancelled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RefusingPort refusing("127.0.0.1");
    testing::StalledListener hanging("127.0.0.1");
    client_.local_port = c.local == Local::Refusing ? refusing.port() : hanging.port();
    const std::size_t before = relay_.registrations().size();
    auto leg = start();
    ASSERT_TRUE(until([&] { return relay_.registrations().size() == before + 1; }));
    relay_.matched();
    ASSERT_TRUE(until([&] { return leg.is_finished() || active_relay_url().has_value(); }));
    if (c.end == End::AfterTwoSeconds) {
      EXPECT_EQ(client_.bridge_lease->load(), client_.leg_id);
      pass(1s);
      EXPECT_FALSE(leg.is_finished());
      pass(1s);
    } else if (c.end == End::Cancelled) {
      leg.abort();
    }
    auto r = testing::drive(rt_, leg);
    if (c.end != End::Cancelled) {
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().to_string().rfind(c.error, 0), 0u) << r->error().to_string();
    }
    EXPECT_EQ(client_.bridge_lease->load(), 0u);
    EXPECT_EQ(active_relay_url(), std::nullopt);
    EXPECT_FALSE(registered_legs().with([&](auto& legs) { return legs.contains(relay_.agent_url()); }).value_or(true));
    EXPECT_TRUE(until([&] { return !relay_.agent_open(); }));
  }
}

// ---- The bridge -------------------------------------------------------------------------------------------

TEST_F(LegTest, BridgesBothWaysAndEndsCleanlyWhenTheRelayGoes) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  EXPECT_EQ(active_relay_url(), relay_.agent_url());
  relay_.send_binary(bytes({2, 0x37, 1, 2, 3}));
  ASSERT_TRUE(until([&] { return local_.received().size() == 1; }));
  EXPECT_EQ(local_.received()[0], bytes({2, 0x37, 1, 2, 3}));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "LatencyPing arrived via RELAY"));
  local_.send(bytes({2, 0xB5, 9}));
  local_.send(std::string());  // dropped
  ASSERT_TRUE(until([&] { return relay_.from_agent(Kind::Binary).size() == 1; }));
  EXPECT_EQ(relay_.from_agent(Kind::Binary)[0].data, bytes({2, 0xB5, 9}));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "LatencyPong outbound: p2p_up=false reliable="));
  relay_.close();
  auto r = finish(leg);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Relay disconnected"));
  EXPECT_EQ(client_.bridge_lease->load(), 0u);
  EXPECT_EQ(active_relay_url(), std::nullopt);
  EXPECT_EQ(client_.tunnel_state->load(), kTunnelStateWaitingForMatch);
}

TEST_F(LegTest, BridgeKeepaliveTable) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  pass(44s);
  EXPECT_TRUE(pings("\x01").empty());
  pass(2s);
  EXPECT_EQ(pings("\x01").size(), 1u);
  // Probes go out about every 6 s with an 8-byte payload.
  std::size_t probes = 0;
  for (auto& p : relay_.from_agent(Kind::Ping)) probes += p.data.size() == 8;
  EXPECT_GE(probes, 6u);
  pass(134s);  // 180 s idle
  auto r = finish(leg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Relay keepalive timeout (idle 180s, p2p_standby=false), forcing reconnect"));
}

TEST_F(LegTest, BridgeLeaseLostToAnotherLegStandsDown) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  client_.bridge_lease->store(99);
  relay_.send_text(R"({"type":"anything"})");
  auto r = finish(leg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Bridge lease lost (owner now leg 99), displaced leg 1 standing down"));
  EXPECT_EQ(client_.bridge_lease->load(), 99u);  // not ours to release
}

TEST_F(LegTest, AgentGoneEndsTheBridge) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  relay_.agent_gone();
  auto r = finish(leg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Received agent_gone, reconnecting..."));
}

TEST_F(LegTest, PeerGoneRecyclesTheLocalSocketAndTheNextAppRetakesTheLease) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  relay_.peer_gone();
  ASSERT_TRUE(until([&] { return local_.connections() == 2; }));
  ASSERT_TRUE(until([&] { return log_.count("local_ws recycled (peer_gone), ready for next App") == 1; }));
  // The session server closes the idle connection: opened again, relay kept.
  local_.close_latest();
  ASSERT_TRUE(until([&] { return local_.connections() == 3; }));
  ASSERT_TRUE(until([&] { return log_.count("local_ws recycled (awaiting-app-idle), ready for next App") == 1; }));
  // The next app's first data re-takes the lease.
  client_.bridge_lease->store(0);
  relay_.send_binary(bytes({2, 0x10, 7}));
  ASSERT_TRUE(until([&] { return local_.received().size() == 1; }));
  EXPECT_EQ(client_.bridge_lease->load(), client_.leg_id);
  EXPECT_TRUE(relay_.agent_open());
  relay_.close();
  auto r = finish(leg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(LegTest, PeerGoneWithQueuedDataEndsTheBridge) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  relay_.stall_agent_reads(true);
  // Enough ordinary data to fill the socket buffers: some of it stays queued in the relay sender.
  for (int i = 0; i < 24; ++i) local_.send(std::string(1 << 20, 'd'));
  testing::settle(rt_, 300ms);
  relay_.stall_agent_reads(false);
  relay_.peer_gone();
  auto r = finish(leg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Peer left with in-flight ciphertext; rebuilding bridge") ||
              log_.contains(spdlog::level::warn, "Relay outbound budget exhausted/closed; rebuilding session"));
}

TEST_F(LegTest, DebounceTable) {
  struct Case {
    const char* name;
    std::function<void()> script;  // runs right after the first peer_gone's recycle
    std::optional<bool> result;            // none: the bridge goes on
    Duration ends_after;                   // virtual time from the first peer_gone
  };
  const std::vector<Case> cases = {
      {"nobody comes back: reselect after 3 s", [] {}, true, 3s},
      {"a second peer_gone restarts the window",
       [this] {
         pass(2s);
         relay_.peer_gone();
         testing::settle(rt_, 50ms);
       },
       true, 5s},
      {"app data within the window: app back", [this] { relay_.send_binary(bytes({2, 0x10})); }, std::nullopt, 0s},
      {"a p2p_ text counts as an app coming back", [this] { relay_.send_text(R"({"type":"p2p_offer"})"); },
       std::nullopt, 0s},
      {"agent_gone aborts", [this] { relay_.agent_gone(); }, false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const std::size_t regs = relay_.registrations().size();
    const std::size_t conns = local_.connections();
    auto leg = start(true);
    ASSERT_TRUE(until([&] { return relay_.registrations().size() == regs + 1; }));
    relay_.matched();
    ASSERT_TRUE(until([&] { return local_.connections() == conns + 1; }));
    ASSERT_TRUE(until([&] { return client_.tunnel_state->load() == kTunnelStateBridged; }));
    const TimePoint gone_at = rt_.clock().now();
    relay_.peer_gone();
    ASSERT_TRUE(until([&] { return local_.connections() == conns + 2; }));
    c.script();
    if (!c.result) {
      testing::settle(rt_, 100ms);
      pass(4s);
      EXPECT_FALSE(leg.is_finished());
      EXPECT_EQ(client_.bridge_lease->load(), client_.leg_id);
      relay_.close();
      auto r = finish(leg);
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
      continue;
    }
    if (*c.result) {
      // Not a moment before the window ends.
      const Duration left = c.ends_after - (rt_.clock().now() - gone_at);
      pass(left - 1s);
      EXPECT_FALSE(leg.is_finished());
    }
    pass(2s);
    auto r = finish(leg);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *c.result);
    if (*c.result) {
      EXPECT_TRUE(log_.contains(spdlog::level::info, "App-gone debounce elapsed, offering preference reselect"));
    }
  }
}

TEST_F(LegTest, AStalledLocalServerEndsTheBridgeAfterTenSeconds) {
  for (const bool in_debounce : {false, true}) {
    SCOPED_TRACE(in_debounce ? "during the app-gone debounce" : "while bridging");
    log_.clear();
    const std::size_t regs = relay_.registrations().size();
    const std::size_t conns = local_.connections();
    auto leg = start(in_debounce);
    ASSERT_TRUE(until([&] { return relay_.registrations().size() == regs + 1; }));
    relay_.matched();
    ASSERT_TRUE(until([&] { return local_.connections() == conns + 1; }));
    if (in_debounce) {
      relay_.peer_gone();
      ASSERT_TRUE(until([&] { return local_.connections() == conns + 2; }));
    }
    local_.stall(true);
    for (int i = 0; i < 24; ++i) relay_.send_binary(std::string(1 << 20, 'a'));
    testing::settle(rt_, 500ms);
    EXPECT_FALSE(leg.is_finished());
    pass(in_debounce ? 2s : 9s);
    EXPECT_FALSE(leg.is_finished());
    pass(in_debounce ? 9s : 2s);
    auto r = finish(leg);
    local_.stall(false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(log_.contains(spdlog::level::warn,
                              "Local WS backpressure >10s (server read loop stalled?) \u2014 forcing relay re-register"));
  }
}

TEST_F(LegTest, AFullMediaLaneHoldsOneFrameAndStopsReadingTheLocalSocket) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  const std::uint64_t before = RELAY_MEDIA_BACKPRESSURE.load();
  relay_.stall_agent_reads(true);
  for (int i = 0; i < 40; ++i) local_.send(media_frame(512 * 1024));
  ASSERT_TRUE(until([&] { return RELAY_MEDIA_BACKPRESSURE.load() == before + 1; }));
  testing::settle(rt_, 300ms);
  EXPECT_EQ(RELAY_MEDIA_BACKPRESSURE.load(), before + 1);  // one frame waits; the local socket is not read
  pass(9s);
  EXPECT_FALSE(leg.is_finished());
  pass(2s);
  auto r = finish(leg);
  relay_.stall_agent_reads(false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(RELAY_MEDIA_BACKPRESSURE.load(), before + 1);
}

TEST(RelayText, EscapedAndCut) {
  EXPECT_EQ(relay_text_for_log("ok reason"), "ok reason");
  EXPECT_EQ(relay_text_for_log("a\nb\x01"), "a\\nb\\x01");
  const std::string cut = relay_text_for_log(std::string(500, 'z'));
  EXPECT_LE(cut.size(), 210u);
  EXPECT_TRUE(cut.ends_with("..."));
}

}  // namespace
}  // namespace korvel::core::tunnel
