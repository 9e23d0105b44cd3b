// The korvel-agent program driven from outside the way an attacker or a careless set-up meets it: floods of
// silent connections under a small open-file limit, churn from one address, from many of one IPv6 network and
// from a neighbour on the phone's IPv6 network (from one address and from two hundred), token guesses from
// thousands of networks, a hostile key message, korvel-watch on settings the agent
// refuses, settings removed while it runs, settings with huge values, settings, pin files and identity keys
// that are no file of theirs, a quit signal while start-up is stuck, a settings folder it cannot write, any
// free port, a port that is taken, settings others could read or change, and preferences that must stay in the
// agent's own folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/session/guess_budget.hpp"
#include "korvel-agent/session/unauthenticated_log.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/wire/fingerprint.hpp"
#include "testing/agent_process.hpp"
#include "testing/p2p/netns.hpp"
#include "testing/server_harness.hpp"
#include "testing/test_client.hpp"
#include "testing/upgraded_churn.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::file_mode;
using test::free_port;
using test::read_text;

class HostileUse : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-agent-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "settings";
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  // Settings with the defaults, a port and a token, written privately.
  core::Config write_settings(std::uint16_t port, std::string token = {}) {
    core::Config config = core::Config::make_default();
    config.port = port;
    if (!token.empty()) config.token = std::move(token);
    auto text = core::config::to_toml(config);
    EXPECT_TRUE(text);
    EXPECT_TRUE(core::write_file_atomic(dir_ / "config.toml",
                                        core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                       text->size())));
    return config;
  }

  // Output beside the settings folder, not in it.
  AgentProcess::Options private_output() const {
    AgentProcess::Options options;
    options.output_dir = root_;
    return options;
  }

  static bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
  }

  // Says that a case of a table was left out, and why: in the output and in the test's record.
  static void left_out(const std::string& name, const std::string& why) {
    std::cout << "[ LEFT OUT ] " << name << ": " << why << "\n";
    RecordProperty("left_out", name + ": " + why);
  }

  fs::path root_;
  fs::path dir_;
};

// Opens `count` TCP connections to the port that never send a byte; they stay open until the agent closes them.
// `opened` counts the attempts made so far.
// `count` connections to the agent from 127.0.3.2 that never send a byte.
std::vector<int> silent_connections(std::uint16_t port, int count, std::atomic<int>* opened) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000302);
    if (fd >= 0) (void)::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
    opened->fetch_add(1);
  }
  return fds;
}

TEST_F(HostileUse, SilentConnectionsUnderAnOpenFileLimitOf256DoNotLockOutTheApp) {
  const auto config = write_settings(free_port());
  AgentProcess::Options options;
  options.open_files = 256;
  AgentProcess agent(dir_, "agent", options);
  const auto port = agent.wait_listening(60s);
  ASSERT_TRUE(port) << agent.err();

  // 300 silent connections from an address of their own while the app connects, authenticates and lists the
  // windows: the app starts once the first 100 are open. (The app's connection stays at its first stage until
  // the agent reads its upgrade, and a flood from the app's own address may take that slot first.)
  std::vector<int> flood;
  std::atomic<int> opened{0};
  std::jthread flooding([&] { flood = silent_connections(*port, 300, &opened); });
  while (opened.load() < 100) std::this_thread::sleep_for(1ms);
  {
    testing::TestClient app(*port);
    auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
    ASSERT_TRUE(auth) << auth.error().to_string();
    ASSERT_TRUE(auth->success);
    ASSERT_TRUE(app.send(core::ClientMessage::ListWindows{}));
    auto list = app.recv_until<core::ServerMessage::WindowList>(20s);
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_FALSE(list->windows.empty());
    flooding.join();
    EXPECT_EQ(flood.size(), 300u);
    app.close();
  }
  // The connections past the limit were closed at once, and the agent never ran out of descriptors.
  EXPECT_TRUE(agent.wait_for_err("Too many connections waiting to authenticate (limit 64)", 20s)) << agent.err();
  EXPECT_EQ(agent.err().find("Too many open files"), std::string::npos);
  for (const int fd : flood) ::close(fd);

  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
}

TEST_F(HostileUse, ChurnFromOneAddressNeverClosesThePairedAppsConnections) {
  const auto config = write_settings(free_port());
  AgentProcess agent(dir_, "agent", private_output());
  const auto port = agent.wait_listening(60s);
  ASSERT_TRUE(port) << agent.err();
  {
    testing::TestClient pairing(*port);
    auto paired = pairing.authenticate(config.token, testing::app_key(1), 20s);
    ASSERT_TRUE(paired && paired->success);
    pairing.close();
  }

  // Four loops churn from 127.0.3.1; the paired app connects from 127.0.0.1 again and again meanwhile.
  testing::UpgradedChurn churn(*port, "127.0.3.1", 4);
  ASSERT_TRUE(testing::eventually([&] { return churn.made_room() > 0; }, 60s)) << "the churn never filled the limit";
  const auto started = std::chrono::steady_clock::now();
  const std::size_t opened_before = churn.opened();
  constexpr int kConnects = 8;
  int succeeded = 0;
  for (int i = 0; i < kConnects; ++i) {
    SCOPED_TRACE(i);
    testing::TestClient app(*port);
    auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
    EXPECT_TRUE(auth) << auth.error().to_string();
    if (!auth) continue;
    EXPECT_TRUE(auth->success);
    succeeded += auth->success;
    app.close();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t churned = churn.opened() - opened_before;
  churn.stop();
  EXPECT_EQ(succeeded, kConnects);
  std::cout << "paired app: " << succeeded << " of " << kConnects << " connects while 127.0.3.1 churned "
            << churned << " upgraded connections (" << static_cast<long>(churned / seconds) << "/s)\n";

  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
}

// The agent in a network namespace of the test's own, whose loopback holds `addresses` (all /128), while
// `churners` churn upgraded connections that stay silent (four loops) and `guesser`, when given, guesses
// tokens one attempt after another. Meanwhile a client with the token (its own key) from `client_at` and the
// paired app from `app_at` connect and ping, eight times each; the pings answered.
struct ChurnOutcome {
  int client_answered = 0;
  int app_answered = 0;
  std::size_t churned = 0;
  std::size_t made_room = 0;
  std::size_t guesses = 0;
  double seconds = 0;
};

class NamespaceChurn : public HostileUse {
 protected:
  static constexpr int kRounds = 8;

  std::optional<ChurnOutcome> run(const std::vector<std::string>& addresses, const std::vector<std::string>& churners,
                                  const std::string& client_at, const std::string& app_at,
                                  std::optional<std::string> guesser = std::nullopt) {
    testing::NetNamespaces ns;
    if (!ns.add("host")) {
      skipped_ = "cannot make a network namespace (needs root): " + ns.error();
      return std::nullopt;
    }
    std::string batch;
    for (const auto& a : addresses) batch += "addr add " + a + "/128 dev lo nodad\n";
    EXPECT_TRUE(ns.exec("host", "printf '" + batch + "' | ip -6 -batch -")) << ns.error();

    const auto config = write_settings(free_port());
    const std::string ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    AgentProcess::Options options = private_output();
    options.command = {ip, "netns", "exec", ns.full("host"), KORVEL_AGENT_BIN};
    AgentProcess agent(dir_, "agent", options);
    const auto port = agent.wait_listening(60s);
    EXPECT_TRUE(port) << agent.err();
    if (!port) return std::nullopt;

    const auto connect = [&](const std::string& host, std::uint8_t key, int i) {
      testing::TestClient app(*port, host);
      auto auth = app.authenticate(config.token, testing::app_key(key), 20s);
      if (!auth || !auth->success) return false;
      const bool answered = app.send(core::ClientMessage::LatencyPing{static_cast<std::uint64_t>(i)}).has_value() &&
                            app.recv_until<core::ServerMessage::LatencyPong>(20s).has_value();
      app.close();
      return answered;
    };
    // The paired app pins its key first.
    bool paired = false;
    EXPECT_TRUE(ns.run_in("host", [&] { paired = connect(app_at, 1, 0); }));
    EXPECT_TRUE(paired) << agent.err();
    if (!paired) return std::nullopt;

    ChurnOutcome outcome;
    std::unique_ptr<testing::UpgradedChurn> churn;
    std::atomic<bool> guessing{true};
    std::atomic<std::size_t> guesses{0};
    std::jthread guessing_thread;
    EXPECT_TRUE(ns.run_in("host", [&] {
      churn = std::make_unique<testing::UpgradedChurn>(*port, churners, 4, churners.front());
      if (guesser) {
        guessing_thread = std::jthread([&, from = *guesser] {
          while (guessing) {
            testing::TestClient wrong(*port, from);
            auto auth = wrong.authenticate("not-the-token", testing::app_key(9), 20s);
            guesses += auth.has_value();
          }
        });
      }
      if (!testing::eventually([&] { return churn->made_room() > 0; }, 60s)) return;
      const auto started = std::chrono::steady_clock::now();
      const std::size_t before = churn->opened();
      for (int i = 1; i <= kRounds; ++i) {
        outcome.client_answered += connect(client_at, 2, i);
        outcome.app_answered += connect(app_at, 1, i);
      }
      outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      outcome.churned = churn->opened() - before;
      churn->stop();
      guessing = false;
    }));
    guessing = false;
    if (guessing_thread.joinable()) guessing_thread.join();
    outcome.made_room = churn ? churn->made_room() : 0;
    outcome.guesses = guesses;
    EXPECT_GT(outcome.made_room, 0u) << "the churn never filled the limit";

    agent.signal(SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
    return outcome;
  }

  std::string skipped_;
};

TEST_F(NamespaceChurn, ChurnFromManyAddressesOfOneIpv6NetworkLocksNobodyElseOut) {
  // 200 addresses of one /64 churn; the paired app is on another /64, the token client on IPv4.
  std::vector<std::string> churners;
  for (int i = 1; i <= 200; ++i) churners.push_back(fmt::format("fd00:64::{:x}", 0x1000 + i));
  std::vector<std::string> addresses = churners;
  addresses.push_back("fd00:65::1");
  const auto outcome = run(addresses, churners, "127.0.0.1", "fd00:65::1");
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->client_answered, kRounds);
  EXPECT_EQ(outcome->app_answered, kRounds);
  std::cout << "churn from 200 addresses of fd00:64::/64: " << outcome->churned << " upgraded connections ("
            << static_cast<long>(outcome->churned / outcome->seconds) << "/s); answered: the client "
            << outcome->client_answered << " of " << kRounds << ", the paired app " << outcome->app_answered << " of "
            << kRounds << "\n";
}

TEST_F(NamespaceChurn, ANeighbourOnThePhonesIpv6NetworkLocksNeitherThePhoneNorATokenClientOut) {
  // One address of the phone's /64 churns and guesses tokens; the paired phone and a client with the token
  // (a device pairing anew) sit on the same /64, as on one Wi-Fi.
  const auto outcome = run({"fd00:64::1", "fd00:64::ca", "fd00:64::cb"}, {"fd00:64::1"}, "fd00:64::cb",
                           "fd00:64::ca", "fd00:64::1");
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->client_answered, kRounds);
  EXPECT_EQ(outcome->app_answered, kRounds);
  std::cout << "churn from fd00:64::1: " << outcome->churned << " upgraded connections ("
            << static_cast<long>(outcome->churned / outcome->seconds) << "/s), " << outcome->guesses
            << " wrong tokens answered; answered on fd00:64::/64: the token client " << outcome->client_answered
            << " of " << kRounds << ", the paired phone " << outcome->app_answered << " of " << kRounds << " in "
            << outcome->seconds << " s\n";
}

TEST_F(NamespaceChurn, ANeighbourHoldingASlotFromEachOf200AddressesOfThePhonesNetworkLeavesThePairedPhoneIn) {
  // Each of 200 addresses of the phone's /64 holds one pending connection at a time. The paired phone comes
  // back from the address it paired from; a client with the token, new to the network, beside it.
  std::vector<std::string> churners;
  for (int i = 1; i <= 200; ++i) churners.push_back(fmt::format("fd00:64::{:x}", 0x1000 + i));
  std::vector<std::string> addresses = churners;
  addresses.insert(addresses.end(), {"fd00:64::ca", "fd00:64::cb"});
  const auto outcome = run(addresses, churners, "fd00:64::cb", "fd00:64::ca");
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->app_answered, kRounds);
  std::cout << "churn from 200 addresses of fd00:64::/64: " << outcome->churned << " upgraded connections ("
            << static_cast<long>(outcome->churned / outcome->seconds) << "/s); answered: the paired phone "
            << outcome->app_answered << " of " << kRounds << ", the token client new to the network "
            << outcome->client_answered << " of " << kRounds << "\n";
}

TEST_F(NamespaceChurn, GuessesFromThousandsOfNetworksShareOneBudgetWhileThePairedAppGetsIn) {
  // Wrong tokens from 2,000 addresses, each of a /64 of its own (so no address or network of them is held
  // back on its own), as fast as four guessers can; the paired app at its address in the first of those /64s
  // connects, authenticates and pings meanwhile.
  testing::NetNamespaces ns;
  if (!ns.add("host")) GTEST_SKIP() << "cannot make a network namespace (needs root): " << ns.error();
  std::vector<std::string> guessers;
  for (int i = 1; i <= 2000; ++i) guessers.push_back(fmt::format("fd00:0:0:{:x}::1", i));
  const std::string app_at = "fd00:0:0:1::ca";
  std::string batch;
  for (const auto& a : guessers) batch += "addr add " + a + "/128 dev lo nodad\n";
  batch += "addr add " + app_at + "/128 dev lo nodad\n";
  const fs::path batch_file = root_ / "addresses";
  std::ofstream(batch_file) << batch;
  ASSERT_TRUE(ns.exec("host", "ip -6 -batch " + batch_file.string())) << ns.error();

  const auto config = write_settings(free_port());
  const std::string ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
  AgentProcess::Options options = private_output();
  options.command = {ip, "netns", "exec", ns.full("host"), KORVEL_AGENT_BIN};
  AgentProcess agent(dir_, "agent", options);
  const auto port = agent.wait_listening(60s);
  ASSERT_TRUE(port) << agent.err();

  const auto session = [&](int i) {
    testing::TestClient app(*port, app_at);
    auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
    if (!auth || !auth->success) return false;
    const bool answered = app.send(core::ClientMessage::LatencyPing{static_cast<std::uint64_t>(i)}).has_value() &&
                          app.recv_until<core::ServerMessage::LatencyPong>(20s).has_value();
    app.close();
    return answered;
  };
  std::atomic<std::size_t> answered{0}, next{0};
  std::atomic<bool> guessing{true};
  int app_answered = 0;
  double seconds = 0;
  ASSERT_TRUE(ns.run_in("host", [&] {
    if (!session(0)) return;  // the app pairs first
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto io = std::make_shared<testing::ClientIo>();
        while (guessing) {
          testing::TestClient wrong(io, *port, guessers[next++ % guessers.size()]);
          auto auth = wrong.authenticate("not-the-token", testing::app_key(9), 20s);
          if (auth) {
            EXPECT_FALSE(auth->success);
            ++answered;
          }
        }
      });
    }
    // The app's sessions, spread over at least five seconds of guessing.
    for (int i = 1; i <= kRounds; ++i) {
      std::this_thread::sleep_until(started + 5s * (i - 1) / (kRounds - 1));
      app_answered += session(i);
    }
    guessing = false;
    threads.clear();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }));
  EXPECT_EQ(app_answered, kRounds);
  // However many guesses the four make, the answers stay within what the one budget allows over the time they
  // took (twice that, for slack), and the log holds a few of them line by line.
  const auto elapsed = std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
  const std::size_t allowed = core::GuessBudget::allowance(elapsed);
  EXPECT_GT(answered.load(), 0u);
  EXPECT_LE(answered.load(), 2 * allowed);
  const std::string log = agent.err();
  std::size_t refusals_logged = 0;
  for (auto at = log.find("Authentication failed: bad token"); at != std::string::npos;
       at = log.find("Authentication failed: bad token", at + 1)) {
    ++refusals_logged;
  }
  EXPECT_LE(refusals_logged, core::UnauthenticatedLog::kDetailed * (1 + static_cast<std::size_t>(seconds / 60)));
  EXPECT_EQ(log.find("not-the-token"), std::string::npos);
  EXPECT_EQ(log.find(config.token), std::string::npos);
  std::cout << "2,000 /64s guessing for " << seconds << " s: " << answered << " wrong tokens answered ("
            << allowed << " allowed by the budget over that time), " << refusals_logged
            << " refusals logged line by line, " << log.size() << " log bytes; the paired app " << app_answered
            << " of " << kRounds << "\n";

  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
}

TEST_F(HostileUse, AKeyMessageWithMillionsOfModifiersBarelyGrowsTheLog) {
  const auto config = write_settings(free_port());
  AgentProcess agent(dir_, "agent", private_output());
  const auto port = agent.wait_listening(60s);
  ASSERT_TRUE(port) << agent.err();
  testing::TestClient app(*port);
  auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
  ASSERT_TRUE(auth && auth->success);

  constexpr std::size_t kMessageBytes = 9'000'000;
  const struct {
    const char* name;
    std::function<std::vector<std::string>()> modifiers;
  } cases[] = {
      {"9 MB of unknown names", [] { return std::vector<std::string>(kMessageBytes / 2, "x"); }},
      {"one unknown name of 9 MB", [] { return std::vector<std::string>{std::string(kMessageBytes, 'x')}; }},
      {"9 MB of known names", [] { return std::vector<std::string>(kMessageBytes / 5, "ctrl"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = agent.err().size();
    ASSERT_TRUE(app.send(core::ClientMessage::InputKey{3003, "a", c.modifiers()}, false, std::nullopt, 60s));
    // Messages are handled in order: the answer to the next one comes once the key is done with.
    ASSERT_TRUE(app.send(core::ClientMessage::ListWindows{}));
    auto list = app.recv_until<core::ServerMessage::WindowList>(60s);
    ASSERT_TRUE(list) << list.error().to_string();
    const std::size_t grown = agent.err().size() - before;
    EXPECT_LT(grown, 16u * 1024) << grown << " log bytes";
    std::cout << c.name << ": " << grown << " log bytes, " << static_cast<double>(grown) / kMessageBytes
              << " per message byte\n";
  }
  app.close();
  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
}

TEST_F(HostileUse, AHugeSettingsValueIsRefusedNamingItsKeyWithoutBeingRead) {
  // A small broken file gives the program's own footprint.
  test::write_text(dir_ / "config.toml", "port = \"not a number\"\n");
  AgentProcess small(dir_, "small", private_output());
  ASSERT_TRUE(exited_with(small.wait_exit(60s), 1)) << small.err();

  // Written in pieces: the program starts from a fork of this process, whose memory it shares until it runs.
  std::uintmax_t size = 0;
  {
    std::ofstream out(dir_ / "config.toml", std::ios::binary | std::ios::trunc);
    out << "port = 9876\ntoken = \"0123456789abcdef0123456789abcdef\"\nrelay_urls = [\"";
    const std::string piece(1'000'000, 'a');
    for (int i = 0; i < 50; ++i) out << piece;
    out << "\"]\n";
  }
  size = fs::file_size(dir_ / "config.toml");
  AgentProcess agent(dir_, "agent", private_output());
  ASSERT_TRUE(exited_with(agent.wait_exit(60s), 1)) << agent.err();
  EXPECT_NE(agent.err().find("Error: invalid settings file \"" + (dir_ / "config.toml").string() +
                             "\": the value of `relay_urls` makes the file larger than 1 MiB (" +
                             std::to_string(size) + " bytes)"),
            std::string::npos)
      << agent.err();
  // Not even a fraction of the value was held in memory; the file is left as it was.
  EXPECT_LT(agent.peak_kib(), small.peak_kib() + 25 * 1024) << agent.peak_kib() << " KiB against " << small.peak_kib();
  EXPECT_EQ(fs::file_size(dir_ / "config.toml"), size);
  EXPECT_FALSE(fs::exists(dir_ / "identity.key"));
}

TEST_F(HostileUse, SettingsThatAreNoFileAreRefusedNamingThemWithoutWaiting) {
  const fs::path file = dir_ / "config.toml";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(file); }},
      {"a device that never ends", [&] { fs::create_symlink("/dev/zero", file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.make();
    AgentProcess agent(dir_, "agent", private_output());
    const auto status = agent.wait_exit(60s);
    if (!status) {
      // Let a reader stuck on the pipe go.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(status) << "still starting:\n" << agent.err();
    EXPECT_TRUE(exited_with(status, 1)) << *status;
    EXPECT_NE(agent.err().find("Error: reading \"" + file.string() + "\": not a regular file"), std::string::npos)
        << agent.err();
    EXPECT_FALSE(fs::exists(dir_ / "identity.key"));
  }
}

// The agent's own words for why it refused to start, from its "Error: " line.
std::string refusal_of(const std::string& err) {
  const auto at = err.find("Error: ");
  if (at == std::string::npos) return {};
  const auto end = err.find('\n', at);
  return err.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

TEST_F(HostileUse, KorvelWatchRefusesSettingsTheAgentRefusesInItsWordsAtOnce) {
  constexpr uid_t kNobody = 65534;
  const fs::path file = dir_ / "config.toml";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
    bool needs_root = false;
    // What the agent says, where its start refuses the file before reading it (another user's file).
    std::string agent_says = why;
  } cases[] = {
      {"a pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "reading \"" + file.string() + "\": not a regular file"},
      {"a link to a device that never ends", [&] { fs::create_symlink("/dev/zero", file); },
       "reading \"" + file.string() + "\": not a regular file"},
      {"another user's file",
       [&] {
         write_settings(free_port());
         ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
       },
       "reading \"" + file.string() + "\": the file belongs to user 65534", true,
       "other users can change the settings and so the token: \"" + file.string() + "\" belongs to user 65534"},
      {"200 MB of zero bytes after a short token",
       [&] {
         std::ofstream(file, std::ios::binary) << "port = 9876\ntoken = \"abc\"";
         fs::resize_file(file, 200'000'000);  // sparse: nothing is written
       },
       "invalid settings file \"" + file.string() + "\": the file is larger than 1 MiB (200000000 bytes)"},
      {"200 MiB of zero bytes after a port without a line end",
       [&] {
         std::ofstream(file, std::ios::binary) << "token = \"0123456789abcdef0123456789abcdef\"\nport = 1234";
         fs::resize_file(file, 200 << 20);
       },
       "invalid settings file \"" + file.string() + "\": the file is larger than 1 MiB (209715200 bytes)"},
      {"a link to a file that is not there", [&] { fs::create_symlink("../dotfiles/korvel.toml", file); },
       "reading \"" + file.string() + "\": a link to \"../dotfiles/korvel.toml\", which does not exist"},
      {"a link to itself", [&] { fs::create_symlink("config.toml", file); },
       "reading \"" + file.string() + "\": a link that never reaches a file (a loop of links, or more than 40 in a row)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      left_out(c.name, "needs root to give the file to another user");
      continue;
    }
    fs::remove_all(file);
    c.make();
    const auto started = std::chrono::steady_clock::now();
    AgentProcess watch(dir_, "watch", {KORVEL_WATCH_BIN, "--list"});
    const auto status = watch.wait_exit(60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!status) {
      // Let a reader stuck on the pipe go.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(status) << "still reading:\n" << watch.err();
    EXPECT_TRUE(exited_with(status, 1)) << *status;
    EXPECT_EQ(watch.err(), "korvel-watch: " + c.why + "\n");
    // The agent says the same of the same file, and makes nothing in its place or behind it.
    const auto kind = fs::symlink_status(file).type();
    AgentProcess agent(dir_, "agent", private_output());
    ASSERT_TRUE(exited_with(agent.wait_exit(60s), 1)) << agent.err();
    EXPECT_EQ(refusal_of(agent.err()).rfind(c.agent_says, 0), 0u) << agent.err();
    EXPECT_EQ(fs::symlink_status(file).type(), kind);
    EXPECT_FALSE(fs::exists(root_ / "dotfiles"));
    EXPECT_FALSE(fs::exists(dir_ / "identity.key"));
    std::cout << c.name << ": korvel-watch --list exit " << (WIFEXITED(*status) ? WEXITSTATUS(*status) : -1)
              << " after " << seconds << " s, peak " << watch.peak_kib() << " KiB: " << watch.err();
  }
}

TEST_F(HostileUse, ASettingsFileRemovedWhileTheAgentRunsIsWrittenBackWithItsPortAndToken) {
  const auto config = write_settings(free_port(), "the-token-the-phone-holds-0123456");
  const fs::path file = dir_ / "config.toml";
  std::uint16_t port = 0;
  {
    AgentProcess agent(dir_, "agent", private_output());
    const auto listening = agent.wait_listening(60s);
    ASSERT_TRUE(listening) << agent.err();
    port = *listening;
    testing::TestClient app(port);
    auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
    ASSERT_TRUE(auth && auth->success);
    // Removed (a sync tool, an editor's save between its steps), then a preference; twice.
    for (const char* terminal : {"WezTerm", "kitty"}) {
      SCOPED_TRACE(terminal);
      ASSERT_TRUE(fs::remove(file));
      ASSERT_TRUE(app.send(core::ClientMessage::SetPreferredTerminal{terminal}));
      auto answer = app.recv_until<core::ServerMessage::TerminalPreference>(20s);
      ASSERT_TRUE(answer) << answer.error().to_string() << agent.err();
      EXPECT_EQ(answer->preferred_terminal, terminal);
      auto written = core::Config::load(file);
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(written->port, port);
      EXPECT_EQ(written->token, config.token);
      EXPECT_EQ(written->preferred_terminal, terminal);
      EXPECT_EQ(file_mode(file), 0600u);
      std::cout << "config.toml written back after removal: port " << written->port << " (agent listens on "
                << port << "), token " << (written->token == config.token ? "the running one" : "A NEW ONE")
                << ", preferred_terminal " << *written->preferred_terminal << "\n";
    }
    EXPECT_TRUE(agent.wait_for_err("was missing; writing the settings the agent runs with again", 20s));
    app.close();
    agent.signal(SIGTERM);
    ASSERT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
  }
  // After the next start the phone's port and token still work.
  AgentProcess again(dir_, "again", private_output());
  const auto listening = again.wait_listening(60s);
  ASSERT_TRUE(listening) << again.err();
  EXPECT_EQ(*listening, port);
  testing::TestClient app(*listening);
  auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
  ASSERT_TRUE(auth) << auth.error().to_string();
  EXPECT_TRUE(auth->success);
  app.close();
  again.signal(SIGTERM);
  EXPECT_TRUE(exited_with(again.wait_exit(30s), 0)) << again.err();
}

// What the pin file and the identity key may turn out to be instead of a key file. Each makes `file`.
struct NoKeyFile {
  const char* name;
  std::function<void(const fs::path& file)> make;
  std::string why;  // what the refusal says after the path
  bool needs_root = false;
};

std::vector<NoKeyFile> no_key_files(std::string larger_than_any) {
  constexpr uid_t kNobody = 65534;
  return {
      {"a pipe nobody writes to", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to a device that never ends", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "not a regular file"},
      {"a link to a file of another user",
       [](const fs::path& f) {
         const fs::path theirs = f.parent_path().parent_path() / "theirs";
         std::ofstream(theirs, std::ios::binary) << std::string(32, 'k');
         ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
         fs::create_symlink(theirs, f);
       },
       "the file belongs to user 65534", true},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
      {"a link to a file that is not there", [](const fs::path& f) { fs::create_symlink("gone", f); },
       "a link to \"gone\", which does not exist"},
      {"a link to itself", [](const fs::path& f) { fs::create_symlink(f.filename(), f); },
       "a link that never reaches a file (a loop of links, or more than 40 in a row)"},
      {"a file of 200 MB",
       [](const fs::path& f) {
         std::ofstream(f, std::ios::binary) << "k";
         fs::resize_file(f, 200'000'000);  // sparse: nothing is written
       },
       "the file is larger than any " + larger_than_any + " (200000000 bytes)"},
  };
}

TEST_F(HostileUse, AnIdentityKeyThatIsNoKeyFileStopsTheStartNamingIt) {
  const fs::path file = dir_ / "identity.key";
  for (const auto& c : no_key_files("key")) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      left_out(c.name, "needs root to give the file to another user");
      continue;
    }
    write_settings(free_port());
    c.make(file);
    const auto kind = fs::symlink_status(file).type();
    AgentProcess agent(dir_, "agent", private_output());
    const auto status = agent.wait_exit(60s);
    if (!status) {
      agent.signal(SIGTERM);
      ADD_FAILURE() << "still running:\n" << agent.err();
      continue;
    }
    EXPECT_TRUE(exited_with(status, 1)) << *status;
    EXPECT_NE(agent.err().find("Error: failed to read identity key: reading \"" + file.string() + "\": " + c.why),
              std::string::npos)
        << agent.err();
    // Not replaced by a new key either.
    EXPECT_EQ(fs::symlink_status(file).type(), kind);
    std::cout << c.name << ": exit 1, peak " << agent.peak_kib() << " KiB\n";
    fs::remove_all(file);
    fs::remove_all(root_ / "theirs");
  }
}

TEST_F(HostileUse, APinFileThatIsNoKeyFileRefusesEachAuthAndTheAgentStillQuits) {
  const fs::path file = dir_ / "paired_app_pubkey";
  for (const auto& c : no_key_files("pin")) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      left_out(c.name, "needs root to give the file to another user");
      continue;
    }
    const auto config = write_settings(free_port());
    c.make(file);
    const auto kind = fs::symlink_status(file).type();
    AgentProcess agent(dir_, "agent", private_output());
    const auto port = agent.wait_listening(60s);
    ASSERT_TRUE(port) << agent.err();
    // More attempts than the runtime has threads: none of them holds one.
    for (int i = 0; i < 9; ++i) {
      testing::TestClient app(*port);
      auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
      ASSERT_TRUE(auth) << i << ": " << auth.error().to_string();
      EXPECT_FALSE(auth->success);
      EXPECT_EQ(auth->error, "pairing store unreadable");
    }
    EXPECT_NE(agent.err().find("Authentication failed: pairing store unreadable: reading \"" + file.string() +
                               "\": " + c.why),
              std::string::npos)
        << agent.err();
    EXPECT_EQ(fs::symlink_status(file).type(), kind);  // left as it was

    const auto asked = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    const auto status = agent.wait_exit(30s);
    const double quit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(exited_with(status, 0)) << agent.err();
    std::cout << c.name << ": 9 of 9 answered with the refusal; quit " << quit_s << " s after SIGTERM; peak "
              << agent.peak_kib() << " KiB\n";
    fs::remove_all(file);
    fs::remove_all(root_ / "theirs");
  }
}

TEST_F(HostileUse, AQuitSignalEndsAStartUpThatIsStuck) {
  write_settings(free_port());
  // A scene file that is a pipe nobody writes to: start-up waits for it for ever.
  const fs::path scene = root_ / "scene.json";
  ASSERT_EQ(::mkfifo(scene.c_str(), 0600), 0);
  AgentProcess::Options options;
  options.env["KORVEL_SIM_SCENE"] = scene.string();
  AgentProcess agent(dir_, "agent", options);
  // The program has opened the pipe once a writer can open it without waiting; the writer end stays open and
  // silent, so start-up now waits for the scene's first byte.
  int writer = -1;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while ((writer = ::open(scene.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < give_up && !agent.wait_exit(0ms)) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(writer, 0) << "the program never opened the scene:\n" << agent.err();
  agent.signal(SIGTERM);
  const auto status = agent.wait_exit(10s);
  ::close(writer);
  ASSERT_TRUE(status) << "still running after SIGTERM:\n" << agent.err();
  EXPECT_TRUE(exited_with(status, 0)) << *status;
  EXPECT_FALSE(agent.group_alive());
  EXPECT_NE(agent.err().find("Received SIGTERM; quitting"), std::string::npos) << agent.err();
  EXPECT_EQ(agent.err().find("WebSocket server listening"), std::string::npos) << agent.err();
}

// Whether a user other than the owner may run the program (every folder on its way searchable by others).
bool others_can_run(const fs::path& program) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  for (fs::path folder = program.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (folder == folder.root_path()) break;
  }
  return true;
}

TEST_F(HostileUse, ASettingsFolderItCannotWriteIsAnErrorAndNotASecondInstance) {
  write_settings(free_port());
  AgentProcess::Options options = private_output();
  fs::path lock = dir_ / "agent.lock";
  std::string cause = "Permission denied (os error 13)";
  if (::geteuid() != 0) {
    ::chmod(dir_.c_str(), 0500);
  } else if (others_can_run(KORVEL_AGENT_BIN)) {
    // As the folder's owner, but not root (root may write anywhere).
    constexpr uid_t kNobody = 65534;
    options.user = std::pair<uid_t, gid_t>{kNobody, kNobody};
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((dir_ / "config.toml").c_str(), kNobody, kNobody), 0);
    ::chmod(root_.c_str(), 0755);
    ::chmod(dir_.c_str(), 0500);
  } else {
    // Another user cannot reach the program here: a lock file that is a folder fails to open for root too.
    fs::create_directory(lock);
    cause = "Is a directory (os error 21)";
  }
  AgentProcess agent(dir_, "agent", options);
  const auto status = agent.wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_with(status, 1)) << *status << "\n" << agent.err();
  EXPECT_NE(agent.err().find("Error: cannot open the single-instance lock \"" + lock.string() + "\": " + cause),
            std::string::npos)
      << agent.err();
  EXPECT_EQ(agent.err().find("Another agent instance"), std::string::npos) << agent.err();
}

// The text of every pairing card for a local address, as an independent reader decodes it.
std::vector<std::string> direct_cards(const fs::path& folder) {
  std::vector<std::string> payloads;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("qrcode-") || name == "qrcode-relay.png") continue;
    payloads.push_back(test::zbar_decode(entry.path()).value_or("(unreadable " + name + ")"));
  }
  return payloads;
}

TEST_F(HostileUse, PortZeroShowsAndEncodesThePortActuallyBound) {
  const auto config = write_settings(0);
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    AgentProcess agent(dir_, run, private_output());
    const auto port = agent.wait_listening(60s);
    ASSERT_TRUE(port) << agent.err();
    ASSERT_NE(*port, 0);
    const std::string bound = std::to_string(*port);
    // The banner comes from the main thread and may follow the listening line: its last line closes it.
    ASSERT_TRUE(agent.wait_for_out("\n" + std::string(29, '=') + "\n", 60s)) << agent.out();
    EXPECT_NE(agent.out().find("\nPort: " + bound + "\n"), std::string::npos) << agent.out();
    EXPECT_EQ(agent.out().find(":0?"), std::string::npos) << agent.out();
    EXPECT_EQ(agent.err().find(":0?token"), std::string::npos) << agent.err();
    EXPECT_NE(agent.err().find("Port 0 in the settings: serving on free port " + bound), std::string::npos);

    // Every card (those of an earlier start included) names this port; so does every connect line.
    const auto cards = direct_cards(dir_);
    for (const auto& payload : cards) {
      EXPECT_TRUE(payload.ends_with(":" + bound + "?token=" + config.token)) << payload;
    }
    for (const std::string& text : {agent.out(), agent.err()}) {
      for (auto at = text.find("Connect: "); at != std::string::npos; at = text.find("Connect: ", at + 1)) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const auto query = line.find("?token=***");
        ASSERT_NE(query, std::string::npos) << line;
        EXPECT_EQ(line.substr(line.rfind(':', query) + 1, query - line.rfind(':', query) - 1), bound) << line;
      }
    }
    if (cards.empty()) std::cout << "(no local address here: no pairing card to decode)\n";

    testing::TestClient app(*port);
    auto auth = app.authenticate(config.token);
    ASSERT_TRUE(auth) << auth.error().to_string();
    EXPECT_TRUE(auth->success);
    app.close();

    agent.signal(SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
    EXPECT_EQ(read_text(dir_ / "config.toml").find("port = 0\n"), 0u) << "the setting itself stays 0";
  }
}

TEST_F(HostileUse, SettingsOthersCouldReadAreMadePrivateAndAShortTokenIsWarnedAbout) {
  write_settings(free_port(), "a");
  ::chmod((dir_ / "config.toml").c_str(), 0644);
  ::chmod(dir_.c_str(), 0755);
  AgentProcess agent(dir_, "agent", private_output());
  ASSERT_TRUE(agent.wait_listening(60s)) << agent.err();
  EXPECT_EQ(file_mode(dir_), 0700u);
  EXPECT_EQ(file_mode(dir_ / "config.toml"), 0600u);
  const std::string log = agent.err();
  EXPECT_NE(log.find("Others could read the settings, which hold the token: changed \"" + dir_.string() +
                     "\" from 0755 to 0700 and \"" + (dir_ / "config.toml").string() + "\" from 0644 to 0600"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The token in the settings has only 1 characters; one of at least 16 is much harder to guess"),
            std::string::npos)
      << log;
  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();

  // Private settings are left alone and not reported.
  AgentProcess again(dir_, "again", private_output());
  ASSERT_TRUE(again.wait_listening(60s)) << again.err();
  EXPECT_EQ(again.err().find("Others could read"), std::string::npos);
  again.signal(SIGTERM);
  EXPECT_TRUE(exited_with(again.wait_exit(30s), 0)) << again.err();
}

TEST_F(HostileUse, SettingsOtherUsersCanChangeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the settings to another user";
  constexpr uid_t kNobody = 65534;
  const fs::path file = dir_ / "config.toml";
  const struct {
    const char* name;
    bool as_nobody;  // the agent runs as another user than the one of the settings
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"another user's settings in their world-writable folder", false,
       [&] {
         ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
         ::chmod(dir_.c_str(), 0777);
         ::chmod(file.c_str(), 0666);
       },
       "the folder \"" + dir_.string() + "\" belongs to user 65534 and \"" + file.string() +
           "\" belongs to user 65534"},
      {"another user's private file in the agent's own folder", false,
       [&] { ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0); },
       "\"" + file.string() + "\" belongs to user 65534"},
      {"root's settings that anyone may write, for an agent that cannot make them private", true,
       [&] {
         ::chmod(root_.c_str(), 0755);
         ::chmod(dir_.c_str(), 0777);
         ::chmod(file.c_str(), 0666);
       },
       "the folder \"" + dir_.string() + "\" is writable by others (mode 0777) and \"" + file.string() +
           "\" is writable by others (mode 0666)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && !others_can_run(KORVEL_AGENT_BIN)) {
      std::cout << "(another user cannot reach the program here: " << c.name << " left out)\n";
      continue;
    }
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    ::chmod(dir_.c_str(), 0700);
    write_settings(free_port());
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    c.make();
    AgentProcess::Options options = private_output();
    if (c.as_nobody) options.user = std::pair<uid_t, gid_t>{kNobody, kNobody};
    AgentProcess agent(dir_, "agent", options);
    const auto status = agent.wait_exit(60s);
    ASSERT_TRUE(status) << "serving:\n" << agent.err();
    EXPECT_TRUE(exited_with(status, 1)) << *status;
    EXPECT_NE(agent.err().find("Error: other users can change the settings and so the token: " + c.why +
                               ". Make the folder and \"config.toml\" yours and private"),
              std::string::npos)
        << agent.err();
    EXPECT_EQ(agent.err().find("WebSocket server listening"), std::string::npos);
  }
}

TEST_F(HostileUse, PreferencesStayInTheSettingsFolderTheAgentWasGiven) {
  const auto config = write_settings(free_port());
  const fs::path home = root_ / "home";
  fs::create_directory(home);
  AgentProcess::Options options = private_output();
  options.env["HOME"] = home.string();
  options.env["XDG_CONFIG_HOME"] = "";
  AgentProcess agent(dir_, "agent", options);
  const auto port = agent.wait_listening(60s);
  ASSERT_TRUE(port) << agent.err();
  testing::TestClient app(*port);
  auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
  ASSERT_TRUE(auth && auth->success);

  // The preference is saved (its answer comes after the save), read back, and used by a terminal launch.
  ASSERT_TRUE(app.send(core::ClientMessage::SetPreferredTerminal{"Ghostty"}));
  auto saved = app.recv_until<core::ServerMessage::TerminalPreference>(20s);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(saved->preferred_terminal, "Ghostty");
  auto own = core::Config::load(dir_ / "config.toml");
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(own->preferred_terminal, "Ghostty");
  EXPECT_EQ(own->token, config.token);
  ASSERT_TRUE(app.send(core::ClientMessage::OpenTerminal{}));
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(dir_ / "last-terminal"); }, 20s)) << agent.err();
  EXPECT_EQ(read_text(dir_ / "last-terminal"), "Ghostty");
  ASSERT_TRUE(app.send(core::ClientMessage::TerminalPreferenceRequest{}));
  auto asked = app.recv_until<core::ServerMessage::TerminalPreference>(20s);
  ASSERT_TRUE(asked) << asked.error().to_string();
  EXPECT_EQ(asked->preferred_terminal, "Ghostty");
  // Nothing was written under the user's own configuration folder.
  EXPECT_FALSE(fs::exists(home / ".config")) << "written outside the settings folder";
  app.close();
  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
}

TEST_F(HostileUse, APortThatIsTakenIsSaidSoAndServedOnceItIsFree) {
  // Another program holds the port.
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof any;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length);
  const std::uint16_t port = ntohs(any.sin6_port);
  const auto config = write_settings(port);

  AgentProcess agent(dir_, "agent", private_output());
  ASSERT_TRUE(testing::eventually([&] { return agent.out().find("=============================\n") != std::string::npos; }, 60s))
      << agent.err();
  EXPECT_NE(agent.out().find("\nPort: " + std::to_string(port) + " (not listening: the port cannot be bound; retrying)\n"),
            std::string::npos)
      << agent.out();
  EXPECT_NE(agent.err().find("Port " + std::to_string(port) + " cannot be listened on"), std::string::npos)
      << agent.err();

  ::close(holder);
  // The server's next try takes the port.
  const auto authenticated = [&] {
    testing::TestClient app(port);
    auto auth = app.authenticate(config.token, testing::app_key(1), 2s);
    return auth && auth->success;
  };
  EXPECT_TRUE(testing::eventually(authenticated, 60s)) << agent.err();
  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
}

// The agent's identity as a phone learns it in the handshake, and whether the token is still taken.
struct SeenAgent {
  std::optional<core::Key32> key;
  bool token_taken = false;
};
SeenAgent seen_agent(std::uint16_t port, const std::string& token) {
  testing::TestClient app(port);
  auto auth = app.authenticate(token, testing::app_key(1), 20s);
  SeenAgent seen{app.agent_key(), auth && auth->success};
  app.close();
  return seen;
}

std::string fingerprint_of(const std::optional<core::Key32>& key) {
  return key ? core::fingerprint_hex(core::ByteView(key->data(), key->size())) : std::string("(none)");
}

TEST_F(HostileUse, ASettingsFolderRemovedWhileTheAgentRunsKeepsItsIdentityAndLetsNoSecondAgentIn) {
  const auto config = write_settings(free_port(), "the-token-the-phone-holds-0123456");
  AgentProcess agent(dir_, "agent", private_output());
  const auto port = agent.wait_listening(60s);
  ASSERT_TRUE(port) << agent.err();
  testing::TestClient app(*port);
  auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
  ASSERT_TRUE(auth && auth->success);
  const auto identity = app.agent_key();
  ASSERT_TRUE(identity);
  std::cout << "identity at the start: " << fingerprint_of(identity) << "\n";

  // A second agent on the folder while the first runs: kept out whether the folder is gone (and this start
  // makes it again), made again by the first agent, or gone once more.
  const auto second_is_kept_out = [&](const std::string& name) {
    AgentProcess second(dir_, name, private_output());
    const auto status = second.wait_exit(60s);
    if (!status) second.signal(SIGKILL);
    EXPECT_TRUE(exited_with(status, 0)) << second.err();
    EXPECT_NE(second.err().find("Another agent instance already holds \"" + (dir_ / "agent.lock").string() +
                                "\"; exiting this duplicate"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.err().find("Config loaded"), std::string::npos) << second.err();
  };
  for (const char* terminal : {"WezTerm", "kitty"}) {
    SCOPED_TRACE(terminal);
    fs::remove_all(dir_);
    second_is_kept_out(std::string("second-while-gone-") + terminal);
    ASSERT_TRUE(app.send(core::ClientMessage::SetPreferredTerminal{terminal}));
    auto answer = app.recv_until<core::ServerMessage::TerminalPreference>(20s);
    ASSERT_TRUE(answer) << answer.error().to_string() << agent.err();
    EXPECT_EQ(answer->preferred_terminal, terminal);
    // Written back together: the settings the agent serves with, and its identity key.
    auto written = core::Config::load(dir_ / "config.toml");
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->token, config.token);
    EXPECT_EQ(written->port, *port);
    EXPECT_TRUE(fs::exists(dir_ / "identity.key")) << agent.err();
    EXPECT_EQ(file_mode(dir_ / "identity.key"), 0600u);
    second_is_kept_out(std::string("second-after-") + terminal);
  }
  EXPECT_TRUE(agent.wait_for_err("was missing; writing the key the agent runs with again", 20s)) << agent.err();
  // The agent still serves its phone.
  ASSERT_TRUE(app.send(core::ClientMessage::LatencyPing{1}));
  EXPECT_TRUE(app.recv_until<core::ServerMessage::LatencyPong>(20s)) << agent.err();
  app.close();
  agent.signal(SIGTERM);
  ASSERT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();

  // After a restart the phone meets the same agent, with the same token, port and preference.
  AgentProcess again(dir_, "again", private_output());
  const auto listening = again.wait_listening(60s);
  ASSERT_TRUE(listening) << again.err();
  EXPECT_EQ(*listening, *port);
  const SeenAgent seen = seen_agent(*listening, config.token);
  std::cout << "identity after the folder's removal and a restart: " << fingerprint_of(seen.key) << " ("
            << (seen.key == identity ? "the same" : "A NEW ONE: the phone must pair again") << "), token "
            << (seen.token_taken ? "taken" : "REFUSED") << "\n";
  EXPECT_EQ(seen.key, identity);
  EXPECT_TRUE(seen.token_taken);
  EXPECT_NE(again.err().find("Loaded identity key from"), std::string::npos) << again.err();
  again.signal(SIGTERM);
  EXPECT_TRUE(exited_with(again.wait_exit(30s), 0)) << again.err();
}

TEST_F(HostileUse, ASettingsFileThatIsTheUsersOwnLinkStaysALinkAndGetsThePreferences) {
  // The settings kept with the user's dotfiles, linked into the settings folder by a relative link.
  const fs::path dotfiles = root_ / "dotfiles" / "korvel.toml";
  fs::create_directory(root_ / "dotfiles");
  const auto config = write_settings(free_port());
  fs::rename(dir_ / "config.toml", dotfiles);
  fs::create_symlink("../dotfiles/korvel.toml", dir_ / "config.toml");
  for (const char* terminal : {"WezTerm", "kitty"}) {
    SCOPED_TRACE(terminal);
    AgentProcess agent(dir_, std::string("agent-") + terminal, private_output());
    const auto port = agent.wait_listening(60s);
    ASSERT_TRUE(port) << agent.err();
    testing::TestClient app(*port);
    auto auth = app.authenticate(config.token, testing::app_key(1), 20s);
    ASSERT_TRUE(auth && auth->success);
    ASSERT_TRUE(app.send(core::ClientMessage::SetPreferredTerminal{terminal}));
    auto answer = app.recv_until<core::ServerMessage::TerminalPreference>(20s);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->preferred_terminal, terminal);
    // The switch of the official relays rewrites the file too: both went through the link.
    app.close();
    agent.signal(SIGTERM);
    ASSERT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();

    EXPECT_TRUE(fs::is_symlink(dir_ / "config.toml"));
    EXPECT_EQ(fs::read_symlink(dir_ / "config.toml"), "../dotfiles/korvel.toml");
    auto kept = core::Config::load(dotfiles);
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(kept->preferred_terminal, terminal);
    EXPECT_EQ(kept->token, config.token);
  }
  // A later edit of the dotfiles copy is what the next start serves.
  auto edited = core::Config::load(dotfiles);
  ASSERT_TRUE(edited);
  edited->token = "edited-in-the-dotfiles-0123456789";
  ASSERT_TRUE(edited->save(dotfiles));
  AgentProcess agent(dir_, "after-the-edit", private_output());
  const auto port = agent.wait_listening(60s);
  ASSERT_TRUE(port) << agent.err();
  EXPECT_TRUE(seen_agent(*port, "edited-in-the-dotfiles-0123456789").token_taken) << agent.err();
  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
}

// The agent and korvel-watch started as `env -i PATH=/usr/bin:/bin` starts them, in an empty folder of
// their user's, with a password database of the test's own (the system's is left as it is).
class WithoutHome : public HostileUse {
 protected:
  static constexpr uid_t kUser = 61234;

  void SetUp() override {
    HostileUse::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the password database is replaced in a mount namespace";
    // Another user, where another user can run the programs here; root otherwise.
    uid_ = others_can_run(KORVEL_AGENT_BIN) && others_can_run(KORVEL_WATCH_BIN) ? kUser : 0;
    ::chmod(root_.c_str(), 0755);
    home_ = root_ / "home";
    for (const fs::path& folder : {home_, root_ / "here", root_ / "there"}) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), uid_, uid_), 0);
    }
    ::chmod(home_.c_str(), 0700);
  }

  // A password database with `home` as the user's home folder; none: no entry for the user at all.
  fs::path passwd_with(const std::optional<std::string>& home) {
    std::string text;
    std::istringstream system(read_text("/etc/passwd"));
    for (std::string line; std::getline(system, line);) {
      if (line.find(":x:" + std::to_string(uid_) + ":") == std::string::npos) text += line + "\n";
    }
    if (home) text += fmt::format("{0}:x:{1}:{1}:test:{2}:/bin/sh\n", uid_ == 0 ? "root" : "korvel-test", uid_, *home);
    const fs::path file = root_ / "passwd";
    test::write_text(file, text);
    ::chmod(file.c_str(), 0644);
    return file;
  }

  // `program` as `env -i PATH=/usr/bin:/bin` starts it in `cwd`, with `passwd` and `home` in HOME (none:
  // unset).
  AgentProcess::Options bare(const std::vector<std::string>& program, const fs::path& cwd, const fs::path& passwd,
                             const std::optional<std::string>& home) {
    AgentProcess::Options options = private_output();
    options.bare_env = true;
    options.cwd = cwd;
    options.passwd = passwd;
    if (uid_ != 0) options.user = std::pair<uid_t, gid_t>{uid_, uid_};
    options.command = program;
    if (home && home->empty()) {
      // Set, but empty (the options' own variables cannot be).
      options.command.insert(options.command.begin(), {"/usr/bin/env", "HOME="});
    } else if (home) {
      options.env["HOME"] = *home;
    }
    return options;
  }

  // Settings of the user's own in their home's settings folder, on a free port.
  core::Config user_settings() {
    const fs::path folder = home_ / ".config" / "korvel-ui";
    fs::create_directories(folder);
    const core::Config config = write_settings(free_port());
    fs::rename(dir_ / "config.toml", folder / "config.toml");
    for (const fs::path& p : {home_ / ".config", folder, folder / "config.toml"}) ::chown(p.c_str(), uid_, uid_);
    ::chmod(folder.c_str(), 0700);
    return config;
  }

  // What was made in a folder the programs were started in.
  static std::vector<std::string> made_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }

  uid_t uid_ = 0;
  fs::path home_;
};

TEST_F(WithoutHome, TheSettingsFolderIsInTheUsersHomeFromThePasswordDatabaseWhereverTheAgentStarts) {
  const core::Config config = user_settings();
  const fs::path settings = home_ / ".config" / "korvel-ui";
  const fs::path passwd = passwd_with(home_.string());
  const struct {
    const char* name;
    fs::path cwd;
    std::optional<std::string> home;  // HOME; none: unset
  } cases[] = {
      {"HOME unset", root_ / "here", std::nullopt},
      {"HOME empty", root_ / "there", ""},
      {"HOME relative", root_ / "here", "home"},
  };
  std::optional<core::Key32> identity;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(dir_, std::string("agent-") + c.name, bare({KORVEL_AGENT_BIN}, c.cwd, passwd, c.home));
    const auto port = agent.wait_listening(60s);
    ASSERT_TRUE(port) << agent.err();
    EXPECT_EQ(*port, config.port);
    EXPECT_NE(agent.err().find("Config loaded from \"" + (settings / "config.toml").string() + "\""), std::string::npos)
        << agent.err();
    const SeenAgent seen = seen_agent(*port, config.token);
    EXPECT_TRUE(seen.token_taken);
    if (!identity) identity = seen.key;
    EXPECT_EQ(seen.key, identity) << "another identity when started elsewhere";
    if (c.home && !c.home->empty()) {
      EXPECT_NE(agent.err().find("HOME (\"home\") is not an absolute path; using the home folder \"" + home_.string() +
                                 "\" of the password database"),
                std::string::npos)
          << agent.err();
    }

    // korvel-watch finds the same settings.
    AgentProcess watch(dir_, std::string("watch-") + c.name, bare({KORVEL_WATCH_BIN, "--list"}, c.cwd, passwd, c.home));
    const auto watched = watch.wait_exit(60s);
    EXPECT_TRUE(exited_with(watched, 0)) << watch.err();
    EXPECT_NE(watch.out().find("terminal"), std::string::npos) << watch.out() << watch.err();

    agent.signal(SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(30s), 0)) << agent.err();
    EXPECT_EQ(made_in(c.cwd), std::vector<std::string>{}) << "made in the folder it was started in";
    std::cout << c.name << ", started in " << c.cwd << ": settings in " << settings << ", identity "
              << fingerprint_of(seen.key) << "\n";
  }
  EXPECT_TRUE(fs::exists(settings / "identity.key"));
  struct stat st{};
  ASSERT_EQ(::stat((settings / "identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
}

TEST_F(WithoutHome, WithoutAHomeFolderBothProgramsExitSayingWhyAndMakeNothing) {
  const std::string because = "cannot find the settings folder (set HOME to your home folder, or TARVO_CONFIG_DIR "
                              "to the settings folder): ";
  const std::string user = std::to_string(uid_);
  const struct {
    const char* name;
    std::optional<std::string> home;         // HOME; none: unset
    std::optional<std::string> passwd_home;  // the entry's home; none: no entry
    std::string why;
  } cases[] = {
      {"no HOME and no entry", std::nullopt, std::nullopt,
       "HOME is not set: the password database has no entry for user " + user},
      {"no HOME and an entry without a home", std::nullopt, "",
       "HOME is not set: the password database gives user " + user +
           " the home folder \"\", which is not an absolute path"},
      {"a relative HOME and an entry with a relative home", "home", "home",
       "HOME (\"home\") is not an absolute path: the password database gives user " + user +
           " the home folder \"home\", which is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.passwd_home && uid_ == 0) {
      // The system's own lookup may give root an entry of its own making (with the real home).
      left_out(c.name, "root always has an entry; another user cannot run the programs here");
      continue;
    }
    const fs::path passwd = passwd_with(c.passwd_home);
    for (const std::string program : {"agent", "watch"}) {
      SCOPED_TRACE(program);
      const std::vector<std::string> command =
          program == "agent" ? std::vector<std::string>{KORVEL_AGENT_BIN} : std::vector<std::string>{KORVEL_WATCH_BIN, "--list"};
      AgentProcess run(dir_, program + "-" + c.name, bare(command, root_ / "here", passwd, c.home));
      const auto status = run.wait_exit(60s);
      ASSERT_TRUE(status) << run.err();
      EXPECT_TRUE(exited_with(status, 1)) << *status << "\n" << run.err();
      const std::string said = program == "agent" ? "Error: " + because + c.why + "\n"
                                                  : "korvel-watch: " + because + c.why + "\n";
      EXPECT_NE(run.err().find(said), std::string::npos) << run.err();
      EXPECT_EQ(made_in(root_ / "here"), std::vector<std::string>{});
      EXPECT_EQ(made_in(home_), std::vector<std::string>{});
      if (program == "agent") std::cout << c.name << ": exit 1, " << said;
    }
  }
}

}  // namespace
}  // namespace korvel::app
