// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The dual relay supervisor in virtual time over scripted relays: each relay is up (a leg's session stays
// registered until the relay drops it) or down (every connect fails at once), and the table of sessions
// shows which legs are registered where.

#include "korvel-agent/tunnel/dual_supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/settings/fleet.hpp"
#include "korvel-agent/tunnel/tunnel_client.hpp"
#include "korvel-agent/tunnel/tunnel_env.hpp"
#include "korvel-agent/wire/matchmaking.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/map_resolver.hpp"
#include "testing/real_io.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core::tunnel {
namespace {

using namespace std::chrono_literals;

// Numbered official relay hosts (official by name, whatever the live list says).
std::string relay(char name) {
  return std::string("wss://tarvonat") + static_cast<char>('4' + (name - 'a')) + ".tarvo.app/agent";
}
const std::string A = relay('a'), B = relay('b'), C = relay('c'), D = relay('d'), E = relay('e');
const std::string Own = "wss://own.example/agent";

// Relay lists stay in the order given (no probes, no load map) and the live official list is `fleet`'s.
void keep_order_and_follow(TunnelEnv& env, fleet::FleetState& fleet) {
  env.order_by_rtt = [](std::vector<std::string> urls) -> Awaitable<std::vector<std::string>> { co_return urls; };
  env.order_by_rtt_with_load = [](std::vector<std::string> urls, RelayLoadMap) -> Awaitable<std::vector<std::string>> {
    co_return urls;
  };
  env.load_map = []() -> Awaitable<RelayLoadMap> { co_return RelayLoadMap{}; };
  env.live_official = [&fleet] { return fleet.effective_official_urls(); };
  env.subscribe_official = [&fleet] { return fleet.subscribe(); };
}

TEST(SupervisorSlots, BootstrapTargetsTakeThePreferredThenCandidatesWithoutRepeats) {
  const struct {
    std::vector<std::string> candidates;
    std::optional<std::string> preferred;
    std::vector<std::string> expected;
  } cases[] = {
      {{A, B, C}, A, {A, B}},
      {{B, A, C}, A, {A, B}},
      {{A, B}, std::nullopt, {A, B}},
      {{"", A, A}, std::string(), {A}},
      {{}, C, {C}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bootstrap_targets(c.candidates, c.preferred), c.expected);
}

TEST(SupervisorSlots, StandbyTargetsKeepLiveSlotsAndFillTheEmptyOnes) {
  const struct {
    const char* name;
    std::vector<std::string> current;
    std::vector<bool> alive;
    std::vector<std::string> fresh;
    std::size_t slots;
    std::vector<std::string> expected;
  } cases[] = {
      {"a failed slot 0 gets its host back", {B, C}, {false, true}, {C, B}, 2, {B, C}},
      {"nothing to give: parked", {B, C}, {false, true}, {C}, 2, {"", C}},
      {"a live slot whose host went is refilled", {B, C}, {true, true}, {B, D}, 2, {B, D}},
      {"growth fills new slots in order", {B, C, "", ""}, {true, true, false, false}, {B, C, D, E}, 4, {B, C, D, E}},
      {"one host per slot", {"", ""}, {false, false}, {B, B, C}, 2, {B, C}},
      {"more hosts than slots", {}, {}, {B, C, D}, 2, {B, C}},
  };
  for (const auto& c : cases) EXPECT_EQ(standby_slot_targets(c.current, c.alive, c.fresh, c.slots), c.expected) << c.name;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // One session of one leg on a scripted relay.
  struct Session {
    std::uint64_t leg;
    std::string url;
    std::string kind;  // "primary", "standby", "bootstrap"
    TimePoint at;
    bool live = false;  // registered now
  };
  struct Relay {
    bool up = true;
    CancellationToken drop;
  };
  // Marks a session over when its leg ends, however it ends.
  struct Over {
    SupervisorTest* test;
    std::size_t index;
    ~Over() { test->sessions_[index].live = false; }
  };

  void use(std::vector<std::string> relay_urls, std::vector<std::string> live, std::vector<std::string> explicit_urls = {}) {
    fleet_.store_effective(std::move(live));
    client_ = TunnelClient::with_relays_p2p_state_pairing_and_crypto(
        std::move(relay_urls), "tok", 1, std::make_shared<std::atomic<std::uint8_t>>(0),
        std::make_shared<std::atomic<std::uint8_t>>(0), Key32{}, nullptr, make_p2p_crypto_flag());
    client_.explicit_urls = std::move(explicit_urls);
    auto env = TunnelEnv::with(clock_, RelayNet{clock_, nullptr, nullptr});
    keep_order_and_follow(*env, fleet_);
    env->leg = [this](const TunnelClient& leg, std::string url, bool, LegReport*) { return scripted(leg, std::move(url)); };
    client_.env = env;
  }

  Awaitable<Expected<bool>> scripted(const TunnelClient& leg, std::string url) {
    Relay& r = relays_[url];
    const std::string kind = !leg.sticky_url ? "primary" : leg.is_bootstrap ? "bootstrap" : "standby";
    sessions_.push_back({leg.leg_id, url, kind, rt_.clock().now(), r.up});
    if (!r.up) co_return unexpected(Error("Failed to connect to relay server"));
    Over over{this, sessions_.size() - 1};
    const CancellationToken drop = r.drop;
    co_await drop.cancelled();
    co_return unexpected(Error("Relay connection lost before match"));
  }

  void start() { start_with(client_.dynamic_urls(fleet_.effective_official_urls())); }
  void start_with(std::vector<std::string> ordered) {
    supervisor_ = spawn(rt_.executor(), supervise(std::move(ordered)));
    rt_.run_ready();
  }
  // The supervisor, and the table at the moment it ended (before any other task ran).
  Awaitable<Expected<void>> supervise(std::vector<std::string> ordered) {
    std::exception_ptr stopped;
    std::optional<Expected<void>> result;
    try {
      auto ended = co_await client_.run_dual_supervisor(std::move(ordered));
      result.emplace(std::move(ended));
    } catch (...) {
      stopped = std::current_exception();
    }
    table_at_end_ = table();
    if (stopped) std::rethrow_exception(stopped);
    co_return std::move(*result);
  }
  void run_for(Duration d) { rt_.run_for(d); }
  void down(const std::string& url) {
    Relay& r = relays_[url];
    r.up = false;
    r.drop.cancel();
    r.drop = CancellationToken();
  }
  void up(const std::string& url) { relays_[url].up = true; }
  void publish(std::vector<std::string> live) {
    fleet_.store_effective(std::move(live));
    rt_.run_ready();
  }

  // Registered legs now: "kind url" lines, sorted.
  std::vector<std::string> table() const {
    std::vector<std::string> out;
    for (const auto& s : sessions_) {
      if (s.live) out.push_back(s.kind + " " + s.url);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::set<std::uint64_t> live_legs(std::string_view kind) const {
    std::set<std::uint64_t> out;
    for (const auto& s : sessions_) {
      if (s.live && s.kind == kind) out.insert(s.leg);
    }
    return out;
  }
  const Session* first_session_after(TimePoint t, std::string_view kind, const std::string& url) const {
    for (const auto& s : sessions_) {
      if (s.at >= t && s.kind == kind && s.url == url) return &s;
    }
    return nullptr;
  }
  // Stops the supervisor the way the shell does (its task's token) and checks that no leg is left.
  void stop_and_expect_no_leg_behind() {
    supervisor_.abort();
    rt_.run_ready();
    ASSERT_TRUE(supervisor_.is_finished());
    // Every leg had ended before the supervisor did.
    EXPECT_EQ(table_at_end_, std::optional(std::vector<std::string>{}));
    EXPECT_EQ(table(), std::vector<std::string>{});
  }

  testing::TestRuntime rt_;
  std::shared_ptr<Clock> clock_{&rt_.clock(), [](Clock*) {}};
  fleet::FleetState fleet_;
  TunnelClient client_;
  std::map<std::string, Relay> relays_;
  std::vector<Session> sessions_;
  std::optional<std::vector<std::string>> table_at_end_;
  JoinHandle<Expected<void>> supervisor_;
  testing::LogCapture log_{"core::tunnel", spdlog::level::info};
};

std::vector<std::string> rows(std::initializer_list<std::pair<const char*, std::string>> r) {
  std::vector<std::string> out;
  for (const auto& [kind, url] : r) out.push_back(std::string(kind) + " " + url);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SupervisorTest, InitialLayoutTable) {
  const struct {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::string> expected;
    const char* log;
  } cases[] = {
      {"three hosts: standbys on B and C, the primary on A alone",
       {A, B, C},
       rows({{"primary", A}, {"standby", B}, {"standby", C}, {"bootstrap", A}, {"bootstrap", B}}),
       "Dual NAT supervisor: primary head=wss://***/agent, standbys=wss://***/agent, wss://***/agent"},
      {"two hosts: standby slot 0 on B, slot 1 parked",
       {A, B},
       rows({{"primary", A}, {"standby", B}, {"bootstrap", A}, {"bootstrap", B}}),
       "Dual NAT supervisor: primary head=wss://***/agent, standbys=wss://***/agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_.clear();
    log_.clear();
    use(c.hosts, c.hosts);
    start();
    EXPECT_EQ(table(), c.expected);
    EXPECT_TRUE(log_.contains(spdlog::level::info, c.log));
    // Leg ids are fresh from 2 on, one per leg.
    std::set<std::uint64_t> ids;
    for (const auto& s : sessions_) ids.insert(s.leg);
    EXPECT_EQ(ids.size(), c.expected.size());
    EXPECT_EQ(*ids.begin(), 2u);
    stop_and_expect_no_leg_behind();
  }
}

TEST_F(SupervisorTest, ThePrimaryListHoldsOnlyHostsNoStandbyCovers) {
  use({A, B, C, D}, {A, B, C, D});
  start();
  // Three standby slots cover B, C and D: the primary has nothing to fail over to and stays on A.
  EXPECT_EQ(live_legs("standby").size(), 3u);
  down(A);
  run_for(10min);
  for (const auto& s : sessions_) {
    if (s.kind == "primary") {
      EXPECT_EQ(s.url, A);
    }
  }
  stop_and_expect_no_leg_behind();
}

TEST_F(SupervisorTest, AStandbyThatGivesUpIsReplacedAfter200msByTheSelectionOfItsSlot) {
  use({A, B, C}, {A, B, C});
  start();
  const auto old_standby = live_legs("standby");
  down(C);  // standby slot 1; no bootstrap leg on C
  run_for(90s);  // ten failures with the back-off of a pinned leg: the tenth at 85.4 s
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Sticky leg on wss://***/agent failed 10x consecutively"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Standby NAT leg #1 exited: sticky leg gave up after 10 consecutive failures"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Dual NAT supervisor: new standby #1=wss://***/agent"));
  // The old leg's tenth session, then the new leg's first on the same URL 200 ms later.
  const Session* tenth = nullptr;
  for (const auto& s : sessions_) {
    if (s.kind == "standby" && s.url == C && old_standby.contains(s.leg)) tenth = &s;
  }
  ASSERT_NE(tenth, nullptr);
  EXPECT_EQ(tenth->at - sessions_.front().at, 85400ms);
  const Session* next = first_session_after(tenth->at + 1ms, "standby", C);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->at - tenth->at, 200ms);
  EXPECT_FALSE(old_standby.contains(next->leg));
  up(C);
  run_for(1min);
  EXPECT_EQ(table(), rows({{"primary", A}, {"standby", B}, {"standby", C}, {"bootstrap", A}, {"bootstrap", B}}));
  stop_and_expect_no_leg_behind();
}

TEST_F(SupervisorTest, AStandbyWithNoHostLeftToTakeParksItsSlot) {
  const std::string x = "wss://x.example/agent", y = "wss://y.example/agent", z = "wss://z.example/agent";
  use({x, y, z}, {}, {x, y, z});
  start();
  client_.explicit_urls = {x, z};  // the user's list loses y while its standby is failing
  down(y);
  run_for(90s);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Dual NAT: no replacement standby #0; slot parked"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Dual NAT supervisor: new bootstrap #1=wss://***/agent"));
  run_for(5min);
  EXPECT_EQ(table(), rows({{"primary", x}, {"standby", z}, {"bootstrap", x}, {"bootstrap", z}}));
  stop_and_expect_no_leg_behind();
}

TEST_F(SupervisorTest, FleetPublicationsWithTheSameHostsChangeNothing) {
  use({A, B, C}, {A, B, C});
  start();
  const auto before = sessions_.size();
  log_.clear();
  publish({C, A, B});
  publish({"wss://tarvonat6.tarvo.app:443/other", A, B});  // C's host spelt otherwise
  run_for(1min);
  EXPECT_EQ(sessions_.size(), before);
  EXPECT_EQ(log_.lines().size(), 0u);
  stop_and_expect_no_leg_behind();
}

TEST_F(SupervisorTest, AnOfficialHeadThatLeavesTheFleetIsAbortedAndSlot0Promoted) {
  use({A, B, C, D}, {A, B, C});
  start_with({A, B, C});
  ASSERT_EQ(table(), rows({{"primary", A}, {"standby", B}, {"standby", C}, {"bootstrap", A}, {"bootstrap", B}}));
  const auto first_ids = live_legs("standby");
  publish({B, C, D});
  run_for(2s);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Dual NAT: live fleet changed (3 node(s)); reconciling legs"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Primary NAT leg exited: Some(primary leg join error: task cancelled)"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "promoted primary"));
  // The reconcile gave slot 0 to D (B is the planned primary once A is gone), so D leads; every pinned leg
  // started afresh.
  EXPECT_EQ(table(), rows({{"primary", D}, {"standby", B}, {"standby", C}, {"bootstrap", B}, {"bootstrap", D}}));
  for (auto id : live_legs("standby")) EXPECT_FALSE(first_ids.contains(id));
  stop_and_expect_no_leg_behind();
}

TEST_F(SupervisorTest, AUsersOwnHeadIsNeverAborted) {
  use({Own, A, B}, {A, B}, {Own, A});
  start();
  ASSERT_EQ(table(), rows({{"primary", Own}, {"standby", A}, {"standby", B}, {"bootstrap", Own}, {"bootstrap", A}}));
  const auto primary = live_legs("primary");
  publish({B});
  run_for(2s);
  EXPECT_EQ(live_legs("primary"), primary);
  EXPECT_FALSE(log_.contains(spdlog::level::info, "promoted primary"));
  EXPECT_EQ(table(), rows({{"primary", Own}, {"standby", B}, {"bootstrap", Own}, {"bootstrap", B}}));
  stop_and_expect_no_leg_behind();
}

TEST_F(SupervisorTest, FleetGrowthAddsStandbysAndShrinkingParksTheirSlots) {
  use({A, B, C}, {A, B, C});
  start();
  const TimePoint grown_at = rt_.clock().now();
  publish({A, B, C, D, E});
  run_for(1s);
  EXPECT_EQ(table(), rows({{"primary", A}, {"standby", B}, {"standby", C}, {"standby", D}, {"standby", E},
                           {"bootstrap", A}, {"bootstrap", B}}));
  EXPECT_EQ(first_session_after(grown_at, "standby", D)->at - grown_at, 200ms);
  EXPECT_EQ(first_session_after(grown_at, "standby", E)->at - grown_at, 400ms);
  EXPECT_EQ(log_.count("Dual NAT supervisor: fleet reconcile standby #"), 2u);

  log_.clear();
  publish({A, B, C});
  run_for(1s);
  EXPECT_EQ(table(), rows({{"primary", A}, {"standby", B}, {"standby", C}, {"bootstrap", A}, {"bootstrap", B}}));
  EXPECT_EQ(log_.count("fleet reconcile standby"), 0u);
  // The slot count stays 4: a host coming back takes a parked slot.
  publish({A, B, C, D});
  run_for(1s);
  EXPECT_EQ(live_legs("standby").size(), 3u);
  stop_and_expect_no_leg_behind();
}

// While the supervisor is busy with a fleet change (its 200 ms wait before a bootstrap restart), the aborted
// primary ends and the failing standby on C reports its end: both wait. Whichever it takes first (the extra
// publications shift its rotation), a report of a leg it has since replaced changes nothing.
TEST_F(SupervisorTest, ReportsOfReplacedLegsChangeNothing) {
  for (int shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    sessions_.clear();
    log_.clear();
    use({A, B, C, D}, {A, B, C});
    start_with({A, B, C});
    for (int i = 0; i < shift; ++i) publish({C, B, A});  // same hosts: one turn each, nothing else
    const TimePoint t0 = rt_.clock().now();
    down(C);
    rt_.run_for(85300ms - (rt_.clock().now() - t0));
    publish({B, C, D});  // the head leaves: primary aborted, bootstrap #0 restarted after 200 ms
    rt_.run_for(150ms);  // the standby on C gives up at 85.4 s
    ASSERT_EQ(log_.count("Standby NAT leg #1 exited"), 1u);
    up(C);
    run_for(5min);
    std::map<std::string, int> standbys;
    for (const auto& s : sessions_) standbys[s.url] += s.live && s.kind == "standby";
    for (const auto& [url, n] : standbys) EXPECT_LE(n, 1) << url;
    EXPECT_EQ(live_legs("primary").size(), 1u);
    EXPECT_EQ(live_legs("standby").size(), 2u);
    EXPECT_EQ(live_legs("bootstrap").size(), 2u);
    stop_and_expect_no_leg_behind();
  }
}

TEST_F(SupervisorTest, RunHandsOverToTheSupervisorOnlyWhenTheRelaysSpanTwoHosts) {
  const char* before = std::getenv("TARVO_SCHEDULER_URL");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TARVO_SCHEDULER_URL", "", 1);  // no heartbeat
  const struct {
    const char* name;
    std::vector<std::string> urls;
    bool dual;
  } cases[] = {
      {"two hosts", {A, B}, true},
      {"two URLs on one host", {A, "wss://tarvonat4.tarvo.app:8443/other"}, false},
      {"one URL", {A}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_.clear();
    log_.clear();
    use(c.urls, c.urls);
    auto task = spawn(rt_.executor(), client_.run());
    rt_.run_ready();
    EXPECT_EQ(log_.contains(spdlog::level::info, "Dual NAT: primary + standby register legs (2 of " +
                                                     std::to_string(c.urls.size()) + " fleet URL(s))"),
              c.dual);
    EXPECT_EQ(live_legs("standby").size(), c.dual ? 1u : 0u);
    EXPECT_EQ(live_legs("primary").size(), 1u);
    task.abort();
    rt_.run_ready();
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(table(), std::vector<std::string>{});
  }
  if (saved) {
    ::setenv("TARVO_SCHEDULER_URL", saved->c_str(), 1);
  } else {
    ::unsetenv("TARVO_SCHEDULER_URL");
  }
}

// Many relay failures, recoveries and fleet changes; afterwards exactly the legs of the layout, and none
// left behind when the supervisor stops.
TEST_F(SupervisorTest, SoakOfFailuresRecoveriesAndFleetChanges) {
  const std::vector<std::string> all = {A, B, C, D, E};
  use(all, {A, B, C});
  start();
  std::mt19937 random(19);
  std::vector<std::string> fleet = {A, B, C};
  for (int event = 0; event < 1000; ++event) {
    const std::string& url = all[random() % all.size()];
    switch (random() % 4) {
      case 0:
        down(url);
        break;
      case 1:
        up(url);
        break;
      case 2: {
        std::vector<std::string> next;
        for (const auto& u : all) {
          if (random() % 3 != 0) next.push_back(u);
        }
        if (next.size() < 2) next = {A, B};
        fleet = next;
        publish(next);
        break;
      }
      default: {
        relays_[url].drop.cancel();  // the relay drops its connections and stays up
        relays_[url].drop = CancellationToken();
        break;
      }
    }
    run_for(std::chrono::milliseconds(random() % 20000));
  }
  // Every relay up, two last fleet changes to fill parked slots, time for every leg to settle.
  for (const auto& u : all) up(u);
  publish({A, B});
  run_for(1min);
  publish({A, B, C, D, E});
  run_for(5min);
  ASSERT_FALSE(supervisor_.is_finished());
  EXPECT_EQ(live_legs("primary").size(), 1u);
  std::string primary_url;
  std::set<std::string> standby_hosts;
  for (const auto& s : sessions_) {
    if (!s.live) continue;
    if (s.kind == "primary") primary_url = s.url;
    if (s.kind == "standby") {
      EXPECT_TRUE(standby_hosts.insert(relay_endpoint_key(s.url)).second);
    }
  }
  // Five hosts, at least four slots: every other host has its standby.
  EXPECT_EQ(standby_hosts.size(), 4u);
  EXPECT_FALSE(standby_hosts.contains(relay_endpoint_key(primary_url)));
  EXPECT_EQ(live_legs("bootstrap").size(), 2u);
  // The run went through every way the supervisor changes its legs.
  for (const char* line : {"promoted primary", "new standby #", "new bootstrap #", "fleet reconcile standby #",
                           "fleet reconcile bootstrap #"}) {
    EXPECT_GT(log_.count(line), 0u) << line;
  }
  stop_and_expect_no_leg_behind();
}

// ---- On real relays -------------------------------------------------------------------------------------------

// Three fake relays on 127.0.0.2-4 under official names the test resolves itself, the legs' own sockets and
// TLS, and an echoing local server in place of the session server; the agent's timers in virtual time.
class SupervisorOnRelaysTest : public ::testing::Test {
 protected:
  using FakeRelay = testing::FakeRelay;

  SupervisorOnRelaysTest() {
    std::filesystem::create_directories(folder_);
    for (int i = 0; i < 3; ++i) {
      FakeRelay::Options o;
      o.bind_address = "127.0.0." + std::to_string(i + 2);
      o.dns_names = {host(i)};
      relays_.push_back(std::make_unique<FakeRelay>(ca_, o));
      resolver_->set(host(i), {SocketAddress{o.bind_address, relays_.back()->agent_port()}});
      urls_.push_back("wss://" + host(i) + ":" + std::to_string(relays_.back()->agent_port()) + "/agent");
    }
    fleet_.store_effective(urls_);
    auto pairing = std::make_shared<PairingStore>(folder_);
    Key32 app{};
    app.fill(9);
    pairing->replace(app);
    Key32 agent{};
    agent.fill(7);
    routing_key_ = routing_key_hex(agent, app);
    client_ = TunnelClient::with_relays_p2p_state_pairing_and_crypto(
        urls_, "tok", local_.port(), std::make_shared<std::atomic<std::uint8_t>>(0),
        std::make_shared<std::atomic<std::uint8_t>>(0), agent, pairing, make_p2p_crypto_flag());
    auto env = TunnelEnv::with(clock_, RelayNet{clock_, resolver_, ca_.trust()});
    keep_order_and_follow(*env, fleet_);
    client_.env = env;
  }
  ~SupervisorOnRelaysTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static std::string host(int i) { return "tarvonat" + std::to_string(4 + i) + ".tarvo.app"; }
  // Relay i's registration table: the key kinds of its open registrations, sorted.
  std::vector<std::string> table(int i) const {
    std::vector<std::string> kinds;
    for (const auto& r : relays_[i]->registered()) kinds.push_back(r.key_kind);
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }
  std::uint64_t conn_with(int i, std::string_view kind) const {
    for (const auto& r : relays_[i]->registered()) {
      if (r.key_kind == kind) return r.conn;
    }
    return 0;
  }
  bool until(const std::function<bool()>& pred) { return testing::drive_until(rt_, pred, 200ms); }
  void start() { supervisor_ = spawn(rt_.executor(), client_.run_dual_supervisor(urls_)); }
  bool echoed(int i, const std::string& bytes) const {
    const auto records = relays_[i]->records();
    return std::any_of(records.begin(), records.end(), [&](const FakeRelay::Record& r) {
      return r.from_agent && r.kind == testing::FakeWsConn::Kind::Binary && r.data == bytes;
    });
  }
  void stop_and_expect_every_connection_closed() {
    supervisor_.abort();
    ASSERT_TRUE(until([&] { return supervisor_.is_finished(); }));
    // The legs were joined before the supervisor ended: their sockets are closed.
    for (auto& r : relays_) EXPECT_TRUE(FakeRelay::wait_for([&] { return r->open_agent_connections() == 0; }));
    for (const auto& url : urls_) {
      EXPECT_FALSE(registered_legs().with([&](auto& legs) { return legs.contains(url); }).value_or(true)) << url;
    }
  }

  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("korvel-dual-" + std::to_string(::getpid()));
  testing::TestCa ca_;
  std::vector<std::unique_ptr<FakeRelay>> relays_;
  testing::FakeWsServer local_;
  std::shared_ptr<testing::MapResolver> resolver_ = std::make_shared<testing::MapResolver>();
  std::vector<std::string> urls_;
  std::string routing_key_;
  testing::TestRuntime rt_;
  std::shared_ptr<Clock> clock_{&rt_.clock(), [](Clock*) {}};
  fleet::FleetState fleet_;
  TunnelClient client_;
  JoinHandle<Expected<void>> supervisor_;
  testing::LogCapture log_{"core::tunnel", spdlog::level::info};
};

TEST_F(SupervisorOnRelaysTest, LayoutSessionThroughAStandbyPromotionAndStop) {
  start();
  // Primary and bootstrap #0 on A, standby and bootstrap #1 on B, standby on C.
  const std::vector<std::string> both = {"matchmaking_id", "token"}, routed = {"matchmaking_id"};
  ASSERT_TRUE(until([&] { return table(0) == both && table(1) == both && table(2) == routed; }))
      << table(0).size() << table(1).size() << table(2).size();
  for (const auto& r : relays_[2]->registered()) EXPECT_EQ(r.key, routing_key_);

  // An app reaches the agent through the standby relay C.
  relays_[2]->matched(conn_with(2, "matchmaking_id"));
  ASSERT_TRUE(until([&] { return client_.tunnel_state->load() == kTunnelStateBridged; }));
  relays_[2]->send_binary("through the standby");
  ASSERT_TRUE(until([&] { return echoed(2, "through the standby"); }));
  EXPECT_EQ(active_relay_url(), urls_[2]);

  // A leaves the live fleet: the primary is aborted, slot 0 promoted, every pinned leg started afresh.
  fleet_.store_effective({urls_[1], urls_[2]});
  ASSERT_TRUE(until([&] { return log_.count("Dual NAT supervisor: promoted primary head=") == 1; }));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Primary NAT leg exited: Some(primary leg join error: task cancelled)"));
  ASSERT_TRUE(until([&] { return table(0).empty() && table(1) == both && table(2) == both; }))
      << table(0).size() << table(1).size() << table(2).size();
  stop_and_expect_every_connection_closed();
}

// Primary and bootstrap #0 share the head URL. An app matched on the bootstrap leg while the primary is
// bridged ends the primary's bridge; the relay stays registered and active for the bootstrap leg, with a
// round-trip time.
TEST_F(SupervisorOnRelaysTest, ABootstrapMatchOnTheHeadUrlTakesTheBridgeAndKeepsItsClaims) {
  start();
  const std::vector<std::string> both = {"matchmaking_id", "token"};
  ASSERT_TRUE(until([&] { return table(0) == both; }));
  const std::string& head = urls_[0];
  relays_[0]->matched(conn_with(0, "matchmaking_id"));
  ASSERT_TRUE(until([&] { return client_.tunnel_state->load() == kTunnelStateBridged; }));
  rt_.clock().advance(6s);  // the bridge's first round-trip probe
  ASSERT_TRUE(until([&] { return relay_ws_rtt_ms().has_value(); }));

  const std::uint64_t bootstrap_conn = conn_with(0, "token");
  relays_[0]->matched(bootstrap_conn);
  ASSERT_TRUE(until([&] { return log_.count("taking bridge lease from leg") == 1; }));
  ASSERT_TRUE(until([&] { return log_.count("Bridge active") == 2; }));
  // The primary's bridge meets the lost lease at its next loop head (at the latest its next 2 s tick).
  if (log_.count("standing down") == 0) rt_.clock().advance(2s);
  ASSERT_TRUE(until([&] { return log_.count("standing down") == 1; }));
  ASSERT_TRUE(until([&] { return log_.count("Relay session ended cleanly") == 1; }));
  EXPECT_TRUE(registered_legs().with([&](auto& legs) { return legs.contains(head); }).value_or(false));
  EXPECT_EQ(active_relay_url(), head);
  // The primary's sample on the same URL does not stand in for the bootstrap's own, which its next tick
  // measures.
  if (!relay_ws_rtt_ms()) rt_.clock().advance(2s);
  EXPECT_TRUE(until([&] { return relay_ws_rtt_ms().has_value(); }));
  relays_[0]->send_binary("through the bootstrap", bootstrap_conn);
  ASSERT_TRUE(until([&] { return echoed(0, "through the bootstrap"); }));
  stop_and_expect_every_connection_closed();
}

}  // namespace
}  // namespace korvel::core::tunnel
