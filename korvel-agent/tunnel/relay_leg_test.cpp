// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// One relay leg against the fake relay over TLS on loopback, bridged to a scripted local WebSocket server,
// in virtual time: the agent's timers move only when the test moves them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/tunnel/relay_leg.hpp"
#include "korvel-agent/tunnel/tunnel_client.hpp"
#include "korvel-agent/tunnel/tunnel_env.hpp"
#include "korvel-agent/wire/matchmaking.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/p2p/memory_network.hpp"
#include "testing/p2p/scripted_peer.hpp"
#include "testing/p2p/transport_harness.hpp"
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
  // Drops the TCP connection of the latest connection without a Close frame.
  void drop_latest() { latest()->drop(); }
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

// The runtime's manual clock as the leg uses it, keeping the deadlines of the timers that are pending.
class WatchedClock final : public Clock {
 public:
  explicit WatchedClock(ManualClock& clock) : clock_(clock) {}
  TimePoint now() const override { return clock_.now(); }
  WallTime wall_now() const override { return clock_.wall_now(); }
  std::shared_ptr<ClockTimer> schedule(const Executor& executor, TimePoint when, std::function<void()> fire) override {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(pending_->mutex);
      id = pending_->next++;
      pending_->deadlines[id] = when;
    }
    auto inner = clock_.schedule(executor, when, [pending = pending_, id, fire = std::move(fire)] {
      pending->forget(id);
      fire();
    });
    return std::make_shared<Timer>(pending_, id, std::move(inner));
  }
  // Whether a timer is pending for `when`.
  bool pending_at(TimePoint when) const {
    std::lock_guard lock(pending_->mutex);
    return std::any_of(pending_->deadlines.begin(), pending_->deadlines.end(),
                       [&](const auto& entry) { return entry.second == when; });
  }

 private:
  struct Pending {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, TimePoint> deadlines;
    void forget(std::uint64_t id) {
      std::lock_guard lock(mutex);
      deadlines.erase(id);
    }
  };
  struct Timer final : ClockTimer {
    Timer(std::shared_ptr<Pending> p, std::uint64_t i, std::shared_ptr<ClockTimer> t)
        : pending(std::move(p)), id(i), inner(std::move(t)) {}
    void cancel() override {
      pending->forget(id);
      inner->cancel();
    }
    std::shared_ptr<Pending> pending;
    std::uint64_t id;
    std::shared_ptr<ClockTimer> inner;
  };
  ManualClock& clock_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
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
    auto env = TunnelEnv::with(clock_, RelayNet{clock_, HostResolver::system(), ca_.trust()});
    env->negotiate = negotiation();
    client_.env = std::move(env);
  }
  // The bridge's negotiation; these tests stay on the relay.
  virtual NegotiateFn negotiation() { return relay_only_negotiation(); }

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
  // Whether the leg has taken everything the relay sent before: the relay pings with a payload of its own,
  // and the agent's WebSocket layer answers a Ping as its reader reaches it, once everything before it is in
  // the leg's queue; the runtime then runs until the leg has nothing left to do. The Ping counts as traffic.
  bool taken() {
    const std::string payload = "taken-" + std::to_string(++taken_pings_);
    relay_.send_ping(payload);
    const bool answered = until([&] {
      const auto pongs = relay_.from_agent(Kind::Pong);
      return std::any_of(pongs.begin(), pongs.end(), [&](const FakeRelay::Record& r) { return r.data == payload; });
    });
    rt_.run_ready();
    return answered;
  }
  // Whether the leg waits on a send to the local server that cannot finish: its limit is a timer
  // `kLocalSendLimit` from now (virtual time does not move while the test waits for it).
  bool waiting_on_a_local_send() { return clock_->pending_at(rt_.clock().now() + kLocalSendLimit); }

  testing::TestCa ca_;
  FakeRelay relay_{ca_};
  LocalServer local_;
  testing::TestRuntime rt_;
  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>(rt_.clock());
  TunnelClient client_;
  testing::LogCapture log_{"core::tunnel"};
  int taken_pings_ = 0;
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
      {"close frame", [&] { relay_.close(4000); }, "Relay closed before match: Some(CloseFrame { code: 4000, reason: \"\" })"},
      {"close frame without a payload", [&] { relay_.close(0); }, "Relay closed before match: None"},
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
  ASSERT_TRUE(taken());
  pass(10s);  // 30 s, idle 10
  EXPECT_TRUE(pings("\x01").empty());
  pass(30s);  // 60 s, idle 40
  // The keepalive of the 60 s tick; one of the 30 s tick would have reached the relay before it.
  ASSERT_TRUE(until([&] { return !pings("\x01").empty(); }));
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
    ASSERT_TRUE(taken());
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
  ASSERT_TRUE(until([&] { return !pings("\x01").empty(); }));
  EXPECT_EQ(pings("\x01").size(), 1u);
  // Probes go out about every 6 s with an 8-byte payload (those before the keepalive reached the relay first).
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
  const std::uint64_t before = RELAY_MEDIA_BACKPRESSURE.load();
  relay_.stall_agent_reads(true);
  // Media until a frame of the departing app waits in the bridge behind a full relay socket.
  for (int i = 0; i < 40; ++i) local_.send(media_frame(512 * 1024));
  ASSERT_TRUE(until([&] { return RELAY_MEDIA_BACKPRESSURE.load() == before + 1; }));
  relay_.peer_gone();
  auto r = finish(leg);
  relay_.stall_agent_reads(false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Peer left with in-flight ciphertext; rebuilding bridge"));
  EXPECT_EQ(log_.count("recycling local_ws"), 0u);
  EXPECT_EQ(local_.connections(), 1u) << "no local socket opened for a next app";
}

TEST_F(LegTest, OrdinaryDataMeetingAFullDataLaneEndsTheBridge) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  relay_.stall_agent_reads(true);
  // More ordinary data than the socket buffers and the data lane hold together: it cannot wait.
  for (int i = 0; i < 40; ++i) local_.send(std::string(1 << 20, 'd'));
  auto r = finish(leg);
  relay_.stall_agent_reads(false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Relay outbound budget exhausted/closed; rebuilding session"));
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
         ASSERT_TRUE(taken());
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
      ASSERT_TRUE(taken());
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
    ASSERT_TRUE(until([&] { return waiting_on_a_local_send(); }));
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
  // No room ever came: the tick found the frame's age at 10 s.
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Pending relay media exceeded age budget; rebuilding session"));
  EXPECT_EQ(log_.count("Pending relay media expired"), 0u);
}

TEST_F(LegTest, AnOversizedRelayTextIsDroppedWithOneLineAndTheLegGoesOn) {
  // A text of 16 MiB of openers, before the match and during the bridge.
  const std::string huge(16u << 20, '[');
  const std::string line = "Relay text of " + std::to_string(huge.size()) + " bytes dropped (longer than 65536 bytes)";
  testing::LogCapture flow_log{"tarvo_flow"};
  auto leg = start();
  ASSERT_TRUE(registered());
  relay_.send_text(huge);
  ASSERT_TRUE(bridged());
  EXPECT_EQ(flow_log.count(line), 1u);
  relay_.send_text(huge);
  relay_.send_binary(bytes({2, 0x10, 1}));
  ASSERT_TRUE(until([&] { return local_.received().size() == 1; }));
  EXPECT_EQ(flow_log.count(line), 2u);
  EXPECT_FALSE(leg.is_finished());
  relay_.close();
  auto r = finish(leg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(LegTest, AFailedReopenOfTheLocalSocketEndsTheBridge) {
  enum class Local { Refusing, Hanging };
  const struct {
    const char* name;
    Local local;
    std::string line;
  } cases[] = {
      {"nothing listens any more", Local::Refusing, "Failed to re-create local_ws (peer_gone): "},
      {"the connect hangs: 2 s", Local::Hanging, "local_ws re-create timed out (peer_gone), rebuilding whole bridge"},
  };
  const std::uint16_t serving = client_.local_port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    client_.local_port = serving;
    const std::size_t regs = relay_.registrations().size(), conns = local_.connections();
    auto leg = start();
    ASSERT_TRUE(until([&] { return relay_.registrations().size() == regs + 1; }));
    relay_.matched();
    ASSERT_TRUE(until([&] { return local_.connections() == conns + 1; }));
    ASSERT_TRUE(until([&] { return client_.tunnel_state->load() == kTunnelStateBridged; }));
    testing::RefusingPort refusing("127.0.0.1");
    testing::StalledListener hanging("127.0.0.1");
    client_.local_port = c.local == Local::Refusing ? refusing.port() : hanging.port();
    const TimePoint gone = rt_.clock().now();
    relay_.peer_gone();
    // Virtual time moves on by itself from timer to timer until the leg ends.
    auto r = testing::drive(rt_, leg, 2s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_FALSE(**r);
    if (c.local == Local::Hanging) {
      EXPECT_GE(rt_.clock().now() - gone, 2s);
    }
    EXPECT_TRUE(log_.contains(c.local == Local::Refusing ? spdlog::level::err : spdlog::level::warn, c.line));
    EXPECT_EQ(local_.connections(), conns + 1);
  }
  client_.local_port = serving;
}

TEST(RelayText, EscapedAndCut) {
  EXPECT_EQ(relay_text_for_log("ok reason"), "ok reason");
  EXPECT_EQ(relay_text_for_log("a\nb\x01"), "a\\nb\\x01");
  const std::string cut = relay_text_for_log(std::string(500, 'z'));
  EXPECT_LE(cut.size(), 210u);
  EXPECT_TRUE(cut.ends_with("..."));
}

// ---- The direct path ----------------------------------------------------------------------------------------

TEST(DirectPathRules, CooldownSeriesAndQualityAlarm) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cooldowns = {
      {1, 90}, {2, 180}, {3, 360}, {4, 720}, {5, 900}, {6, 900}, {UINT32_MAX, 900}};
  for (const auto& [n, secs] : cooldowns) EXPECT_EQ(fallback_cooldown_secs(n), secs) << "fall-back " << n;

  struct Case {
    const char* name;
    p2p::LinkQuality q;  // rtt, misses, losses
    std::uint64_t dwell;
    std::uint64_t relay;
    bool alarm;
  };
  const std::vector<Case> cases = {
      {"200 vs 120 after 70 s", {200, 0, 0}, 70, 120, true},
      {"170 vs 120 after 70 s", {170, 0, 0}, 70, 120, false},
      {"200 vs 120 after 50 s", {200, 0, 0}, 50, 120, false},
      {"exactly 1.5 times is not above", {180, 0, 0}, 70, 120, false},
      {"above 1.5 times but under 150 ms", {149, 0, 0}, 70, 60, false},
      {"relay unknown: rtt never counts", {900, 0, 0}, 600, 0, false},
      {"relay unknown: 3 misses", {0, 3, 0}, 0, 0, true},
      {"relay unknown: 2 losses", {0, 0, 2}, 0, 0, true},
      {"2 misses and 1 loss", {0, 2, 1}, 0, 120, false},
  };
  for (const auto& c : cases) EXPECT_EQ(quality_degraded(c.q, c.dwell, c.relay), c.alarm) << c.name;
}

// A bridged leg whose negotiations the test decides: each offers one signal, records the relay texts it is
// handed, and ends as the test says: a failure, a crash, or a path on an in-memory network to a scripted app
// end (`peer_`), all on the virtual clock.
class DirectLegTest : public LegTest {
 protected:
  enum class Decision : std::uint8_t { Fail, Establish, Crash, Oversize };

  void SetUp() override {
    auto [tx, rx] = channel<Decision>(8);
    decide_tx_ = std::move(tx);
    decide_rx_ = std::make_shared<Receiver<Decision>>(std::move(rx));
    LegTest::SetUp();
  }
  NegotiateFn negotiation() override {
    return [this](NegotiationStateCell, Sender<std::string> to_relay, Receiver<std::string> from_relay) {
      return negotiate(std::move(to_relay), std::move(from_relay));
    };
  }

  Awaitable<p2p::Outcome> negotiate(Sender<std::string> to_relay, Receiver<std::string> from_relay) {
    const int n = ++negotiations_;
    auto offering = to_relay.send(R"({"type":"p2p_offer","n":)" + std::to_string(n) + "}");
    (void)co_await std::move(offering);
    auto decisions = decide_rx_;
    bool relay_open = true;
    for (;;) {
      std::size_t which = 1;
      if (relay_open) which = co_await first_ready(from_relay, *decisions);
      if (which == 0) {
        auto text = from_relay.try_recv();
        if (text) {
          seen_.push_back(std::move(*text));
        } else {
          relay_open = !from_relay.is_finished();
        }
        continue;
      }
      if (!relay_open) co_await first_ready(*decisions);
      const auto d = decisions->try_recv();
      if (!d) continue;
      if (*d == Decision::Crash) throw std::runtime_error("negotiation crashed");
      if (*d == Decision::Oversize) {
        // A signal larger than anything the relay socket takes.
        auto sending = to_relay.send(R"({"type":"p2p_answer","x":")" + std::string(11u << 20, 'x') + "\"}");
        (void)co_await std::move(sending);
        continue;
      }
      if (*d == Decision::Fail) {
        p2p::Outcome failed = p2p::Failed{"punch_timeout"};
        co_return failed;
      }
      p2p::Outcome established = open_path();
      co_return established;
    }
  }

  p2p::Established open_path() {
    agent_addr_ = p2p::SocketAddr::v4(10, 0, 0, 1, next_port_);
    const auto app = p2p::SocketAddr::v4(10, 0, 0, 2, next_port_);
    ++next_port_;
    auto [tx, rx] = channel<p2p::IncomingFrame>(32);
    frames_tx_ = tx;
    p2p::P2pTransportConfig config;
    config.peer = app;
    config.frame_tx = std::move(tx);
    auto created = p2p::P2pTransport::with_socket(testing::virtual_context(rt_.executor(), clock_),
                                                  net_->bind(agent_addr_), std::move(config));
    EXPECT_TRUE(created);
    (void)created->transport->spawn_io();
    peer_ = std::make_unique<testing::ScriptedPeer>(net_->bind(app), agent_addr_);
    if (live_peer_) peer_->ack_on_arrival(true);
    transport_ = created->transport;
    p2p::Established out{app, created->transport, std::move(rx)};
    return out;
  }

  void decide(Decision d) { ASSERT_TRUE(decide_tx_.try_send(d)); }
  // A further leg of the test registered, matched and bridged.
  bool bridged_again() {
    const std::size_t regs = relay_.registrations().size(), conns = local_.connections();
    if (!until([&] { return relay_.registrations().size() == regs + 1; })) return false;
    relay_.matched();
    return until([&] { return local_.connections() == conns + 1; });
  }
  // Bridged, the first negotiation's offer at the relay, and its path established.
  void direct_path_up() {
    ASSERT_TRUE(bridged());
    ASSERT_TRUE(until([&] { return negotiations_ == 1; }));
    establish();
  }
  void establish() {
    const std::size_t before = log_.count("P2P established with");
    decide(Decision::Establish);
    ASSERT_TRUE(until([&] { return log_.count("P2P established with") == before + 1; }));
    EXPECT_TRUE(client_.p2p_crypto_flag->load());
  }
  // Lets `d` of virtual time pass in 2 s steps, each timer firing at its time (the in-memory path's
  // datagrams too); the relay pings every 30 s so it never idles out.
  void pass_long(Duration d) {
    Duration since_ping{};
    for (Duration done{}; done < d; done += 2s, since_ping += 2s) {
      if (since_ping >= 30s) {
        EXPECT_TRUE(taken());
        since_ping = {};
      }
      testing::settle(rt_, 2ms);
      rt_.run_for(std::min<Duration>(2s, d - done));
    }
    testing::settle(rt_, 20ms);
  }
  std::vector<std::string> relay_binaries() {
    std::vector<std::string> out;
    for (auto& r : relay_.from_agent(Kind::Binary)) out.push_back(r.data);
    return out;
  }
  std::vector<std::string> relay_texts_with(std::string_view part) {
    std::vector<std::string> out;
    for (auto& r : relay_.from_agent(Kind::Text)) {
      if (r.data.find(part) != std::string::npos) out.push_back(r.data);
    }
    return out;
  }
  std::vector<std::string> udp_payloads() {
    std::vector<std::string> out;
    for (auto& d : peer_->take_type(p2p::msg::kData)) {
      const auto p = d.payload();
      out.emplace_back(p.begin(), p.end());
    }
    return out;
  }
  // Datagrams the agent's side of any path has sent so far.
  std::size_t agent_datagrams() {
    std::size_t n = 0;
    for (const auto& d : net_->sent()) n += d.from.to_string().starts_with("10.0.0.1:");
    return n;
  }
  std::size_t lines_before(std::string_view a, std::string_view b) {
    const auto lines = log_.lines();
    std::size_t ia = lines.size(), ib = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (ia == lines.size() && lines[i].text.find(a) != std::string::npos) ia = i;
      if (lines[i].text.find(b) != std::string::npos) ib = i;
    }
    return ia < ib && ib < lines.size();
  }

  std::shared_ptr<testing::MemoryNetwork> net_ = testing::MemoryNetwork::create(rt_.executor(), clock_);
  Sender<Decision> decide_tx_;
  std::shared_ptr<Receiver<Decision>> decide_rx_;
  int negotiations_ = 0;
  std::vector<std::string> seen_;  // relay texts the negotiations were handed
  bool live_peer_ = false;         // the app end acknowledges DATA and answers probes
  std::uint16_t next_port_ = 4000;
  p2p::SocketAddr agent_addr_;
  std::unique_ptr<testing::ScriptedPeer> peer_;
  std::weak_ptr<p2p::P2pTransport> transport_;
  Sender<p2p::IncomingFrame> frames_tx_;  // where the path hands its frames to the bridge
};

TEST_F(DirectLegTest, SignalsPassThroughAndFramesTakeTheirPaths) {
  live_peer_ = true;
  auto leg = start();
  ASSERT_TRUE(bridged());
  // The negotiation's signal reaches the relay; relay texts reach it unchanged, except "p2p_demoted".
  ASSERT_TRUE(until([&] { return relay_texts_with("p2p_offer").size() == 1; }));
  EXPECT_EQ(relay_texts_with("p2p_offer")[0], R"({"type":"p2p_offer","n":1})");
  const std::string answer = R"({"type":"p2p_answer", "p2p_session_id":"ab","x":[1]})";
  relay_.send_text(answer);
  relay_.send_text(R"({"type":"p2p_demoted","reason":"app"})");
  relay_.send_text(R"({"type":"p2p_sync_req"})");
  ASSERT_TRUE(until([&] { return seen_.size() == 2; }));
  EXPECT_EQ(seen_[0], answer);
  EXPECT_EQ(seen_[1], R"({"type":"p2p_sync_req"})");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "App demoted P2P (relay notice); media reverted to relay, re-offer in 120s"));

  establish();
  EXPECT_TRUE(log_.contains(spdlog::level::info, "P2P established with 10.0.0.2:4000, switching data path"));
  // Server frames by type: reliable ones over both paths, media over UDP only.
  const std::string window_list = bytes({2, 0x82, 'w'}), full = bytes({2, 0x90, 'f'}), diff = bytes({2, 0x93, 'd'});
  const std::string v1 = bytes({1, 0x82, 'o'});
  const std::size_t relayed = relay_binaries().size();
  for (const auto& f : {window_list, full, diff, v1}) local_.send(f);
  ASSERT_TRUE(until([&] { return net_->counters().delivered >= 4 && relay_binaries().size() > relayed; }));
  testing::settle(rt_, 30ms);
  const auto over_udp = udp_payloads();
  EXPECT_EQ(over_udp, (std::vector<std::string>{window_list, full, diff, v1}));
  const auto at_relay = relay_binaries();
  EXPECT_EQ(std::vector<std::string>(at_relay.begin() + static_cast<std::ptrdiff_t>(relayed), at_relay.end()),
            std::vector<std::string>{window_list});
  // An app frame over UDP reaches the session server; a latency ping is logged.
  const std::string ping = bytes({2, 0x37, 'p'});
  peer_->send(p2p::msg::kData, 1, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
  ASSERT_TRUE(until([&] { return !local_.received().empty() && local_.received().back() == ping; }));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "LatencyPing arrived via P2P"));
  // The relay is quiet, the path is up: keepalive after 15 s, no give-up before 300 s.
  pass(16s);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "p2p_standby=true"));
  relay_.close(1000);
  ASSERT_TRUE(finish(leg));
}

TEST_F(DirectLegTest, QualityFallBackThenCooldownSeries) {
  auto leg = start();
  direct_path_up();
  // A silent app end: probe intervals go unanswered until the alarm; FrameFull mirrors to the relay during
  // the grace, FrameDiff does not; then the fall-back.
  for (int i = 0; i < 12 && !log_.contains(spdlog::level::warn, "P2P quality degraded"); ++i) pass(1s);
  ASSERT_TRUE(log_.contains(spdlog::level::warn, "P2P quality degraded (misses=3 losses=0 rtt=0ms relay="));
  const std::size_t relayed = relay_binaries().size();
  local_.send(bytes({2, 0x90, 'g'}));
  local_.send(bytes({2, 0x93, 'g'}));
  ASSERT_TRUE(until([&] { return relay_binaries().size() == relayed + 1; }));
  EXPECT_EQ(relay_binaries().back(), bytes({2, 0x90, 'g'}));
  EXPECT_TRUE(client_.p2p_crypto_flag->load());
  pass(3s);  // the grace, then the goodbye's 40 ms
  ASSERT_TRUE(log_.contains(spdlog::level::info, "P2P fallback #1: re-offer cooldown 90s"));
  EXPECT_TRUE(lines_before("P2P quality degraded", "P2P demote grace elapsed, reverting to relay"));
  EXPECT_TRUE(lines_before("P2P demote grace elapsed", "P2P fallback #1"));
  EXPECT_FALSE(client_.p2p_crypto_flag->load());
  EXPECT_FALSE(peer_->take_type(p2p::msg::kGoodbye).empty());
  ASSERT_TRUE(until([&] { return !relay_texts_with("p2p_demoted").empty(); }));
  EXPECT_EQ(relay_texts_with("p2p_demoted"),
            std::vector<std::string>{R"({"type":"p2p_demoted","p2p_session_id":"","reason":"quality"})"});
  // Back on the relay: FrameDiff goes there.
  local_.send(bytes({2, 0x93, 'r'}));
  ASSERT_TRUE(until([&] { return relay_binaries().back() == bytes({2, 0x93, 'r'}); }));

  // Further short paths: the cool-down doubles up to 900 s; nothing is offered before it passes.
  const std::vector<int> cooldowns = {90, 180, 360, 720, 900, 900};
  for (std::size_t n = 1; n < cooldowns.size(); ++n) {
    SCOPED_TRACE(n);
    pass_long(std::chrono::seconds(cooldowns[n - 1] - 14));
    EXPECT_EQ(negotiations_, static_cast<int>(n));
    pass_long(16s);
    ASSERT_EQ(negotiations_, static_cast<int>(n + 1));
    establish();
    const std::string line = "P2P fallback #" + std::to_string(n + 1) + ": re-offer cooldown " +
                             std::to_string(cooldowns[n]) + "s";
    for (int i = 0; i < 14 && !log_.contains(spdlog::level::info, line); ++i) pass(1s);
    ASSERT_TRUE(log_.contains(spdlog::level::info, line));
  }
  EXPECT_EQ(log_.count("P2P re-offer: spawning fresh negotiation"), 5u);

  // A path that lasts 300 s restarts the series; here it ends by the app's goodbye.
  live_peer_ = true;
  pass_long(902s);
  ASSERT_EQ(negotiations_, 7);
  establish();
  pass_long(300s);
  EXPECT_TRUE(client_.p2p_crypto_flag->load());
  peer_->send(p2p::msg::kGoodbye, 0);
  pass(3s);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "P2P peer stopped (GOODBYE/timeout), reverting to relay"));
  EXPECT_EQ(log_.count("P2P fallback #1: re-offer cooldown 90s"), 2u);
  ASSERT_TRUE(until([&] { return !relay_texts_with("peer_stopped").empty(); }));
  EXPECT_EQ(relay_texts_with("peer_stopped").size(), 1u);
  relay_.close(1000);
  ASSERT_TRUE(finish(leg));
}

TEST_F(DirectLegTest, ReofferOnlyWhenAllowed) {
  // A relay "p2p_demoted", taken by the bridge before time moves on.
  auto demote = [&](const std::string& text) {
    const std::size_t before = log_.count("App demoted P2P");
    relay_.send_text(text);
    return testing::drive_until(rt_, [&] { return log_.count("App demoted P2P") == before + 1; }, 100ms);
  };
  auto leg = start();
  ASSERT_TRUE(bridged());
  ASSERT_TRUE(until([&] { return negotiations_ == 1; }));
  // A failure: a new offer 120 s later, not before; a demote without a path moves that deadline.
  decide(Decision::Fail);
  ASSERT_TRUE(until([&] { return log_.contains(spdlog::level::info, "P2P negotiation failed (punch_timeout), staying on relay"); }));
  pass_long(100s);
  ASSERT_TRUE(demote(R"({"type":"p2p_demoted"})"));
  pass_long(100s);
  EXPECT_EQ(negotiations_, 1);
  pass_long(24s);
  ASSERT_EQ(negotiations_, 2);
  EXPECT_TRUE(seen_.empty());  // "p2p_demoted" never reached a negotiation

  // A crashed negotiation: no re-offer of its own.
  decide(Decision::Crash);
  ASSERT_TRUE(until([&] { return log_.contains(spdlog::level::warn, "P2P task join error: task failed: negotiation crashed"); }));
  pass_long(600s);
  EXPECT_EQ(negotiations_, 2);

  // An app demote with a path up: soft-down, flag lowered, nothing sent back, re-offer 120 s later.
  ASSERT_TRUE(demote(R"({"type":"p2p_demoted"})"));  // sets a deadline again
  pass_long(122s);
  ASSERT_EQ(negotiations_, 3);
  establish();
  ASSERT_TRUE(demote(R"({"type":"p2p_demoted","reason":"app"})"));
  EXPECT_FALSE(client_.p2p_crypto_flag->load());
  pass(1s);
  EXPECT_FALSE(peer_->take_type(p2p::msg::kGoodbye).empty());
  EXPECT_TRUE(relay_texts_with("p2p_demoted").empty());
  pass_long(110s);
  EXPECT_EQ(negotiations_, 3);
  pass_long(12s);
  EXPECT_EQ(negotiations_, 4);
  relay_.close(1000);
  ASSERT_TRUE(finish(leg));
}

TEST_F(DirectLegTest, AppLeavingAndComingBack) {
  // Without reselect: the app leaves with the path up, the path is dropped without a fall-back, and no
  // offer is made while the bridge waits for the next app.
  {
    auto leg = start(false);
    direct_path_up();
    relay_.peer_gone();
    ASSERT_TRUE(testing::drive_until(rt_, [&] { return local_.connections() == 2; }, 100ms));
    EXPECT_FALSE(client_.p2p_crypto_flag->load());
    EXPECT_EQ(log_.count("P2P fallback"), 0u);
    pass_long(300s);
    EXPECT_EQ(negotiations_, 1);
    relay_.close(1000);
    ASSERT_TRUE(finish(leg));
  }
  // With reselect: an app back inside the debounce (its offer passed on) negotiates again at once.
  negotiations_ = 0;
  log_.clear();
  auto leg = start(true);
  ASSERT_TRUE(bridged_again());
  ASSERT_TRUE(until([&] { return negotiations_ == 1; }));
  decide(Decision::Fail);
  ASSERT_TRUE(until([&] { return log_.contains(spdlog::level::info, "P2P negotiation failed"); }));
  relay_.peer_gone();
  ASSERT_TRUE(until([&] { return local_.connections() >= 2; }));
  relay_.send_text(R"({"type":"p2p_offer","from":"app"})");
  ASSERT_TRUE(until([&] { return negotiations_ == 2; }));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "P2P re-offer: spawning fresh negotiation"));
  relay_.close(1000);
  ASSERT_TRUE(finish(leg));
}

TEST_F(DirectLegTest, TwentySecondsWithoutADatagramFallsBackAsIdle) {
  auto leg = start();
  direct_path_up();
  // Nothing from the app for 21 s at once (the machine slept, say): the first tick after it finds the path
  // idle, before the probes have missed enough to count as a quality alarm.
  rt_.clock().advance(21s);
  pass(1s);  // the goodbye's 40 ms
  ASSERT_TRUE(until([&] { return !client_.p2p_crypto_flag->load(); }));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "P2P soft-down idle 21s (threshold 20s), reverting to relay"));
  EXPECT_EQ(log_.count("P2P quality degraded"), 0u);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "P2P fallback #1: re-offer cooldown 90s"));
  ASSERT_TRUE(until([&] { return !relay_texts_with("p2p_demoted").empty(); }));
  EXPECT_EQ(relay_texts_with("p2p_demoted"),
            std::vector<std::string>{R"({"type":"p2p_demoted","p2p_session_id":"","reason":"idle"})"});
  // The bridge goes on over the relay.
  local_.send(bytes({2, 0x93, 'r'}));
  ASSERT_TRUE(until([&] { return !relay_binaries().empty() && relay_binaries().back() == bytes({2, 0x93, 'r'}); }));
  EXPECT_FALSE(leg.is_finished());
  relay_.close(1000);
  ASSERT_TRUE(finish(leg));
}

TEST_F(DirectLegTest, ASignalTheRelaySocketRefusesEndsTheBridge) {
  auto leg = start();
  ASSERT_TRUE(bridged());
  ASSERT_TRUE(until([&] { return negotiations_ == 1; }));
  decide(Decision::Oversize);
  auto r = finish(leg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Relay closed during P2P signaling"));
}

TEST_F(DirectLegTest, AFrameFromTheDirectPathTheLocalServerDoesNotTakeEndsTheBridge) {
  const struct {
    const char* name;
    bool server_goes;  // else it only stops reading
    spdlog::level::level_enum level;
    const char* line;
  } cases[] = {
      {"the local server goes", true, spdlog::level::info, "Local WS closed during P2P forward"},
      {"the local server stalls for 10 s", false, spdlog::level::warn,
       "Local WS backpressure >10s on P2P forward \u2014 forcing relay re-register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    negotiations_ = 0;
    const std::size_t regs = relay_.registrations().size(), conns = local_.connections();
    // The local server never reads this bridge's connection.
    local_.stall(true);
    auto leg = start();
    ASSERT_TRUE(until([&] { return relay_.registrations().size() == regs + 1; }));
    relay_.matched();
    ASSERT_TRUE(until([&] { return local_.connections() == conns + 1; }));
    ASSERT_TRUE(until([&] { return negotiations_ == 1; }));
    establish();
    // One frame larger than the socket buffers: once the bridge has taken it, it is still writing it.
    p2p::IncomingFrame frame;
    frame.bytes = Buffer::uninitialized(32u << 20);
    std::memset(frame.bytes.data(), 'p', frame.bytes.size());
    frame.bytes[0] = 2;
    frame.bytes[1] = 0x10;
    frame.is_v2 = true;
    frame.kind = 0x10;
    ASSERT_TRUE(frames_tx_.try_send(std::move(frame)));
    ASSERT_TRUE(until([&] { return frames_tx_.size() == 0; }));
    if (c.server_goes) {
      local_.drop_latest();
    } else {
      pass(9s);
      EXPECT_FALSE(leg.is_finished());
      pass(2s);
    }
    auto r = finish(leg);
    local_.stall(false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(log_.contains(c.level, c.line));
  }
}

TEST_F(DirectLegTest, NoDatagramLeavesAfterTheBridgeEnds) {
  live_peer_ = true;
  {
    auto leg = start();
    direct_path_up();
    relay_.close(1000);
    ASSERT_TRUE(finish(leg));
  }
  EXPECT_FALSE(client_.p2p_crypto_flag->load());
  EXPECT_TRUE(until([&] { return transport_.expired() || transport_.lock()->is_stopped(); }));
  // A path established after its bridge ended is shut down at once.
  auto leg = start();
  ASSERT_TRUE(bridged_again());
  ASSERT_TRUE(until([&] { return negotiations_ == 2; }));
  relay_.close(1000);
  ASSERT_TRUE(finish(leg));
  decide(Decision::Establish);
  ASSERT_TRUE(until([&] { return peer_ && next_port_ == 4002; }));
  testing::settle(rt_, 20ms);
  const std::size_t sent = agent_datagrams();
  rt_.run_for(100s);
  testing::settle(rt_, 20ms);
  EXPECT_EQ(agent_datagrams(), sent);
  EXPECT_TRUE(transport_.expired() || transport_.lock()->is_stopped());
  EXPECT_FALSE(client_.p2p_crypto_flag->load());
}

}  // namespace
}  // namespace korvel::core::tunnel
