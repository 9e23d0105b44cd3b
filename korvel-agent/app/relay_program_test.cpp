// The korvel-agent program reached through a relay: started with TARVO_RELAY_URL naming the fake relay, it
// registers there; an app that asks the relay for it gets a whole session through the relay. With relays on
// three hosts it keeps legs on all of them. A hostile relay can neither swell its memory with huge texts nor
// drive it round a fast reconnect loop; and of agents started at once on a new settings folder, the one that
// stays serves the token of the file.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/agent_process.hpp"
#include "testing/fake_relay.hpp"
#include "testing/jpeg_decode.hpp"
#include "testing/test_client.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::free_port;

// Asks the relay for the agent by its token, then the handshake and Auth: the AuthResult.
core::Expected<core::ServerMessage::AuthResult> auth_through_relay(testing::TestClient& client,
                                                                   const std::string& token) {
  if (auto ok = client.connect(); !ok) return core::unexpected(std::move(ok).error());
  if (auto ok = client.send_text(R"({"type":"connect","token":")" + token + "\"}"); !ok) {
    return core::unexpected(std::move(ok).error());
  }
  if (auto ok = client.handshake(); !ok) return core::unexpected(std::move(ok).error());
  core::ClientMessage::Auth auth;
  auth.token = token;
  if (auto ok = client.send(auth); !ok) return core::unexpected(std::move(ok).error());
  return client.recv_until<core::ServerMessage::AuthResult>(10s);
}

TEST(AgentThroughRelay, AnAppGetsASessionThroughTheRelayAndSigintClosesTheLeg) {
  char tmpl[] = "/tmp/korvel-agent-relay-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  core::Config config = core::Config::make_default();
  config.port = free_port();
  auto text = core::config::to_toml(config);
  ASSERT_TRUE(text);
  ASSERT_TRUE(core::write_file_atomic(dir / "config.toml", core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                                          text->size())));
  const std::string token = core::Config::load(dir / "config.toml")->token;

  testing::TestCa ca;
  testing::FakeRelay relay(ca);
  const fs::path ca_file = dir / "relay-ca.pem";
  std::ofstream(ca_file) << ca.ca_pem();

  AgentProcess::Options options;
  options.env["TARVO_RELAY_URL"] = relay.agent_url();
  options.env["SSL_CERT_FILE"] = ca_file.string();
  // Keeps the heartbeat off: nothing leaves loopback.
  options.env["TARVO_SCHEDULER_URL"] = "http://127.0.0.1:9/";
  options.env["TARVO_STUN_SERVERS"] = "";
  AgentProcess agent(dir, "agent", options);
  ASSERT_TRUE(agent.wait_for_err("Register sent, waiting for Matched...", 60s)) << agent.err();
  // The line is logged once the text is queued: the relay may not have read it yet.
  ASSERT_TRUE(testing::FakeRelay::wait_for([&] { return !relay.registrations().empty(); }, 60s)) << agent.err();
  ASSERT_EQ(relay.registrations().size(), 1u);
  EXPECT_EQ(relay.registrations()[0].key_kind, "token");
  EXPECT_EQ(agent.err().find(token), std::string::npos);

  {
    testing::TestClient client(relay.app_port());
    auto result = auth_through_relay(client, token);
    ASSERT_TRUE(result) << result.error().to_string() << agent.err();
    ASSERT_TRUE(result->success);

    ASSERT_TRUE(client.send(core::ClientMessage::ListWindows{}));
    auto list = client.recv_until<core::ServerMessage::WindowList>(10s);
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_FALSE(list->windows.empty());
    const std::uint64_t id = list->windows.front().id;
    ASSERT_TRUE(client.send(core::ClientMessage::ConnectWindow{id, false}));
    auto frame = client.recv_until<core::ServerMessage::FrameFull>(20s);
    ASSERT_TRUE(frame) << frame.error().to_string() << agent.err();
    EXPECT_EQ(frame->window_id, id);
    auto picture = testing::decode_jpeg(std::span<const std::uint8_t>(frame->data.data(), frame->data.size()));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, frame->width);
    EXPECT_EQ(picture->height, frame->height);
    client.close();
  }
  EXPECT_NE(agent.err().find("Relay matched! Starting bridge to local WS"), std::string::npos);
  EXPECT_NE(agent.err().find("Bridge active: relay \u2194 local:" + std::to_string(config.port)), std::string::npos);
  // The app left: the leg keeps its registration and opens a fresh local socket.
  ASSERT_TRUE(agent.wait_for_err("local_ws recycled (peer_gone), ready for next App", 60s)) << agent.err();
  EXPECT_TRUE(relay.agent_open());

  agent.signal(SIGINT);
  const auto status = agent.wait_exit(30s);
  ASSERT_TRUE(status) << agent.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.err();
  EXPECT_TRUE(testing::FakeRelay::wait_for([&] { return !relay.agent_open(); }, 30s));
  EXPECT_NE(agent.err().find("Relay tunnel cancelled"), std::string::npos);
  EXPECT_EQ(agent.err().find(token), std::string::npos);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Three relays on their own loopback addresses: the program runs the dual supervisor over them.
TEST(AgentThroughRelays, LegsOnThreeRelaysASessionThroughAStandbyAndSigintClosesEveryLeg) {
  char tmpl[] = "/tmp/korvel-agent-relays-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  testing::TestCa ca;
  std::vector<std::unique_ptr<testing::FakeRelay>> relays;
  core::Config config = core::Config::make_default();
  config.port = free_port();
  for (int i = 0; i < 3; ++i) {
    testing::FakeRelay::Options o;
    o.bind_address = "127.0.0." + std::to_string(i + 2);
    relays.push_back(std::make_unique<testing::FakeRelay>(ca, o));
    config.relay_urls.push_back(relays.back()->agent_url(o.bind_address));
  }
  auto text = core::config::to_toml(config);
  ASSERT_TRUE(text);
  ASSERT_TRUE(core::write_file_atomic(dir / "config.toml", core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                                          text->size())));
  const std::string token = core::Config::load(dir / "config.toml")->token;
  const fs::path ca_file = dir / "relay-ca.pem";
  std::ofstream(ca_file) << ca.ca_pem();

  AgentProcess::Options options;
  options.env["SSL_CERT_FILE"] = ca_file.string();
  options.env["TARVO_SCHEDULER_URL"] = "http://127.0.0.1:9/";
  AgentProcess agent(dir, "agent", options);
  ASSERT_TRUE(agent.wait_for_err("Dual NAT supervisor: primary head=", 60s)) << agent.err();
  // The relays in the supervisor's order (by connect time), told apart by the ports the masked URLs keep.
  const std::string err = agent.err();
  const std::size_t line = err.find("Dual NAT supervisor: primary head=");
  std::vector<int> order;
  for (std::size_t at = err.find("***:", line); at != std::string::npos && at < err.find('\n', line);
       at = err.find("***:", at + 1)) {
    const int port = std::stoi(err.substr(at + 4));
    for (int i = 0; i < 3; ++i) {
      if (relays[i]->agent_port() == port) order.push_back(i);
    }
  }
  ASSERT_EQ(order.size(), 3u) << err;
  // Primary and bootstrap #0 on the head, standby and bootstrap #1 on the next, a standby on the last; nothing
  // is pinned yet, so every leg registers with the token.
  const std::size_t expected[] = {2, 2, 1};
  for (int k = 0; k < 3; ++k) {
    auto& relay = *relays[order[k]];
    EXPECT_TRUE(testing::FakeRelay::wait_for([&] { return relay.registered().size() == expected[k]; }, 60s))
        << "relay " << k << ": " << relay.registered().size() << "\n" << agent.err();
    for (const auto& r : relay.registered()) EXPECT_EQ(r.key_kind, "token");
  }
  EXPECT_EQ(agent.err().find(token), std::string::npos);

  {
    // Through the relay that carries only a standby leg.
    testing::TestClient client(relays[order[2]]->app_port(), "127.0.0." + std::to_string(order[2] + 2));
    auto result = auth_through_relay(client, token);
    ASSERT_TRUE(result) << result.error().to_string() << agent.err();
    EXPECT_TRUE(result->success);
    ASSERT_TRUE(client.send(core::ClientMessage::ListWindows{}));
    auto list = client.recv_until<core::ServerMessage::WindowList>(10s);
    ASSERT_TRUE(list) << list.error().to_string();
    client.close();
  }

  // The head relay drops its legs: the primary and bootstrap #0 come back to it on new connections.
  auto& head = *relays[order[0]];
  std::vector<std::uint64_t> dropped;
  for (const auto& r : head.registered()) {
    dropped.push_back(r.conn);
    head.drop(r.conn);
  }
  EXPECT_TRUE(agent.wait_for_err("Relay session error for wss://***:" + std::to_string(head.agent_port()), 60s))
      << agent.err();
  const auto back_on_new_connections = [&] {
    const auto table = head.registered();
    return table.size() == 2 && std::none_of(table.begin(), table.end(), [&](const auto& r) {
             return std::find(dropped.begin(), dropped.end(), r.conn) != dropped.end();
           });
  };
  EXPECT_TRUE(testing::FakeRelay::wait_for(back_on_new_connections, 60s)) << agent.err();

  agent.signal(SIGINT);
  const auto status = agent.wait_exit(30s);
  ASSERT_TRUE(status) << agent.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.err();
  for (auto& r : relays) EXPECT_TRUE(testing::FakeRelay::wait_for([&] { return r->open_agent_connections() == 0; }, 30s));
  EXPECT_EQ(agent.err().find(token), std::string::npos);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// The agent on one fake relay, in a settings folder of its own.
class HostileRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-agent-hostile-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ca_file_ = root_ / "relay-ca.pem";
    std::ofstream(ca_file_) << ca_.ca_pem();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Settings on a free port in `dir`; their token.
  std::string write_settings(const fs::path& dir) {
    fs::create_directories(dir);
    core::Config config = core::Config::make_default();
    config.port = free_port();
    auto text = core::config::to_toml(config);
    EXPECT_TRUE(text);
    EXPECT_TRUE(core::write_file_atomic(dir / "config.toml", core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                                           text->size())));
    return config.token;
  }
  AgentProcess::Options relay_options() const {
    AgentProcess::Options options;
    options.env["TARVO_RELAY_URL"] = relay_.agent_url();
    options.env["SSL_CERT_FILE"] = ca_file_.string();
    options.env["TARVO_SCHEDULER_URL"] = "http://127.0.0.1:9/";
    options.env["TARVO_STUN_SERVERS"] = "";
    options.output_dir = root_;
    return options;
  }
  bool registrations(std::size_t n, std::chrono::milliseconds limit = 60s) {
    return testing::FakeRelay::wait_for([&] { return relay_.registrations().size() >= n; }, limit);
  }
  static bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
  }

  fs::path root_;
  fs::path ca_file_;
  testing::TestCa ca_;
  testing::FakeRelay relay_{ca_};
};

// One figure of a process from /proc: "VmRSS", "VmHWM", ... in KiB.
long proc_status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST_F(HostileRelay, SixTextsOf16MiBAreDroppedWithoutSwellingTheAgentOrEndingItsLeg) {
  const fs::path dir = root_ / "settings";
  const std::string token = write_settings(dir);
  AgentProcess::Options options = relay_options();
  // In a sanitizer build, freed memory is held back for a while; the agent's own use is what counts here.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + (sanitizer && *sanitizer ? ":" : "") +
                                "quarantine_size_mb=8";
  AgentProcess agent(dir, "agent", options);
  ASSERT_TRUE(registrations(1)) << agent.err();
  const long rss_before = proc_status_kib(agent.pid(), "VmRSS");

  const std::string openers(16u << 20, '[');
  for (int i = 0; i < 6; ++i) relay_.send_text(openers);
  // A Ping behind them is answered once the agent has read past all six.
  relay_.send_ping("after the texts");
  ASSERT_TRUE(testing::FakeRelay::wait_for(
      [&] {
        for (const auto& pong : relay_.from_agent(testing::FakeWsConn::Kind::Pong)) {
          if (pong.data == "after the texts") return true;
        }
        return false;
      },
      120s))
      << agent.err();
  // The leg is still the one registered, and an app reaches the agent through it.
  {
    testing::TestClient client(relay_.app_port());
    auto result = auth_through_relay(client, token);
    ASSERT_TRUE(result) << result.error().to_string() << agent.err();
    EXPECT_TRUE(result->success);
    client.close();
  }
  EXPECT_EQ(relay_.registrations().size(), 1u);
  const long peak = proc_status_kib(agent.pid(), "VmHWM");
  EXPECT_LT(peak - rss_before, 64 * 1024) << "peak " << peak << " KiB, " << rss_before << " KiB before the texts";
  std::cout << "peak resident memory " << peak / 1024 << " MiB (" << rss_before / 1024
            << " MiB before six 16 MiB relay texts)\n";

  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
  EXPECT_EQ(agent.err().find(token), std::string::npos);
}

TEST_F(HostileRelay, ARelayThatEndsEveryMatchAfterOneByteMeetsTheBackOff) {
  const fs::path dir = root_ / "settings";
  write_settings(dir);
  AgentProcess agent(dir, "agent", relay_options());
  // Match, one byte to the agent, "agent_gone": again and again.
  std::vector<std::chrono::steady_clock::time_point> registered;
  for (std::size_t k = 0; k < 5; ++k) {
    ASSERT_TRUE(registrations(k + 1)) << agent.err();
    const auto registration = relay_.registrations()[k];
    registered.push_back(registration.at);
    relay_.matched(registration.conn);
    relay_.send_binary(std::string(1, '\0'), registration.conn);
    relay_.agent_gone(registration.conn);
  }
  // Each registration waits out the next step of the back-off: no session was ever carried.
  const std::chrono::milliseconds waits[] = {200ms, 400ms, 800ms, 1600ms};
  for (std::size_t k = 0; k + 1 < registered.size(); ++k) {
    EXPECT_GE(registered[k + 1] - registered[k], waits[k]) << "before registration " << k + 2;
  }
  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
}

TEST_F(HostileRelay, OfFourFirstStartsTheOneThatStaysServesTheTokenOfTheFile) {
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    const fs::path dir = root_ / ("first-" + std::to_string(trial));  // not there yet
    const std::size_t before = relay_.registrations().size();
    // Started at the same instant: each is held just before it runs the program, then all go on at once.
    AgentProcess::Options options = relay_options();
    options.held = true;
    std::vector<std::unique_ptr<AgentProcess>> agents;
    for (int i = 0; i < 4; ++i) {
      agents.push_back(
          std::make_unique<AgentProcess>(dir, "agent-" + std::to_string(trial) + "-" + std::to_string(i), options));
      ASSERT_TRUE(agents.back()->wait_held(10s));
    }
    for (auto& agent : agents) agent->resume();
    // Three step aside with status 0; the fourth registers with the token it serves.
    std::vector<std::size_t> stepped_aside;
    const bool settled = testing::FakeRelay::wait_for(
        [&] {
          stepped_aside.clear();
          for (std::size_t i = 0; i < agents.size(); ++i) {
            if (agents[i]->wait_exit(0ms)) stepped_aside.push_back(i);
          }
          return stepped_aside.size() == 3 && relay_.registrations().size() == before + 1;
        },
        60s);
    ASSERT_TRUE(settled) << stepped_aside.size() << " ended, " << relay_.registrations().size() - before
                         << " registered";
    for (const std::size_t i : stepped_aside) EXPECT_TRUE(exited_with(agents[i]->wait_exit(0ms), 0));
    auto in_file = core::Config::load(dir / "config.toml");
    ASSERT_TRUE(in_file) << in_file.error().to_string();
    const auto registration = relay_.registrations().back();
    EXPECT_EQ(registration.key_kind, "token");
    EXPECT_EQ(registration.key, in_file->token) << "the agent serves another token than the one in the file";
    for (auto& agent : agents) {
      if (agent->wait_exit(0ms)) continue;
      agent->signal(SIGTERM);
      EXPECT_TRUE(exited_with(agent->wait_exit(30s), 0)) << agent->err();
    }
  }
}

}  // namespace
}  // namespace korvel::app
