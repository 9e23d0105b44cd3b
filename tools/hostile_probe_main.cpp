// korvel-hostile-probe: measures how the agent program holds up against a hostile peer or relay, on loopback.
//
//   korvel-hostile-probe [--agent PATH] churn [--loops N] [--connects N]
//   korvel-hostile-probe [--agent PATH] relay-texts [--count N] [--mib N]
//   korvel-hostile-probe [--agent PATH] input-key [--bytes N]
//   korvel-hostile-probe [--agent PATH] relay-loop [--seconds N]
//   korvel-hostile-probe [--agent PATH] neighbour [--addresses K] [--connects N] [--loops N] [--cpu C]
//   korvel-hostile-probe [--agent PATH] guess-networks [--networks N] [--seconds N] [--threads N] [--cpu C]
//
// churn: the paired app's connects while 127.0.3.1 churns upgraded, silent connections as fast as it can.
// relay-texts: the agent's peak resident memory after texts of openers ("[") from its relay.
// input-key: log bytes per byte of an InputKey with a list of unknown modifiers.
// relay-loop: registrations while the relay matches, relays one byte and sends "agent_gone", again and again.
// neighbour (root): in a network namespace of its own, K addresses of fd00:64::/64 churn upgraded, silent
//   connections while the paired phone (fd00:64::ca, paired before the churn) and a client with the token and
//   a key of its own (fd00:64::cb) connect, authenticate and ping in turn.
// guess-networks (root): in a network namespace of its own, wrong tokens from N addresses, each of a /64 of
//   its own within fd00:0:0::/48, as fast as the threads can, while the paired app (fd00:ff::ca) connects,
//   authenticates and pings once in each eighth of the time: wrong-token answers a second, log bytes a minute.
// --cpu pins the agent to that CPU.
//
// The agent (the build's own unless --agent names another, a release build say) runs in a settings folder of
// its own under /tmp, removed at the end.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/agent_process.hpp"
#include "testing/fake_relay.hpp"
#include "testing/p2p/netns.hpp"
#include "testing/test_client.hpp"
#include "testing/upgraded_churn.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel::app::test::AgentProcess;
using Clock = std::chrono::steady_clock;

struct Run {
  std::string agent = KORVEL_AGENT_BIN;
  std::map<std::string, long> options;
  long option(const std::string& name, long fallback) const {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

// A settings folder on a free port, removed at the end.
class Settings {
 public:
  Settings() {
    char tmpl[] = "/tmp/korvel-hostile-probe-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    root_ = tmpl;
    dir_ = root_ / "settings";
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    korvel::core::Config config = korvel::core::Config::make_default();
    config.port = korvel::app::test::free_port();
    auto text = korvel::core::config::to_toml(config);
    (void)korvel::core::write_file_atomic(
        dir_ / "config.toml", korvel::core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    token_ = config.token;
    port_ = config.port;
  }
  ~Settings() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_; }
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

 private:
  fs::path root_;
  fs::path dir_;
  std::string token_;
  std::uint16_t port_ = 0;
};

AgentProcess::Options agent_options(const Run& run, const Settings& settings) {
  AgentProcess::Options options;
  options.command = {run.agent};
  options.output_dir = settings.root();
  return options;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The agent authenticates an app with the token on its port.
bool app_connects(const Settings& settings, std::chrono::milliseconds limit) {
  korvel::testing::TestClient app(settings.port());
  auto auth = app.authenticate(settings.token(), korvel::testing::app_key(1), limit);
  const bool ok = auth && auth->success;
  if (ok) app.close();
  return ok;
}

long proc_status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void stop(AgentProcess& agent) {
  agent.signal(SIGTERM);
  (void)agent.wait_exit(30s);
}

int churn(const Run& run) {
  Settings settings;
  AgentProcess agent(settings.dir(), "agent", agent_options(run, settings));
  if (!wait_for([&] { return app_connects(settings, 2s); }, 60s)) {
    std::fprintf(stderr, "the agent did not come up:\n%s", agent.err().c_str());
    return 1;
  }
  const int loops = static_cast<int>(run.option("loops", 4));
  const int connects = static_cast<int>(run.option("connects", 20));
  korvel::testing::UpgradedChurn churning(settings.port(), "127.0.3.1", loops);
  wait_for([&] { return churning.made_room() > 0; }, 60s);
  const auto start = Clock::now();
  const std::size_t opened = churning.opened();
  int ok = 0;
  for (int i = 0; i < connects; ++i) ok += app_connects(settings, 20s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t churned = churning.opened() - opened;
  churning.stop();
  std::printf("paired app connects: %d of %d succeeded while 127.0.3.1 churned %zu upgraded connections in %.1f s "
              "(%.0f/s, %d loops)\n",
              ok, connects, churned, seconds, churned / seconds, loops);
  stop(agent);
  return 0;
}

// The agent with the fake relay as its relay.
struct RelayedAgent {
  explicit RelayedAgent(const Run& run) {
    const fs::path ca_file = settings.root() / "relay-ca.pem";
    std::ofstream(ca_file) << ca.ca_pem();
    AgentProcess::Options options = agent_options(run, settings);
    options.env["TARVO_RELAY_URL"] = relay.agent_url();
    options.env["SSL_CERT_FILE"] = ca_file.string();
    options.env["TARVO_SCHEDULER_URL"] = "http://127.0.0.1:9/";
    options.env["TARVO_STUN_SERVERS"] = "";
    agent = std::make_unique<AgentProcess>(settings.dir(), "agent", options);
  }
  Settings settings;
  korvel::testing::TestCa ca;
  korvel::testing::FakeRelay relay{ca};
  std::unique_ptr<AgentProcess> agent;
};

int relay_texts(const Run& run) {
  RelayedAgent r(run);
  if (!korvel::testing::FakeRelay::wait_for([&] { return !r.relay.registrations().empty(); }, 60s)) {
    std::fprintf(stderr, "the agent did not register:\n%s", r.agent->err().c_str());
    return 1;
  }
  const long before = proc_status_kib(r.agent->pid(), "VmRSS");
  const long count = run.option("count", 6);
  const std::string openers(static_cast<std::size_t>(run.option("mib", 16)) << 20, '[');
  for (long i = 0; i < count; ++i) r.relay.send_text(openers);
  // A Ping behind the texts is answered once the agent has read past them; then an app through the same leg.
  r.relay.send_ping("after the texts");
  (void)korvel::testing::FakeRelay::wait_for(
      [&] {
        for (const auto& pong : r.relay.from_agent(korvel::testing::FakeWsConn::Kind::Pong)) {
          if (pong.data == "after the texts") return true;
        }
        return false;
      },
      600s);
  korvel::testing::TestClient app(r.relay.app_port());
  bool session = app.connect() && app.send_text(R"({"type":"connect","token":")" + r.settings.token() + "\"}") &&
                 app.handshake();
  if (session) {
    korvel::core::ClientMessage::Auth auth;
    auth.token = r.settings.token();
    session = app.send(auth) && app.recv_until<korvel::core::ServerMessage::AuthResult>(120s).has_value();
  }
  const long peak = proc_status_kib(r.agent->pid(), "VmHWM");
  std::printf("%ld relay texts of %zu MiB: peak resident memory %ld MiB (%ld MiB before them); session through "
              "the same leg afterwards: %s; registrations: %zu\n",
              count, openers.size() >> 20, peak / 1024, before / 1024, session ? "yes" : "no",
              r.relay.registrations().size());
  app.close();
  stop(*r.agent);
  return 0;
}

int input_key(const Run& run) {
  Settings settings;
  AgentProcess agent(settings.dir(), "agent", agent_options(run, settings));
  if (!wait_for([&] { return app_connects(settings, 2s); }, 60s)) {
    std::fprintf(stderr, "the agent did not come up:\n%s", agent.err().c_str());
    return 1;
  }
  korvel::testing::TestClient app(settings.port());
  auto auth = app.authenticate(settings.token(), korvel::testing::app_key(1), 20s);
  if (!auth || !auth->success) return 1;
  const std::size_t bytes = static_cast<std::size_t>(run.option("bytes", 9'000'000));
  const std::size_t before = agent.err().size();
  const auto start = Clock::now();
  (void)app.send(korvel::core::ClientMessage::InputKey{3003, "a", std::vector<std::string>(bytes / 2, "x")}, false,
                 std::nullopt, 120s);
  (void)app.send(korvel::core::ClientMessage::ListWindows{});
  const bool handled = app.recv_until<korvel::core::ServerMessage::WindowList>(600s).has_value();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t grown = agent.err().size() - before;
  std::printf("InputKey of %zu bytes (%zu unknown modifiers): %zu log bytes, %.6f per message byte; handled: %s "
              "after %.1f s; peak resident memory %ld MiB\n",
              bytes, bytes / 2, grown, static_cast<double>(grown) / static_cast<double>(bytes),
              handled ? "yes" : "no", seconds, proc_status_kib(agent.pid(), "VmHWM") / 1024);
  app.close();
  stop(agent);
  return 0;
}

int relay_loop(const Run& run) {
  RelayedAgent r(run);
  const auto seconds = std::chrono::seconds(run.option("seconds", 30));
  if (!korvel::testing::FakeRelay::wait_for([&] { return !r.relay.registrations().empty(); }, 60s)) {
    std::fprintf(stderr, "the agent did not register:\n%s", r.agent->err().c_str());
    return 1;
  }
  const auto start = r.relay.registrations().front().at;
  std::size_t served = 0;
  while (Clock::now() < start + seconds) {
    const auto registrations = r.relay.registrations();
    for (; served < registrations.size(); ++served) {
      const auto conn = registrations[served].conn;
      r.relay.matched(conn);
      r.relay.send_binary(std::string(1, '\0'), conn);
      r.relay.agent_gone(conn);
    }
    std::this_thread::sleep_for(5ms);
  }
  std::size_t within = 0;
  for (const auto& registration : r.relay.registrations()) within += registration.at < start + seconds;
  std::printf("one-byte relay loop: %zu registrations in %lld s\n", within, static_cast<long long>(seconds.count()));
  stop(*r.agent);
  return 0;
}

// The agent in a network namespace whose loopback holds `addresses`, pinned to a CPU when asked.
struct AgentInNamespace {
  AgentInNamespace(const Run& run, const std::vector<std::string>& addresses) {
    if (!ns.add("host")) throw std::runtime_error("cannot make a network namespace (needs root): " + ns.error());
    std::string batch;
    for (const auto& a : addresses) batch += "addr add " + a + "/128 dev lo nodad\n";
    const fs::path batch_file = settings.root() / "addresses";
    std::ofstream(batch_file) << batch;
    if (!ns.exec("host", "ip -6 -batch " + batch_file.string())) throw std::runtime_error(ns.error());
    const std::string ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    AgentProcess::Options options = agent_options(run, settings);
    options.command = {ip, "netns", "exec", ns.full("host")};
    if (const long cpu = run.option("cpu", -1); cpu >= 0) {
      options.command.insert(options.command.end(), {"taskset", "-c", std::to_string(cpu)});
    }
    options.command.push_back(run.agent);
    agent = std::make_unique<AgentProcess>(settings.dir(), "agent", options);
    const auto listening = agent->wait_listening(60s);
    if (!listening) throw std::runtime_error("the agent did not come up:\n" + agent->err());
    port = *listening;
  }
  // Connects from `from` with the token and `key`, authenticates and pings: whether the ping was answered.
  bool session(const std::string& from, std::uint8_t key, std::chrono::milliseconds limit = 20s) const {
    korvel::testing::TestClient app(port, from);
    auto auth = app.authenticate(settings.token(), korvel::testing::app_key(key), limit);
    if (!auth || !auth->success) return false;
    const bool answered = app.send(korvel::core::ClientMessage::LatencyPing{1}).has_value() &&
                          app.recv_until<korvel::core::ServerMessage::LatencyPong>(limit).has_value();
    app.close();
    return answered;
  }

  Settings settings;
  korvel::testing::NetNamespaces ns;
  std::unique_ptr<AgentProcess> agent;
  std::uint16_t port = 0;
};

int neighbour(const Run& run) {
  const long k = run.option("addresses", 200);
  const int connects = static_cast<int>(run.option("connects", 8));
  const std::string phone = "fd00:64::ca", client = "fd00:64::cb";
  std::vector<std::string> churners;
  for (long i = 1; i <= k; ++i) churners.push_back(fmt::format("fd00:64::{:x}", 0x1000 + i));
  std::vector<std::string> addresses = churners;
  addresses.insert(addresses.end(), {phone, client});
  AgentInNamespace host(run, addresses);
  int phone_ok = 0, client_ok = 0;
  double seconds = 0;
  std::size_t churned = 0;
  bool paired = false;
  const bool entered = host.ns.run_in("host", [&] {
    paired = host.session(phone, 1);
    if (!paired) return;
    korvel::testing::UpgradedChurn churn(host.port, churners, static_cast<int>(run.option("loops", 4)),
                                         churners.front());
    wait_for([&] { return churn.made_room() > 0; }, 60s);
    const auto start = Clock::now();
    const std::size_t before = churn.opened();
    for (int i = 0; i < connects; ++i) {
      client_ok += host.session(client, 2);
      phone_ok += host.session(phone, 1);
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    churned = churn.opened() - before;
  });
  if (!entered || !paired) {
    std::fprintf(stderr, "the phone could not pair:\n%s", host.agent->err().c_str());
    return 1;
  }
  std::printf("%ld addresses of fd00:64::/64 churned %zu upgraded connections in %.1f s (%.0f/s): paired phone %d "
              "of %d, token client %d of %d\n",
              k, churned, seconds, churned / seconds, phone_ok, connects, client_ok, connects);
  stop(*host.agent);
  return 0;
}

int guess_networks(const Run& run) {
  const long networks = run.option("networks", 3000);
  const auto span = std::chrono::seconds(run.option("seconds", 30));
  const int threads = static_cast<int>(run.option("threads", 8));
  const int rounds = 8;
  const std::string app_at = "fd00:ff::ca";
  std::vector<std::string> guessers;
  for (long i = 1; i <= networks; ++i) guessers.push_back(fmt::format("fd00:0:0:{:x}::1", i));
  std::vector<std::string> addresses = guessers;
  addresses.push_back(app_at);
  AgentInNamespace host(run, addresses);
  std::atomic<std::size_t> answered{0}, unanswered{0}, next{0};
  std::size_t answered_within = 0, unanswered_within = 0;
  std::atomic<bool> guessing{true};
  int app_ok = 0;
  std::vector<double> app_seconds;
  double seconds = 0;
  std::size_t log_bytes = 0;
  bool paired = false;
  const bool entered = host.ns.run_in("host", [&] {
    paired = host.session(app_at, 1);
    if (!paired) return;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        auto io = std::make_shared<korvel::testing::ClientIo>();
        while (guessing) {
          korvel::testing::TestClient wrong(io, host.port, guessers[next++ % guessers.size()]);
          auto auth = wrong.authenticate("not-the-token", korvel::testing::app_key(9), 20s);
          if (auth) {
            ++answered;
          } else {
            ++unanswered;
          }
        }
      });
    }
    const auto start = Clock::now();
    const std::size_t log_before = host.agent->err().size();
    const std::size_t answered_before = answered, unanswered_before = unanswered;
    for (int i = 0; i < rounds; ++i) {
      std::this_thread::sleep_until(start + span * i / rounds);
      const auto began = Clock::now();
      app_ok += host.session(app_at, 1);
      app_seconds.push_back(std::chrono::duration<double>(Clock::now() - began).count());
    }
    std::this_thread::sleep_until(start + span);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    answered_within = answered - answered_before;
    unanswered_within = unanswered - unanswered_before;
    log_bytes = host.agent->err().size() - log_before;
    guessing = false;
    for (auto& t : pool) t.join();
  });
  if (!entered || !paired) {
    std::fprintf(stderr, "the app could not pair:\n%s", host.agent->err().c_str());
    return 1;
  }
  std::sort(app_seconds.begin(), app_seconds.end());
  std::printf("%ld /64s guessing with %d threads for %.1f s: %zu wrong-token answers (%.1f/s; %zu guesses ended "
              "without one), %.0f log bytes a minute; the paired app: %d of %d sessions pinged, connect to pong "
              "%.3f s median, %.3f s longest\n",
              networks, threads, seconds, answered_within, answered_within / seconds, unanswered_within,
              log_bytes * 60.0 / seconds, app_ok, rounds, app_seconds[app_seconds.size() / 2], app_seconds.back());
  stop(*host.agent);
  // What the log says of the refusals: lines of its own, and the summaries.
  const std::string log = host.agent->err();
  std::size_t refusals = 0;
  for (auto at = log.find("Authentication failed: bad token"); at != std::string::npos;
       at = log.find("Authentication failed: bad token", at + 1)) {
    ++refusals;
  }
  std::printf("refusals logged line by line: %zu; summaries:\n", refusals);
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    if (line.find("Not logged one by one") != std::string::npos) std::printf("  %s\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--agent" && i + 1 < argc) {
      run.agent = argv[++i];
    } else if (arg.rfind("--", 0) == 0 && i + 1 < argc && !command.empty()) {
      run.options[arg.substr(2)] = std::strtol(argv[++i], nullptr, 10);
    } else if (command.empty()) {
      command = arg;
    } else {
      command.clear();
      break;
    }
  }
  const std::map<std::string, std::function<int(const Run&)>> commands = {
      {"churn", churn},           {"relay-texts", relay_texts},        {"input-key", input_key},
      {"relay-loop", relay_loop}, {"neighbour", neighbour}, {"guess-networks", guess_networks}};
  const auto it = commands.find(command);
  if (it == commands.end()) {
    std::fprintf(stderr,
                 "usage: korvel-hostile-probe [--agent PATH] churn [--loops N] [--connects N] | relay-texts "
                 "[--count N] [--mib N] | input-key [--bytes N] | relay-loop [--seconds N] | neighbour [--addresses K] "
                 "[--connects N] [--loops N] [--cpu C] | guess-networks [--networks N] [--seconds N] [--threads N] "
                 "[--cpu C]\n");
    return 2;
  }
  return it->second(run);
}
