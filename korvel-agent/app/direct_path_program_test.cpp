// The korvel-agent program moving a relayed session onto a direct UDP path and back, in network namespaces
// of the test's own: the agent behind one NAT, the app behind another, the fake relay and two STUN servers
// in the "internet" between them, nftables doing the NAT and, later, loss of UDP in the internet. Real time;
// needs root and nftables, and skips with the reason where they are missing.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/p2p/udp_socket.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/agent_process.hpp"
#include "testing/fake_relay.hpp"
#include "testing/p2p/fake_app.hpp"
#include "testing/p2p/fake_stun_server.hpp"
#include "testing/p2p/netns.hpp"
#include "testing/test_client.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AgentProcess;

// The internet side of the agent's NAT holds the relay and the first STUN server.
constexpr char kRelayHost[] = "198.51.100.1";
const p2p::SocketAddr kStun1 = p2p::SocketAddr::v4(198, 51, 100, 1, 3478);
const p2p::SocketAddr kStun2 = p2p::SocketAddr::v4(203, 0, 113, 1, 3478);

// agent -- nat_a ==wan== inet ==wan== nat_b -- app; the relay and the STUN servers live in inet.
struct World {
  testing::NetNamespaces ns;
  std::string skip;
  testing::TestCa ca;
  std::unique_ptr<core::Runtime> inet_rt, app_rt;
  std::unique_ptr<testing::FakeStunServer> stun1, stun2;
  std::unique_ptr<testing::FakeRelay> relay;

  World() {
    skip = testing::make_two_nat_internet(ns, false, false);
    if (!skip.empty()) return;
    inet_rt = ns.runtime_in("inet");
    app_rt = ns.runtime_in("app");
    if (!inet_rt || !app_rt) {
      skip = ns.error();
      return;
    }
    ns.run_in("inet", [&] {
      stun1 = testing::FakeStunServer::udp(inet_rt->executor(), kStun1);
      stun2 = testing::FakeStunServer::udp(inet_rt->executor(), kStun2);
      testing::FakeRelay::Options options;
      options.bind_address = kRelayHost;
      relay = std::make_unique<testing::FakeRelay>(ca, options);
    });
    if (!stun1 || !stun2 || !relay) skip = "cannot start the relay and STUN servers in the namespace";
  }

  ~World() {
    relay.reset();
    stun1.reset();
    stun2.reset();
    app_rt.reset();
    inet_rt.reset();
  }

  // Loss of UDP crossing the internet; the relay's TCP is spared. The agent's probes all pass and two of
  // every three replies to them are dropped (the packet type is byte 5 of the header), so each round of six
  // probes gets exactly two replies back and the quality alarm comes after two rounds; every other datagram
  // is lost at random, 30% of them, both ways.
  bool lose_udp() {
    return ns.nft("inet",
                  "table ip loss {\n"
                  "  chain forwarding {\n"
                  "    type filter hook forward priority -10;\n"
                  "    meta l4proto udp @th,104,8 5 accept\n"
                  "    meta l4proto udp @th,104,8 6 oifname \"to_a\" numgen inc mod 3 != 0 drop\n"
                  "    meta l4proto udp @th,104,8 6 accept\n"
                  "    meta l4proto udp numgen random mod 100 < 30 drop\n"
                  "  }\n"
                  "}\n");
  }
};

enum class Path { Relay, Udp };

// Everything the app received, from both paths: each wire unit once, with where and when it came first,
// and how often each path brought it.
struct Inbox {
  struct Unit {
    core::ServerMessage message;
    std::uint8_t type = 0;
    Clock::time_point first;
    int relay = 0;
    int udp = 0;
  };
  std::map<std::string, std::size_t> index;  // wire bytes -> unit
  std::vector<Unit> units;
  std::vector<std::string> errors;
  std::optional<Clock::time_point> first_udp;

  void add(testing::TestClient& client, std::span<const std::uint8_t> wire, Path path, Clock::time_point at) {
    if (path == Path::Udp && !first_udp) first_udp = at;
    std::string key(wire.begin(), wire.end());
    auto it = index.find(key);
    if (it == index.end()) {
      auto opened = testing::open_server_message(client.channels(), core::ByteView(wire.data(), wire.size()));
      if (!opened) {
        errors.push_back(opened.error().to_string());
        return;
      }
      it = index.emplace(std::move(key), units.size()).first;
      units.push_back(Unit{std::move(*opened), wire.size() >= 2 ? wire[1] : std::uint8_t{0}, at});
    }
    (path == Path::Relay ? units[it->second].relay : units[it->second].udp)++;
  }

  // The pongs by the ping they answer.
  std::map<std::uint64_t, const Unit*> pongs() const {
    std::map<std::uint64_t, const Unit*> out;
    for (const auto& u : units) {
      if (const auto* p = u.message.get_if<core::ServerMessage::LatencyPong>()) out[p->client_ms] = &u;
    }
    return out;
  }
  // Whether the pongs of pings `first`..`last` have come, each over the relay and, when `udp`, over UDP too.
  bool pongs_in(std::uint64_t first, std::uint64_t last, bool udp) const {
    const auto all = pongs();
    for (std::uint64_t i = first; i <= last; ++i) {
      const auto it = all.find(i);
      if (it == all.end() || it->second->relay == 0 || (udp && it->second->udp == 0)) return false;
    }
    return true;
  }
  // Whether a whole frame first seen after `after` came over `path`.
  bool full_frame_after(Clock::time_point after, Path path) const {
    for (const auto& u : units) {
      if (u.type == core::server_type::kFrameFull && u.first > after && (path == Path::Relay ? u.relay : u.udp) > 0) {
        return true;
      }
    }
    return false;
  }
};

// The app: the test client on the relay, the fake app's UDP side, and the relay texts between them.
struct App {
  World& w;
  testing::TestClient client;
  std::shared_ptr<p2p::UdpSocket> socket;
  std::unique_ptr<testing::FakeApp> direct;
  core::Sender<std::string> to_direct;
  core::Receiver<std::string> from_direct;
  Inbox inbox;

  explicit App(World& world) : w(world), client(world.relay->app_port(), kRelayHost) {}

  bool start_direct() {
    auto bound = p2p::UdpSocket::bind(w.app_rt->executor(), p2p::SocketAddr::v4(0, 0, 0, 0, 0));
    if (!bound) return false;
    socket = *bound;
    testing::FakeAppOptions options;
    options.stun_server = kStun1;
    options.host = {p2p::Endpoint{"10.0.2.2", socket->local_addr()->port}};
    auto ctx = w.app_rt->context();
    direct = std::make_unique<testing::FakeApp>(ctx.executor, ctx.clock, p2p::unix_now_ms, socket, options);
    auto [in_tx, in_rx] = core::channel<std::string>(64);
    auto [out_tx, out_rx] = core::channel<std::string>(64);
    to_direct = std::move(in_tx);
    from_direct = std::move(out_rx);
    direct->start(std::move(in_rx), std::move(out_tx));
    return true;
  }

  // Relay texts to the fake app and its signals to the relay, then whatever arrived, for `span`.
  void run_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    do {
      while (auto text = client.recv_text(0ms)) (void)to_direct.try_send(std::move(*text));
      if (from_direct) {
        while (auto text = from_direct.try_recv()) (void)client.send_text(std::move(*text));
      }
      if (auto raw = client.recv_raw(10ms)) inbox.add(client, *raw, Path::Relay, Clock::now());
      if (direct) {
        for (auto& f : direct->take_frames()) inbox.add(client, f.bytes, Path::Udp, f.at);
      }
    } while (Clock::now() < end);
  }

  // Runs until `done()` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      run_for(20ms);
    }
    return true;
  }

  // Runs until the agent's log holds `line`; when it was seen.
  std::optional<Clock::time_point> run_until_log(AgentProcess& agent, const std::string& line,
                                                 std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      run_for(20ms);
      if (agent.err().find(line) != std::string::npos) return Clock::now();
    }
    return std::nullopt;
  }
};

std::int64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// When the agent logged the first line holding `text` ("2026-01-02T03:04:05.123456Z ..."), on the steady clock.
std::optional<Clock::time_point> logged_at(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto start = log.rfind('\n', at);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 27);
  std::tm tm{};
  unsigned micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6uZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const auto wall = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
  return Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - wall);
}

TEST(AgentDirectPath, ASessionMovesToUdpAndFallsBackToTheRelayUnderLossLosingNoReliableFrame) {
  World w;
  if (!w.skip.empty()) GTEST_SKIP() << w.skip;
  const std::string ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";

  char tmpl[] = "/tmp/korvel-agent-direct-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  core::Config config = core::Config::make_default();
  config.port = test::free_port();
  auto text = core::config::to_toml(config);
  ASSERT_TRUE(text);
  ASSERT_TRUE(core::write_file_atomic(dir / "config.toml", core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                                          text->size())));
  const std::string token = core::Config::load(dir / "config.toml")->token;
  const fs::path ca_file = dir / "relay-ca.pem";
  std::ofstream(ca_file) << w.ca.ca_pem();

  AgentProcess::Options options;
  options.command = {ip, "netns", "exec", w.ns.full("agent"), KORVEL_AGENT_BIN};
  options.env["TARVO_RELAY_URL"] = w.relay->agent_url(kRelayHost);
  options.env["SSL_CERT_FILE"] = ca_file.string();
  options.env["TARVO_SCHEDULER_URL"] = "http://127.0.0.1:9/";
  options.env["TARVO_STUN_SERVERS"] = "198.51.100.1:3478,203.0.113.1:3478";
  AgentProcess agent(dir, "agent", options);
  ASSERT_TRUE(agent.wait_for_err("Register sent, waiting for Matched...", 60s)) << agent.err();
  // The relay matches the app with a registration it has read.
  ASSERT_TRUE(testing::FakeRelay::wait_for([&] { return !w.relay->registrations().empty(); }, 60s)) << agent.err();

  const bool entered = w.ns.run_in("app", [&] {
    App app(w);
    auto& client = app.client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send_text(R"({"type":"connect","token":")" + token + "\"}"));
    ASSERT_TRUE(client.handshake()) << agent.err();
    core::ClientMessage::Auth auth;
    auth.token = token;
    ASSERT_TRUE(client.send(auth));
    ASSERT_TRUE(client.recv_until<core::ServerMessage::AuthResult>(10s)) << agent.err();
    ASSERT_TRUE(client.send(core::ClientMessage::ListWindows{}));
    auto list = client.recv_until<core::ServerMessage::WindowList>(10s);
    ASSERT_TRUE(list && !list->windows.empty());
    const std::uint64_t window = list->windows.front().id;
    ASSERT_TRUE(client.send(core::ClientMessage::ConnectWindow{window, false}));
    ASSERT_TRUE(client.recv_until<core::ServerMessage::FrameFull>(20s)) << agent.err();

    // The session runs over the relay; now the app takes part in the direct-path negotiation.
    ASSERT_TRUE(app.start_direct());
    const auto established = app.run_until_log(agent, "P2P established with", 60s);
    ASSERT_TRUE(established) << agent.err();
    std::uint64_t n = 0;
    ASSERT_TRUE(client.send(core::ClientMessage::LatencyPing{++n}));
    ASSERT_TRUE(client.send(core::ClientMessage::RequestFullFrame{window}));
    // Its pong over both paths, and the whole frame over UDP.
    const auto first_answers = [&] {
      return app.inbox.pongs_in(1, 1, true) && app.inbox.full_frame_after(*established, Path::Udp);
    };
    ASSERT_TRUE(app.run_until(first_answers, 60s)) << agent.err();
    ASSERT_TRUE(app.inbox.first_udp) << agent.err();
    const auto established_logged = logged_at(agent.err(), "P2P established with");
    ASSERT_TRUE(established_logged) << agent.err();
    const auto to_first_udp_ms = ms_between(*established_logged, *app.inbox.first_udp);
    // A frame of the app over the direct path reaches the session too.
    const auto over_udp = client.seal(core::ClientMessage::LatencyPing{1000}, true);
    ASSERT_TRUE(app.direct->send_frame(std::span<const std::uint8_t>(over_udp.data(), over_udp.size())));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(client.send(core::ClientMessage::LatencyPing{++n}));
      app.run_for(100ms);
    }
    const auto ping_over_udp_answered = [&] { return app.inbox.pongs().contains(1000); };
    EXPECT_TRUE(app.run_until([&] { return app.inbox.pongs_in(1, n, true) && ping_over_udp_answered(); }, 60s));
    const std::uint64_t before_loss = n;
    {
      const auto pongs = app.inbox.pongs();
      for (std::uint64_t i = 1; i <= before_loss; ++i) {
        ASSERT_TRUE(pongs.contains(i)) << "pong " << i;
        // Reliable: over both paths.
        EXPECT_GE(pongs.at(i)->relay, 1) << i;
        EXPECT_GE(pongs.at(i)->udp, 1) << i;
      }
      EXPECT_TRUE(pongs.contains(1000));
      EXPECT_TRUE(agent.wait_for_err("LatencyPing arrived via P2P", 30s));
      // Whole frames while the path is good: over UDP only.
      int full_frames = 0;
      for (const auto& u : app.inbox.units) {
        if (u.type != core::server_type::kFrameFull || u.first < *established) continue;
        ++full_frames;
        EXPECT_EQ(u.relay, 0);
        EXPECT_GE(u.udp, 1);
      }
      EXPECT_GE(full_frames, 1);
    }

    // Loss on the UDP path: the quality alarm (two probe rounds in a row with two of six replies back), the
    // grace, the fall-back; pings keep coming meanwhile. The limit only bounds the wait.
    ASSERT_TRUE(w.lose_udp()) << w.ns.error();
    const auto loss_from = Clock::now();
    std::optional<Clock::time_point> fell_back;
    while (!fell_back && Clock::now() - loss_from < 120s) {
      ASSERT_TRUE(client.send(core::ClientMessage::LatencyPing{++n}));
      app.run_for(250ms);
      if (agent.err().find("P2P fallback #1: re-offer cooldown 90s") != std::string::npos) fell_back = Clock::now();
    }
    ASSERT_TRUE(fell_back) << agent.err();
    const std::uint64_t last_before_fallback = n;
    ASSERT_TRUE(client.send(core::ClientMessage::RequestFullFrame{window}));
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(client.send(core::ClientMessage::LatencyPing{++n}));
      app.run_for(250ms);
    }
    const auto demoted_heard = [&] {
      for (const auto& s : app.direct->signals()) {
        if (s.get_if<p2p::P2pDemoted>()) return true;
      }
      return false;
    };
    const auto back_on_the_relay = [&] {
      return app.inbox.pongs_in(1, n, false) && app.inbox.full_frame_after(*fell_back, Path::Relay) && demoted_heard();
    };
    EXPECT_TRUE(app.run_until(back_on_the_relay, 60s)) << agent.err();

    const std::string log = agent.err();
    const auto alarm = log.find("P2P quality degraded (misses=");
    const auto grace = log.find("P2P demote grace elapsed, reverting to relay");
    const auto fallback = log.find("P2P fallback #1: re-offer cooldown 90s");
    ASSERT_NE(alarm, std::string::npos) << log;
    EXPECT_LT(alarm, grace);
    EXPECT_LT(grace, fallback);
    // The app heard the demotion over the relay.
    bool demoted = false;
    for (const auto& s : app.direct->signals()) {
      if (const auto* d = s.get_if<p2p::P2pDemoted>()) demoted = d->reason == "quality";
    }
    EXPECT_TRUE(demoted);

    // No pong lost across the fall-back; those sent after it came over the relay only.
    const auto pongs = app.inbox.pongs();
    std::vector<std::uint64_t> lost;
    for (std::uint64_t i = 1; i <= n; ++i) {
      if (!pongs.contains(i)) lost.push_back(i);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " pongs lost, first " << lost.front();
    for (std::uint64_t i = last_before_fallback + 2; i <= n; ++i) {
      if (!pongs.contains(i)) continue;
      EXPECT_GE(pongs.at(i)->relay, 1) << i;
      EXPECT_EQ(pongs.at(i)->udp, 0) << i;
    }
    // The whole frame asked for after the fall-back comes over the relay; another whole frame may follow it (seen
    // once on a loaded machine).
    EXPECT_TRUE(app.inbox.full_frame_after(*fell_back, Path::Relay));
    EXPECT_TRUE(app.inbox.errors.empty()) << app.inbox.errors.front();

    int both = 0, udp_only = 0, relay_only = 0;
    for (const auto& u : app.inbox.units) {
      (u.relay && u.udp ? both : u.udp ? udp_only : relay_only)++;
    }
    std::cout << "[ figures  ] P2P established -> first frame over UDP: " << to_first_udp_ms << " ms\n"
              << "[ figures  ] loss on -> fall-back seen: " << ms_between(loss_from, *fell_back) << " ms\n"
              << "[ figures  ] pongs: " << n << " sent, " << lost.size() << " lost (" << before_loss
              << " before the loss, " << last_before_fallback - before_loss << " under loss, "
              << n - last_before_fallback << " after the fall-back)\n"
              << "[ figures  ] units: " << both << " over both paths, " << udp_only << " over UDP only, "
              << relay_only << " over the relay only\n"
              << "[ figures  ] " << log.substr(alarm, log.find('\n', alarm) - alarm) << "\n";
    client.close();
  });
  ASSERT_TRUE(entered) << w.ns.error();

  agent.signal(SIGINT);
  const auto status = agent.wait_exit(30s);
  ASSERT_TRUE(status) << agent.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.err();

  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace korvel::app
