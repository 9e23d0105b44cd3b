// The runtime body and its event loop, on a single-threaded runtime in virtual time.

#include "korvel-agent/app/event_loop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "korvel-agent/app/qrcode.hpp"
#include "korvel-agent/app/tray_menu.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/session/server.hpp"
#include "testing/app_test_support.hpp"
#include "testing/fake_platform.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::vector<std::string> kOfficial = {"wss://official-a.test/agent", "wss://official-b.example/agent"};

// A relay tunnel that runs until cancelled, or fails at once.
struct FakeTunnel {
  std::mutex mutex;  // guards runs
  std::vector<TunnelParams> runs;
  bool fail = false;
  core::Notify never;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
};

core::Awaitable<core::Expected<void>> run_fake_tunnel(FakeTunnel* t, TunnelParams params) {
  bool fail = false;
  {
    std::lock_guard lock(t->mutex);
    t->runs.push_back(std::move(params));
    fail = t->fail;
  }
  if (fail) co_return core::unexpected(core::Error("boom").context("relay refused"));
  co_await t->never.notified();
  co_return core::Expected<void>();
}

// A listener that holds a port on every IPv4 address, so the server cannot bind it.
struct PortBlocker {
  int fd = -1;
  std::uint16_t port = 0;
  PortBlocker() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PortBlocker() { ::close(fd); }
};

class AgentLoopTest : public ::testing::Test {
 protected:
  TempDir dir;
  testing::TestRuntime rt{4};
  testing::FakePlatform fake;
  std::atomic<int> platforms{0};
  FakeTunnel tunnel;
  AppHost host;  // counts rebuild requests: each is one queued job
  std::shared_ptr<TrayDelegate> delegate;
  std::shared_ptr<TrayState> tray_state;
  std::optional<ControlSender> tx;
  std::atomic<bool> terminated{false};
  ShellCells cells;
  std::optional<core::JoinHandle<void>> body;
  testing::LogCapture log{"korvel_agent", spdlog::level::info};
  testing::LogCapture server_log{"core::server", spdlog::level::info};
  int rebuilds = 0;

  void SetUp() override {
    fake.set_windows({{1, "zsh", "iTerm2", 800, 600, true, true, false, false, false},
                      {2, "notes", "Terminal", 640, 480, true, false, false, false, false}});
    TrayServices services;
    services.host = &host;
    delegate = std::make_shared<TrayDelegate>(services);
    tray_state = std::make_shared<TrayState>();
    tray_state->relay_url = "wss://stale.example";
    tray_state->local_ips = std::make_shared<SharedAddresses>();
    delegate->set_state(tray_state);
  }

  LoopServices services() {
    LoopServices s;
    s.runtime = rt.context();
    s.create_platform = [this](const core::Config&) {
      ++platforms;
      return fake.platform();
    };
    s.run_tunnel = [this](TunnelParams p) { return run_fake_tunnel(&tunnel, std::move(p)); };
    s.all_relay_urls = [](const core::Config& c) {
      std::vector<std::string> urls = c.relay_urls;
      if (c.enable_official_nat) urls.insert(urls.end(), kOfficial.begin(), kOfficial.end());
      return urls;
    };
    s.explicit_relay_urls = [](const core::Config& c) { return c.relay_urls; };
    s.device_name = [] { return std::string("dev"); };
    s.terminate_app = [this] { terminated = true; };
    return s;
  }

  core::Config config(std::uint16_t port = 0) {
    core::Config c;
    c.port = port;
    c.token = kToken;
    return c;
  }

  void start(core::Config c) {
    ASSERT_TRUE(c.save(dir.path() / "config.toml"));
    auto [sender, receiver] = sync_channel<AgentControlMessage>();
    tx.emplace(std::move(sender));
    RuntimeInputs in;
    in.control_rx = std::move(receiver);
    in.config = std::move(c);
    in.config_dir = dir.path();
    in.cells = cells;
    in.pairing = std::make_shared<core::PairingStore>(dir.path());
    core::Key32 secret{};
    secret[0] = 7;
    in.key.emplace(secret);
    in.tray = TrayHandle(delegate);
    body.emplace(core::spawn(rt.executor(), macos_main(std::move(in), services())));
  }

  // Runs the runtime (without moving time) until `pred` holds; the control bridge works on its own thread.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      rt.run_ready();
      rebuilds += static_cast<int>(host.run_pending());
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool logged(const std::string& part) {
    return pump([&] { return log.count(part) + server_log.count(part) > 0; });
  }
  std::size_t listening() { return server_log.count("WebSocket server listening on port"); }
  void send(AgentControlMessage m) { ASSERT_TRUE(tx->send(m)); }
  // Index of the first log line containing `part`.
  std::optional<std::size_t> line_of(const std::string& part) {
    const auto lines = log.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.find(part) != std::string::npos) return i;
    }
    return std::nullopt;
  }
  void quit_and_finish() {
    send(control::Quit{});
    ASSERT_TRUE(pump([&] { return terminated.load(); }));
    ASSERT_TRUE(pump([&] { return body->is_finished(); }));
  }
};

TEST_F(AgentLoopTest, StartsServesTicksAndQuits) {
  start(config());
  ASSERT_TRUE(logged("WebSocket server listening on port"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Platform: macOS"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Found 2 windows:"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "  [iTerm2] zsh (800x600) [CLAUDE]"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "  [Terminal] notes (640x480) "));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Starting WebSocket server..."));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Relay tunnel not started (direct-only;"));
  EXPECT_EQ(tunnel.count(), 0u);
  // The first menu tick comes at once; the next after 300 s.
  EXPECT_EQ(rebuilds, 1);
  rt.clock().advance(299s);
  pump([] { return false; }, 50ms);
  EXPECT_EQ(rebuilds, 1);
  rt.clock().advance(1s);
  ASSERT_TRUE(pump([&] { return rebuilds == 2; }));

  quit_and_finish();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Stopping WebSocket server and quitting from tray request"));
  EXPECT_TRUE(server_log.contains(spdlog::level::info, "WebSocket server stop requested"));
  EXPECT_FALSE(cells.server_running->load());
  // The menu's channel is closed once the loop is gone.
  EXPECT_FALSE(tx->send(control::Start{}));
}

TEST_F(AgentLoopTest, StartStopAndQuitRequests) {
  start(config());
  ASSERT_TRUE(logged("WebSocket server listening on port"));
  const int before = rebuilds;

  send(control::Start{});
  ASSERT_TRUE(logged("Agent server already running"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Starting WebSocket server from tray request"));
  ASSERT_TRUE(pump([&] { return rebuilds == before + 1; }));
  EXPECT_EQ(platforms.load(), 1);

  send(control::Stop{});
  ASSERT_TRUE(logged("Stopping WebSocket server from tray request"));
  ASSERT_TRUE(pump([&] { return !cells.server_running->load(); }));
  send(control::Stop{});
  ASSERT_TRUE(logged("Ignoring tray stop request because server is already stopped"));
  EXPECT_FALSE(cells.server_running->load());
  ASSERT_TRUE(pump([&] { return rebuilds == before + 3; }));

  send(control::Start{});
  ASSERT_TRUE(pump([&] { return listening() == 2; }));
  EXPECT_TRUE(cells.server_running->load());
  EXPECT_EQ(platforms.load(), 2);  // a new platform for the new server
  send(control::Stop{});
  ASSERT_TRUE(pump([&] { return !cells.server_running->load(); }));

  send(control::OpenSettings{});
  ASSERT_TRUE(logged("Settings window requested from tray"));
  quit_and_finish();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Quitting from tray request while server is already stopped"));
}

TEST_F(AgentLoopTest, OfficialRelaySwitch) {
  start(config());
  ASSERT_TRUE(logged("WebSocket server listening on port"));
  cells.tunnel_state->store(3);

  send(control::SetOfficialNat{true});
  ASSERT_TRUE(logged("Relay QR regenerated after official NAT toggle"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Persisted enable_official_nat=true"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Relay tunnel started (2 relay URL(s) configured)"));
  EXPECT_TRUE(cells.official_nat->load());
  EXPECT_TRUE(core::Config::load(dir.path() / "config.toml")->enable_official_nat);
  ASSERT_EQ(tunnel.count(), 1u);
  EXPECT_EQ(tunnel.runs[0].relay_urls, kOfficial);
  EXPECT_EQ(tunnel.runs[0].token, kToken);
  const std::string pk = "?token=" + kToken + "&pk=";
  const auto relay_qr = test::zbar_decode(dir.path() / kRelayQrFileName);
  ASSERT_TRUE(relay_qr);
  EXPECT_EQ(relay_qr->rfind(kOfficial[0] + pk, 0), 0u) << *relay_qr;
  EXPECT_NE(relay_qr->find("&name=dev&backup=wss%3A%2F%2Fofficial-b.example%2Fagent"), std::string::npos);
  EXPECT_EQ(tray_state->relay_url_copy(), kOfficial[0]);

  // Off again, with no relay of the user's own: stop, direct-only, card gone, menu URL cleared -- in order.
  log.clear();
  send(control::SetOfficialNat{false});
  ASSERT_TRUE(pump([&] { return !std::filesystem::exists(dir.path() / kRelayQrFileName) &&
                                !tray_state->relay_url_copy(); }));
  const auto stopped = line_of("Relay tunnel stopped");
  const auto direct = line_of("Relay tunnel not started (direct-only;");
  ASSERT_TRUE(stopped && direct);
  EXPECT_LT(*line_of("Relay tunnel cancelled"), *stopped);
  EXPECT_LT(*stopped, *direct);
  EXPECT_EQ(cells.tunnel_state->load(), 0);
  EXPECT_FALSE(cells.official_nat->load());

  // A switch followed at once by Quit: the switch completes first.
  log.clear();
  send(control::SetOfficialNat{true});
  send(control::Quit{});
  ASSERT_TRUE(pump([&] { return terminated.load(); }));
  EXPECT_LT(*line_of("Relay tunnel started"), *line_of("Stopping WebSocket server and quitting"));
  EXPECT_LT(*line_of("Stopping WebSocket server and quitting"), *line_of("Relay tunnel stopped"));
}

TEST_F(AgentLoopTest, ASwitchKeepsAPreferenceSetSinceTheStartInTheSettingsWrittenBack) {
  const core::Config started = config();
  start(started);
  const auto file = dir.path() / "config.toml";
  core::config::set_running_settings(file, started);  // as the start-up records them
  ASSERT_TRUE(logged("WebSocket server listening on port"));
  // A preference from the phone, then a switch of the official relays.
  ASSERT_TRUE(core::config::set_config_string(dir.path(), "preferred_terminal", "kitty"));
  send(control::SetOfficialNat{true});
  ASSERT_TRUE(logged("Persisted enable_official_nat=true"));
  // The file goes; the next switch writes the running settings back, the preference among them.
  std::filesystem::remove(file);
  log.clear();
  send(control::SetOfficialNat{false});
  ASSERT_TRUE(logged("Persisted enable_official_nat=false"));
  auto written = core::Config::load(file);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->preferred_terminal, "kitty");
  EXPECT_FALSE(written->enable_official_nat);
  EXPECT_EQ(written->token, kToken);
  quit_and_finish();
  core::config::set_running_settings({}, std::nullopt);
}

TEST_F(AgentLoopTest, SwitchStandsWhenTheFileCannotBeWritten) {
  start(config());
  ASSERT_TRUE(logged("WebSocket server listening on port"));
  std::filesystem::remove(dir.path() / "config.toml");
  std::filesystem::create_directory(dir.path() / "config.toml");
  // The relay card cannot be written either: its failure is reported, and no regeneration is claimed.
  std::filesystem::create_directory(dir.path() / kRelayQrFileName);
  testing::LogCapture qr_log("korvel_agent::qrcode", spdlog::level::info);
  send(control::SetOfficialNat{true});
  ASSERT_TRUE(logged("Relay tunnel started (2 relay URL(s) configured)"));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to persist enable_official_nat=true: "));
  EXPECT_TRUE(cells.official_nat->load());
  ASSERT_TRUE(pump([&] { return tray_state->relay_url_copy() == kOfficial[0]; }));
  EXPECT_TRUE(qr_log.contains(spdlog::level::warn, "Failed to write QR "));
  EXPECT_FALSE(log.contains(spdlog::level::info, "Relay QR regenerated after official NAT toggle"));
  quit_and_finish();
}

TEST_F(AgentLoopTest, FailedTunnelStaysDownUntilTheNextSwitch) {
  tunnel.fail = true;
  auto c = config();
  c.relay_urls = {"wss://mine.example/agent"};
  start(c);
  ASSERT_TRUE(logged("Relay tunnel error: relay refused: boom"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Relay tunnel started (1 relay URL(s) configured)"));
  EXPECT_EQ(tunnel.count(), 1u);
  // The relay card of the user's relay was not this loop's to write; the switch writes it.
  tunnel.fail = false;
  send(control::SetOfficialNat{true});
  ASSERT_TRUE(logged("Relay tunnel started (3 relay URL(s) configured)"));
  EXPECT_EQ(tunnel.count(), 2u);
  EXPECT_EQ(tunnel.runs[1].explicit_urls, (std::vector<std::string>{"wss://mine.example/agent"}));
  quit_and_finish();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Relay tunnel cancelled"));
}

TEST_F(AgentLoopTest, ServerRestartBacksOffInVirtualTime) {
  PortBlocker blocker;
  start(config(blocker.port));
  const std::string line = "WebSocket server exited unexpectedly (error: ";
  for (const char* delay : {"1s", "2s", "4s", "8s", "16s", "30s", "30s"}) {
    const std::size_t seen = log.count(line);
    ASSERT_TRUE(pump([&] { return log.count(line) == seen + 1; })) << delay;
    const auto lines = log.lines();
    std::string last;
    for (const auto& l : lines) {
      if (l.text.find(line) != std::string::npos) last = l.text;
    }
    EXPECT_NE(last.find(std::string("); restarting in ") + delay), std::string::npos) << last;
    // Nothing happens before the pause is over.
    const auto next = rt.clock().next_deadline();
    ASSERT_TRUE(next);
    rt.clock().advance_to(*next);
  }
  // A stop during the 30 s pause waits for its end.
  const std::size_t seen = log.count(line);
  ASSERT_TRUE(pump([&] { return log.count(line) == seen + 1; }));
  send(control::Stop{});
  ASSERT_TRUE(logged("Stopping WebSocket server from tray request"));
  pump([] { return false; }, 100ms);
  EXPECT_TRUE(cells.server_running->load());
  rt.clock().advance(30s);
  ASSERT_TRUE(pump([&] { return !cells.server_running->load(); }));
  quit_and_finish();
}

TEST_F(AgentLoopTest, ChannelEndQuitsAndTerminates) {
  start(config());
  ASSERT_TRUE(logged("WebSocket server listening on port"));
  tx.reset();  // the menu's sender is gone
  ASSERT_TRUE(pump([&] { return terminated.load(); }));
  EXPECT_TRUE(server_log.contains(spdlog::level::info, "WebSocket server stop requested"));
  EXPECT_FALSE(cells.server_running->load());
}

// The loop driven directly, with a server slot whose task misbehaves.
class LoopFailureTest : public AgentLoopTest {
 protected:
  AgentLoop loop;
  std::optional<core::Sender<AgentControlMessage>> loop_tx;
  std::optional<AsyncControlReceiver> loop_rx;
  std::optional<core::JoinHandle<core::Expected<void>>> run;
  std::optional<core::Interval> tick;

  void begin(core::Awaitable<core::Expected<void>> server_body, core::CancellationToken token) {
    loop.config = config();
    loop.config_dir = dir.path();
    loop.cells = cells;
    loop.tray = TrayHandle(delegate);
    loop.services = services();
    loop.server.emplace(ServerSlot{token, core::spawn(rt.executor(), std::move(server_body)), nullptr});
    auto ends = core::channel<AgentControlMessage>(16);
    loop_tx.emplace(std::move(ends.first));
    loop_rx.emplace(std::move(ends.second));
    tick.emplace(rt.clock(), kMenuTickPeriod);
    run.emplace(core::spawn(rt.executor(), agent_event_loop(loop, *loop_rx, *tick)));
  }
};

core::Awaitable<core::Expected<void>> throws_soon(core::Clock& clock) {
  co_await core::sleep_for(clock, 1s);
  throw std::runtime_error("server task exploded");
}

core::Awaitable<core::Expected<void>> fails_when_stopped(core::CancellationToken token) {
  co_await token.cancelled();
  co_return core::unexpected(core::Error("listener lost").context("server ended badly"));
}

TEST_F(LoopFailureTest, ServerTaskEndingByItselfIsReportedAndLeftStopped) {
  begin(throws_soon(rt.clock()), core::CancellationToken());
  pump([] { return false; }, 20ms);
  rt.clock().advance(1s);
  ASSERT_TRUE(logged("WebSocket server exited with error: task failed: server task exploded"));
  EXPECT_FALSE(cells.server_running->load());
  EXPECT_FALSE(loop.server.has_value());
  EXPECT_FALSE(run->is_finished());  // the agent keeps running without a server
  ASSERT_TRUE(loop_tx->try_send(control::Quit{}));
  ASSERT_TRUE(pump([&] { return run->is_finished(); }));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Quitting from tray request while server is already stopped"));
}

TEST_F(LoopFailureTest, FailedStopEndsTheLoopWithItsError) {
  core::CancellationToken token;
  begin(fails_when_stopped(token), token);
  ASSERT_TRUE(loop_tx->try_send(control::Stop{}));
  ASSERT_TRUE(pump([&] { return run->is_finished(); }));
  auto result = run->join_blocking();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "server ended badly: listener lost");
  EXPECT_TRUE(cells.server_running->load());  // left as it was
}

TEST(ServerTask, RestartPolicy) {
  testing::TestRuntime rt;
  core::CancellationToken token;
  std::vector<core::TimePoint> runs;
  std::function<core::Awaitable<core::Expected<void>>()> run_once = [&]() -> core::Awaitable<core::Expected<void>> {
    runs.push_back(rt.clock().now());
    if (runs.size() == 9) token.cancel();
    co_return core::unexpected(core::Error("bind failed"));
  };
  testing::LogCapture log("korvel_agent");
  auto ended = rt.run(server_task(run_once, token, rt.clock()));
  ASSERT_TRUE(ended && *ended);
  ASSERT_FALSE(**ended);
  EXPECT_EQ((*ended)->error().to_string(), "bind failed");
  std::vector<long> gaps;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(runs[i] - runs[i - 1]).count());
  }
  EXPECT_EQ(gaps, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(log.count("WebSocket server exited unexpectedly (error: bind failed); restarting in "), 8u);
}

}  // namespace
}  // namespace korvel::app
