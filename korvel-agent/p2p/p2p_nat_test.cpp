// The negotiation over real UDP through NATs of the test's own: network namespaces for the agent, the app,
// their two NAT boxes and the "internet" between them with two STUN servers, nftables doing the NAT. Runs
// in real time; needs root (CI has it) and skips with the reason where namespaces cannot be made.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <sstream>

#include "korvel-agent/p2p/p2p.hpp"
#include "korvel-agent/p2p/udp_socket.hpp"
#include "testing/log_capture.hpp"
#include "testing/map_resolver.hpp"
#include "testing/p2p/fake_app.hpp"
#include "testing/p2p/fake_stun_server.hpp"
#include "testing/p2p/netns.hpp"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using korvel::testing::FakeApp;
using korvel::testing::FakeAppOptions;
using korvel::testing::FakeStunServer;
using korvel::testing::LogCapture;
using korvel::testing::NetNamespaces;

// Documentation and private ranges that exist only inside the namespaces.
const SocketAddr kStun1 = SocketAddr::v4(198, 51, 100, 1, 3478);  // the internet side of the agent's NAT
const SocketAddr kStun2 = SocketAddr::v4(203, 0, 113, 1, 3478);   // the internet side of the app's NAT
constexpr char kAgentLan[] = "10.0.1.2";

enum class Nat { Cone, Symmetric };

// agent -- nat_a ==wan== inet ==wan== nat_b -- app, with the STUN servers in inet.
struct Topology {
  NetNamespaces ns;
  std::string skip;
  std::unique_ptr<core::Runtime> inet_rt, agent_rt, app_rt;
  std::unique_ptr<FakeStunServer> stun1, stun2;

  Topology(Nat agent_nat, Nat app_nat) {
    skip = korvel::testing::make_two_nat_internet(ns, agent_nat == Nat::Symmetric, app_nat == Nat::Symmetric);
    if (!skip.empty()) return;
    inet_rt = ns.runtime_in("inet");
    agent_rt = ns.runtime_in("agent");
    app_rt = ns.runtime_in("app");
    if (!inet_rt || !agent_rt || !app_rt) {
      skip = ns.error();
      return;
    }
    ns.run_in("inet", [&] {
      stun1 = FakeStunServer::udp(inet_rt->executor(), kStun1);
      stun2 = FakeStunServer::udp(inet_rt->executor(), kStun2);
    });
    if (!stun1 || !stun2) skip = "cannot bind the STUN servers in the namespace";
  }

  ~Topology() {
    stun1.reset();
    stun2.reset();
    // Runtimes end before the namespaces go.
    agent_rt.reset();
    app_rt.reset();
    inet_rt.reset();
  }

  // The full-cone emulation on the agent's NAT: every public mapping of an agent socket that asked only
  // the first STUN server (the extra sockets; the negotiation socket also asked the second) is opened to
  // any sender. Read from the NAT's connection tracking.
  bool open_extra_mappings() {
    const auto table = ns.output_of("nat_a", "cat /proc/net/nf_conntrack");
    if (!table.ok()) return false;
    struct Flow {
      std::string dst;
      std::string sport;
      std::string mapped;
    };
    std::vector<Flow> flows;
    std::istringstream lines(table.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" udp ") == std::string::npos) continue;
      std::istringstream words(line);
      std::vector<std::string> src, dst, sport, dport;
      for (std::string w; words >> w;) {
        if (w.starts_with("src=")) src.push_back(w.substr(4));
        if (w.starts_with("dst=")) dst.push_back(w.substr(4));
        if (w.starts_with("sport=")) sport.push_back(w.substr(6));
        if (w.starts_with("dport=")) dport.push_back(w.substr(6));
      }
      if (src.size() == 2 && dport.size() == 2 && src[0] == kAgentLan) flows.push_back({dst[0], sport[0], dport[1]});
    }
    std::string primary;
    for (const auto& f : flows) {
      if (f.dst == "203.0.113.1") primary = f.sport;
    }
    std::string elements;
    for (const auto& f : flows) {
      if (f.dst != "198.51.100.1" || f.sport == primary) continue;
      if (!elements.empty()) elements += ", ";
      elements += f.mapped + " : " + kAgentLan + " . " + f.sport;
    }
    if (elements.empty()) return false;
    return ns.exec("nat_a", "nft add element ip nat cone '{ " + elements + " }'");
  }
};

struct Result {
  Outcome outcome;
  std::vector<std::string> telemetry;
  std::chrono::milliseconds took;
};

// One negotiation: the agent in its namespace with the two STUN servers, the fake app in its own.
Result negotiate(Topology& t, FakeAppOptions app_options) {
  LogCapture telemetry("core::p2p_telemetry", spdlog::level::info);
  auto agent_ctx = t.agent_rt->context();
  NegotiationEnv env = NegotiationEnv::defaults(agent_ctx);
  env.stun.v4 = {StunServer{"198.51.100.1", 3478}, StunServer{"203.0.113.1", 3478}};
  env.stun.v6 = {StunHost{"stun.own.test", 3478}};
  env.resolver = std::make_shared<korvel::testing::MapResolver>();  // no IPv6 here
  env.route = RouteProbe{"198.51.100.1", "2001:db8::1", 80};
  env.dead_stun = std::make_shared<DeadStun>();
  env.birthday_setting = [] { return std::optional<std::string>(); };  // the default of 48

  core::Expected<std::shared_ptr<UdpSocket>> app_socket = core::unexpected(core::Error("not made"));
  t.ns.run_in("app", [&] { app_socket = UdpSocket::bind(t.app_rt->executor(), SocketAddr::v4(0, 0, 0, 0, 0)); });
  EXPECT_TRUE(app_socket);
  app_options.stun_server = kStun1;
  app_options.host = {Endpoint{"10.0.2.2", (*app_socket)->local_addr()->port}};
  auto app_ctx = t.app_rt->context();
  FakeApp app(app_ctx.executor, app_ctx.clock, unix_now_ms, *app_socket, std::move(app_options));

  auto [agent_out_tx, agent_out_rx] = core::channel<std::string>(16);
  auto [agent_in_tx, agent_in_rx] = core::channel<std::string>(16);
  app.start(std::move(agent_out_rx), agent_in_tx);
  auto negotiation = Negotiation::with_state(std::make_shared<std::atomic<std::uint8_t>>(0), env);
  const auto start = std::chrono::steady_clock::now();
  auto done = t.agent_rt->block_on(Negotiation::run(negotiation, std::move(agent_out_tx), std::move(agent_in_rx)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(done.has_value());
  Result r{done ? std::move(*done) : Outcome(Failed{"task failed"}), {}, took};
  for (const auto& l : telemetry.lines()) r.telemetry.push_back(l.text);
  if (auto* up = std::get_if<Established>(&r.outcome)) up->transport->shutdown();
  return r;
}

std::string reason_of(const Outcome& o) {
  if (const auto* f = std::get_if<Failed>(&o)) return f->reason;
  return "established";
}

TEST(P2pThroughNat, TwoConeNatsEndOkViaPrimary) {
  Topology t(Nat::Cone, Nat::Cone);
  if (!t.skip.empty()) GTEST_SKIP() << t.skip;
  const auto r = negotiate(t, {});
  EXPECT_EQ(reason_of(r.outcome), "established");
  ASSERT_EQ(r.telemetry.size(), 1u);
  std::cout << r.telemetry[0] << "\n";
  EXPECT_NE(r.telemetry[0].find(" result=ok reason=established local_nat=cone remote_nat=cone "), std::string::npos);
  EXPECT_TRUE(r.telemetry[0].ends_with(" via=primary")) << r.telemetry[0];
  if (const auto* up = std::get_if<Established>(&r.outcome)) {
    EXPECT_EQ(up->peer, SocketAddr::v4(203, 0, 113, 2, up->peer.port)) << "the app's public address";
  }
}

TEST(P2pThroughNat, SymmetricOnBothSidesEndsPunchTimeoutAfter20s) {
  Topology t(Nat::Symmetric, Nat::Symmetric);
  if (!t.skip.empty()) GTEST_SKIP() << t.skip;
  FakeAppOptions app;
  app.nat_type = "unknown";  // an app that asked one STUN server cannot tell
  const auto r = negotiate(t, app);
  EXPECT_EQ(reason_of(r.outcome), "punch_timeout");
  ASSERT_EQ(r.telemetry.size(), 1u);
  std::cout << r.telemetry[0] << " (took " << r.took.count() << " ms)\n";
  EXPECT_NE(r.telemetry[0].find(" result=fail reason=punch_timeout local_nat=symmetric remote_nat=unknown "),
            std::string::npos);
  // Not given up before the 20 s from the offer (their exact end is the negotiation's test in virtual time).
  EXPECT_GE(r.took, 20s);
}

TEST(P2pThroughNat, SymmetricAgentNatWithTheFullConeRuleEndsViaBirthday) {
  Topology t(Nat::Symmetric, Nat::Cone);
  if (!t.skip.empty()) GTEST_SKIP() << t.skip;
  FakeAppOptions app;
  bool opened = false;
  app.on_offer = [&](const P2pOffer&) { opened = t.open_extra_mappings(); };
  const auto r = negotiate(t, app);
  EXPECT_TRUE(opened) << t.ns.error();
  EXPECT_EQ(reason_of(r.outcome), "established");
  ASSERT_EQ(r.telemetry.size(), 1u);
  std::cout << r.telemetry[0] << "\n";
  EXPECT_NE(r.telemetry[0].find(" result=ok reason=established local_nat=symmetric "), std::string::npos);
  EXPECT_TRUE(r.telemetry[0].ends_with(" via=birthday")) << r.telemetry[0];
}

TEST(P2pThroughNat, SymmetricAgentNatWithoutTheFullConeRuleEndsPunchTimeout) {
  Topology t(Nat::Symmetric, Nat::Cone);
  if (!t.skip.empty()) GTEST_SKIP() << t.skip;
  const auto r = negotiate(t, {});
  EXPECT_EQ(reason_of(r.outcome), "punch_timeout");
  ASSERT_EQ(r.telemetry.size(), 1u);
  std::cout << r.telemetry[0] << "\n";
  EXPECT_NE(r.telemetry[0].find(" local_nat=symmetric remote_nat=cone "), std::string::npos);
}

// A system that makes IPv6 sockets IPv6-only by default still gets a dual-stack negotiation socket.
TEST(P2pThroughNat, TheNegotiationSocketIsDualStackWhereTheSystemDefaultIsV6Only) {
  NetNamespaces ns;
  if (!ns.add("v6only") || !ns.exec("v6only", "sysctl -qw net.ipv6.bindv6only=1")) {
    GTEST_SKIP() << "cannot make a network namespace (needs root): " << ns.error();
  }
  auto rt = ns.runtime_in("v6only");
  ASSERT_TRUE(rt) << ns.error();
  std::unique_ptr<FakeStunServer> stun;
  ns.run_in("v6only", [&] { stun = FakeStunServer::udp(rt->executor(), SocketAddr::v4(127, 0, 0, 1, 0)); });
  ASSERT_TRUE(stun);
  {
    auto bound = rt->block_on(bind_p2p_socket(rt->context()));
    ASSERT_TRUE(bound && *bound);
    ASSERT_TRUE((*bound)->local.is_v6());
    auto r = rt->block_on(stun::query_with_socket_attempts(*(*bound)->socket, stun->address(), random_12(), 1,
                                                           *rt->context().clock));
    ASSERT_TRUE(r && *r) << "an IPv4 server answers the socket";
    EXPECT_EQ(**r, SocketAddr::v4(127, 0, 0, 1, (*bound)->local.port));
  }
  stun.reset();
  rt.reset();
}

}  // namespace
}  // namespace korvel::p2p
