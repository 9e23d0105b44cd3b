#include "korvel-agent/net/relay_connect.hpp"

#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "testing/fake_ws_server.hpp"
#include "testing/map_resolver.hpp"
#include "testing/real_io.hpp"
#include "testing/test_ca.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using korvel::testing::FakeWsOptions;
using korvel::testing::FakeWsServer;
using korvel::testing::MapResolver;
using korvel::testing::RefusingPort;
using korvel::testing::StalledListener;
using korvel::testing::TestCa;
using korvel::testing::TestRuntime;

Buffer bytes(std::string_view s) {
  return Buffer::copy_of({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string text(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class RelayConnectTest : public ::testing::Test {
 protected:
  RelayConnectTest() : resolver_(std::make_shared<MapResolver>(&rt_.clock())) {}

  RelayNet net(std::shared_ptr<const TrustStore> trust = nullptr) {
    return RelayNet{rt_.context().clock, resolver_, trust ? trust : ca_.trust()};
  }

  std::unique_ptr<FakeWsServer> tls_server(const std::string& address = "127.0.0.1",
                                           std::vector<std::string> names = {"relay-a.test"}, bool stall = false) {
    FakeWsOptions options;
    options.bind_address = address;
    options.tls = ca_.issue(names, {"127.0.0.1", "::1"});
    options.stall = stall;
    return std::make_unique<FakeWsServer>(options);
  }

  Expected<RelayConnection> connect(const std::string& url, RelayNet n) {
    auto handle = spawn(rt_.executor(), connect_relay_wss(url, std::move(n)));
    auto result = korvel::testing::drive(rt_, handle);
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }
  Expected<RelayConnection> connect(const std::string& url) { return connect(url, net()); }

  // A round trip over the connection: one binary and one text message echoed.
  void expect_echo(RelayConnection& conn) {
    auto task = [](RelayConnection& c) -> Awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      const Buffer hello = bytes("hello");
      if (!co_await c.write(WsKind::Binary, hello.view())) co_return got;
      auto m1 = co_await c.read();
      if (m1) got.push_back((m1->kind == WsKind::Binary ? "binary:" : "text:") + text(m1->data));
      const Buffer hi = bytes("hi there");
      if (!co_await c.write(WsKind::Text, hi.view())) co_return got;
      auto m2 = co_await c.read();
      if (m2) got.push_back((m2->kind == WsKind::Binary ? "binary:" : "text:") + text(m2->data));
      co_return got;
    };
    auto handle = spawn(rt_.executor(), task(conn));
    auto got = korvel::testing::drive(rt_, handle);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::string>{"binary:hello", "text:hi there"}));
  }

  TestRuntime rt_;
  TestCa ca_;
  std::shared_ptr<MapResolver> resolver_;
};

// ---------------------------------------------------------------------------------------------------------
// TLS and WebSocket

TEST_F(RelayConnectTest, TlsWithTrustedChainUpgradesAndEchoes) {
  auto server = tls_server();
  resolver_->set("relay-a.test", {{"127.0.0.1", server->port()}});
  const std::string url = "wss://Relay-A.test:" + std::to_string(server->port()) + "/tunnel/v1?id=7";
  auto conn = connect(url);
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_TRUE(conn->is_tls());
  EXPECT_EQ(conn->url(), url);
  expect_echo(*conn);

  const auto upgrades = server->upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target, "/tunnel/v1?id=7");
  EXPECT_EQ(upgrades[0].host, "Relay-A.test:" + std::to_string(server->port()));
  // A plain upgrade: no user agent, no subprotocol, no extensions.
  for (const auto& name : upgrades[0].header_names) {
    EXPECT_THAT(name, ::testing::Not(::testing::AnyOf("User-Agent", "Sec-WebSocket-Protocol",
                                                      "Sec-WebSocket-Extensions")));
  }
  EXPECT_EQ(resolver_->asked().at(0), (std::pair<std::string, std::uint16_t>{"Relay-A.test", server->port()}));
}

TEST_F(RelayConnectTest, TlsRefusesUnknownAuthorityAndWrongHostName) {
  TestCa stranger("Somebody Else's CA");
  FakeWsOptions options;
  options.tls = stranger.issue({"relay-a.test"});
  FakeWsServer unknown_ca(options);
  auto good_ca = tls_server("127.0.0.1", {"relay-a.test"});
  resolver_->set("relay-a.test", {{"127.0.0.1", unknown_ca.port()}});
  resolver_->set("relay-b.test", {{"127.0.0.1", good_ca->port()}});

  auto refused = connect("wss://relay-a.test/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "relay TLS/WS handshake failed: certificate verify failed: unable to get local issuer certificate");

  auto mismatch = connect("wss://relay-b.test/");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "relay TLS/WS handshake failed: certificate verify failed: hostname mismatch");
  EXPECT_EQ(good_ca->upgraded(), 0u);
  EXPECT_EQ(unknown_ca.upgraded(), 0u);
}

TEST_F(RelayConnectTest, IpLiteralsNeedNoResolverAndAreVerifiedAsAddresses) {
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto server = tls_server(address);
    const std::string host = address == "::1" ? "[::1]" : address;
    auto conn = connect("wss://" + host + ":" + std::to_string(server->port()) + "/");
    ASSERT_TRUE(conn) << conn.error().to_string();
    expect_echo(*conn);
  }
  EXPECT_TRUE(resolver_->asked().empty());

  // A certificate without the address is refused.
  FakeWsOptions options;
  options.tls = ca_.issue({"relay-a.test"});
  FakeWsServer named_only(options);
  auto refused = connect("wss://127.0.0.1:" + std::to_string(named_only.port()) + "/");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), StartsWith("relay TLS/WS handshake failed: certificate verify failed"));
}

TEST_F(RelayConnectTest, SystemTrustStoreIsUsedForRelays) {
  const auto folder = std::filesystem::temp_directory_path() / ("korvel-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ca_.write_ca(folder / "ca.pem");
  ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
  auto server = tls_server();
  resolver_->set("relay-a.test", {{"127.0.0.1", server->port()}});
  auto conn = connect("wss://relay-a.test:" + std::to_string(server->port()), net(TrustStore::system()));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(conn) << conn.error().to_string();
  expect_echo(*conn);
}

TEST_F(RelayConnectTest, PlainWebSocketForWsUrls) {
  FakeWsServer server;
  resolver_->set("relay-a.test", {{"127.0.0.1", server.port()}});
  auto conn = connect("ws://relay-a.test:" + std::to_string(server.port()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_FALSE(conn->is_tls());
  expect_echo(*conn);
  EXPECT_EQ(server.upgrades().at(0).target, "/");
}

TEST_F(RelayConnectTest, ErrorTexts) {
  auto server = tls_server();
  FakeWsServer plain;
  RefusingPort refusing("127.0.0.1");
  const auto refused = refusing.port();
  resolver_->fail("unknown.test", "Host not found (authoritative)");
  resolver_->set("empty.test", {});
  resolver_->set("refused.test", {{"127.0.0.1", refused}});
  resolver_->set("relay-a.test", {{"127.0.0.1", server->port()}});
  resolver_->set("plain.test", {{"127.0.0.1", plain.port()}});
  const std::string p = std::to_string(server->port());
  struct Case {
    std::string url;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"wss://", "relay URL not usable as WS request: *"},
      {"not a url", "relay URL not usable as WS request: *"},
      // Letters in the port make them part of the host name, which does not resolve.
      {"wss://relay-a.test:44x/", "relay DNS resolve failed: Host not found (authoritative)"},
      {"WSS://relay-a.test/", "cannot parse relay host:port from WSS://relay-a.test/"},
      {"wss://relay-a.test:99999/", "cannot parse relay host:port from wss://relay-a.test:99999/"},
      {"wss://unknown.test/", "relay DNS resolve failed: Host not found (authoritative)"},
      {"wss://empty.test/", "relay DNS returned no addresses"},
      {"wss://refused.test/", "relay TCP connect failed: Connection refused"},
      {"https://relay-a.test:" + p + "/", "relay TLS/WS handshake failed: unsupported URL scheme"},
      // A WebSocket upgrade spoken in plain text to a TLS server.
      {"ws://relay-a.test:" + p + "/", "relay TLS/WS handshake failed: *"},
      // TLS spoken to a plain server.
      {"wss://plain.test/", "relay TLS/WS handshake failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto conn = connect(c.url);
    ASSERT_FALSE(conn);
    if (c.error.ends_with("*")) {
      EXPECT_THAT(conn.error().to_string(), StartsWith(c.error.substr(0, c.error.size() - 1)));
      EXPECT_GT(conn.error().to_string().size(), c.error.size());
    } else {
      EXPECT_EQ(conn.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(server->upgraded(), 0u);
}

TEST_F(RelayConnectTest, PingPongReachesTheControlCallbackAndCloseEndsTheConnection) {
  auto server = tls_server();
  resolver_->set("relay-a.test", {{"127.0.0.1", server->port()}});
  auto conn = connect("wss://relay-a.test:" + std::to_string(server->port()));
  ASSERT_TRUE(conn);
  std::vector<std::string> control;
  conn->set_control_callback([&](WsControl kind, std::string_view payload) {
    control.push_back((kind == WsControl::Pong ? "pong:" : "other:") + std::string(payload));
  });
  auto task = [](RelayConnection& c) -> Awaitable<std::string> {
    const Buffer payload = bytes("t=42");
    if (!co_await c.ping(payload.view())) co_return "ping failed";
    const Buffer x = bytes("x");
    if (!co_await c.write(WsKind::Binary, x.view())) co_return "write failed";
    auto m = co_await c.read();
    if (!m) co_return "read failed";
    auto closed = co_await c.close();
    co_return closed ? text(m->data) : "close failed: " + closed.error().to_string();
  };
  auto handle = spawn(rt_.executor(), task(*conn));
  auto got = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x");
  EXPECT_EQ(control, std::vector<std::string>{"pong:t=42"});

  std::vector<std::uint8_t> too_long(126, 'a');
  auto ping_task = [](RelayConnection& c, ByteView p) -> Awaitable<std::string> {
    auto r = co_await c.ping(p);
    co_return r ? "ok" : r.error().to_string();
  };
  auto h2 = spawn(rt_.executor(), ping_task(*conn, too_long));
  auto r2 = korvel::testing::drive(rt_, h2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, "ping payload longer than 125 bytes");
}

TEST_F(RelayConnectTest, DroppingTheHandleEndsAReadInProgress) {
  auto server = tls_server();
  resolver_->set("relay-a.test", {{"127.0.0.1", server->port()}});
  auto conn = std::make_unique<RelayConnection>(*connect("wss://relay-a.test:" + std::to_string(server->port())));
  auto reader = [](RelayConnection* c) -> Awaitable<bool> {
    auto m = co_await c->read();
    co_return m.has_value();
  };
  auto handle = spawn(rt_.executor(), reader(conn.get()));
  korvel::testing::settle(rt_);
  EXPECT_FALSE(handle.is_finished());
  { RelayConnection dropped = std::move(*conn); }  // the reader's read holds the connection's state
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST_F(RelayConnectTest, TheCallersLimitAbandonsAStalledHandshake) {
  auto stalled = tls_server("127.0.0.1", {"relay-a.test"}, /*stall=*/true);
  resolver_->set("relay-a.test", {{"127.0.0.1", stalled->port()}});
  auto task = [](RelayNet n, std::shared_ptr<Clock> clock) -> Awaitable<bool> {
    auto r = co_await timeout(*clock, 30s, connect_relay_wss("wss://relay-a.test/", n));
    co_return r.has_value();
  };
  auto handle = spawn(rt_.executor(), task(net(), rt_.context().clock));
  ASSERT_TRUE(korvel::testing::drive_until(rt_, [&] { return stalled->accepted() == 1; }));
  rt_.clock().advance(29s);
  korvel::testing::settle(rt_);
  EXPECT_FALSE(handle.is_finished());
  rt_.clock().advance(1s);
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// ---------------------------------------------------------------------------------------------------------
// Racing IPv6/IPv4 connect

class RacingConnectTest : public RelayConnectTest {
 protected:
  // Starts connect_relay_wss("ws://dual.test/") over the given addresses.
  JoinHandle<Expected<RelayConnection>> start(std::vector<SocketAddress> addresses) {
    resolver_->set("dual.test", std::move(addresses));
    return spawn(rt_.executor(), connect_relay_wss("ws://dual.test/", net()));
  }
};

TEST_F(RacingConnectTest, Ipv4StartsAfter250msWhileIpv6Hangs) {
  StalledListener v6("::1");
  FakeWsServer v4;
  auto handle = start({{"::1", v6.port()}, {"127.0.0.1", v4.port()}});
  korvel::testing::settle(rt_);
  rt_.clock().advance(249ms);
  korvel::testing::settle(rt_);
  EXPECT_EQ(v4.accepted(), 0u);
  EXPECT_FALSE(handle.is_finished());
  rt_.clock().advance(1ms);
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ(v4.upgraded(), 1u);
}

TEST_F(RacingConnectTest, Ipv4WaitsItsTurnEvenWhenIpv6FailedAtOnce) {
  FakeWsServer v4;
  RefusingPort v6("::1");
  auto handle = start({{"::1", v6.port()}, {"127.0.0.1", v4.port()}});
  korvel::testing::settle(rt_);
  EXPECT_EQ(v4.accepted(), 0u);
  EXPECT_FALSE(handle.is_finished());
  rt_.clock().advance(250ms);
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ(v4.upgraded(), 1u);
}

TEST_F(RacingConnectTest, Ipv6WinsAtOnceAndIpv4IsAbandoned) {
  FakeWsOptions options;
  options.bind_address = "::1";
  FakeWsServer v6(options);
  FakeWsServer v4;
  auto handle = start({{"127.0.0.1", v4.port()}, {"::1", v6.port()}});  // resolver order mixes families
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ(v6.upgraded(), 1u);
  rt_.clock().advance(1s);
  korvel::testing::settle(rt_);
  EXPECT_EQ(v4.accepted(), 0u);
  EXPECT_EQ(rt_.clock().pending_timers(), 0u);
}

TEST_F(RacingConnectTest, OneFamilyConnectsAtOnceAndTriesItsAddressesInOrder) {
  FakeWsServer v4;
  RefusingPort refusing("127.0.0.1");
  auto handle = start({{"127.0.0.1", refusing.port()}, {"127.0.0.1", v4.port()}});
  auto result = korvel::testing::drive(rt_, handle);  // no virtual time passes
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ(v4.upgraded(), 1u);
}

TEST_F(RacingConnectTest, BothFamiliesFailingNamesTheFirstFailureFirst) {
  RefusingPort r6("::1");
  RefusingPort r4("127.0.0.1");
  {
    auto handle = start({{"::1", r6.port()}, {"127.0.0.1", r4.port()}});
    auto result = korvel::testing::drive(rt_, handle, 250ms);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(), "relay TCP connect failed: v6 Connection refused; v4 Connection refused");
  }
  {
    // IPv6 hangs until its listener goes; IPv4 is refused at 250 ms, first.
    StalledListener v6("::1");
    auto handle = start({{"::1", v6.port()}, {"127.0.0.1", r4.port()}});
    korvel::testing::settle(rt_);
    rt_.clock().advance(250ms);
    korvel::testing::settle(rt_);
    EXPECT_FALSE(handle.is_finished());
    v6.close();  // the next SYN of the IPv6 connect is refused
    auto result = korvel::testing::drive(rt_, handle);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(), "relay TCP connect failed: v4 Connection refused; v6 Connection refused");
  }
}

// ---------------------------------------------------------------------------------------------------------
// Probing and ordering

TEST_F(RelayConnectTest, ProbeTakesTheBestOfThreeConnectsToPort443) {
  auto server = tls_server();
  // Each lookup takes 40 ms of virtual time.
  resolver_->set("relay-a.test", {{"127.0.0.1", server->port()}}, 40ms);
  auto handle = spawn(rt_.executor(), probe_relay_tcp_rtt_ms("wss://relay-a.test:8443/some/path", 2s, net()));
  auto result = korvel::testing::drive(rt_, handle, kProbePause);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::optional<std::uint64_t>(40));
  EXPECT_EQ(server->upgraded(), 3u);
  for (const auto& u : server->upgrades()) EXPECT_EQ(u.target, "/");
  ASSERT_EQ(resolver_->asked().size(), 3u);
  for (const auto& [host, port] : resolver_->asked()) EXPECT_EQ(port, 443);
}

TEST_F(RelayConnectTest, ProbeCountsFailuresAsSamplesButNotAttemptsCutOffByTheLimit) {
  RefusingPort refusing("127.0.0.1");
  resolver_->set("refused.test", {{"127.0.0.1", refusing.port()}}, 7ms);
  auto refused = spawn(rt_.executor(), probe_relay_tcp_rtt_ms("wss://refused.test", 2s, net()));
  auto r1 = korvel::testing::drive(rt_, refused, kProbePause);
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, std::optional<std::uint64_t>(7));

  auto stalled = tls_server("127.0.0.1", {"relay-a.test"}, /*stall=*/true);
  resolver_->set("stalled.test", {{"127.0.0.1", stalled->port()}});
  auto cut = spawn(rt_.executor(), probe_relay_tcp_rtt_ms("wss://stalled.test", 2s, net()));
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(korvel::testing::drive_until(rt_, [&] { return stalled->accepted() == attempt; }, kProbePause));
    rt_.clock().advance(2s);
  }
  auto r2 = korvel::testing::drive(rt_, cut);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, std::nullopt);

  auto bad = spawn(rt_.executor(), probe_relay_tcp_rtt_ms("ftp://relay-a.test", 2s, net()));
  auto r3 = korvel::testing::drive(rt_, bad);
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, std::nullopt);
}

TEST_F(RelayConnectTest, OrderingProbesInTurnAndAppliesLoad) {
  auto server = tls_server("127.0.0.1", {"a.test", "b.test", "c.test", "d.test"});
  const SocketAddress addr{"127.0.0.1", server->port()};
  resolver_->set("a.test", {addr}, 80ms);
  resolver_->set("b.test", {addr}, 20ms);
  resolver_->set("c.test", {addr}, 50ms);
  resolver_->set("d.test", {addr}, 3s);  // beyond the limit: unmeasured
  const std::vector<std::string> urls = {"wss://a.test", "wss://b.test", "wss://c.test", "wss://d.test"};

  auto plain = spawn(rt_.executor(), order_relays_by_rtt(urls, 2s, net()));
  auto r1 = korvel::testing::drive(rt_, plain, kProbePause);
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, (std::vector<std::string>{"wss://b.test", "wss://c.test", "wss://a.test", "wss://d.test"}));
  // Strictly one after another: three lookups per relay, in list order.
  std::vector<std::string> order;
  for (const auto& [host, port] : resolver_->asked()) order.push_back(host);
  EXPECT_EQ(order, (std::vector<std::string>{"a.test", "a.test", "a.test", "b.test", "b.test", "b.test", "c.test",
                                             "c.test", "c.test", "d.test", "d.test", "d.test"}));

  auto loaded = spawn(rt_.executor(),
                      order_relays_by_rtt_with_load(urls, 2s, {{"wss://b.test", "busy"}, {"wss://c.test", "full"}}, net()));
  auto r2 = korvel::testing::drive(rt_, loaded, kProbePause);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, (std::vector<std::string>{"wss://a.test", "wss://b.test", "wss://c.test", "wss://d.test"}));
}

TEST_F(RelayConnectTest, OrderingShortListsWithoutProbing) {
  for (const std::vector<std::string>& urls : {std::vector<std::string>{}, std::vector<std::string>{"wss://a.test"}}) {
    auto handle = spawn(rt_.executor(), order_relays_by_rtt(urls, 2s, net()));
    auto result = korvel::testing::drive(rt_, handle);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, urls);
  }
  EXPECT_TRUE(resolver_->asked().empty());
}

}  // namespace
}  // namespace korvel::core
