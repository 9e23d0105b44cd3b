// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The single-leg failover loop in virtual time, over scripted sessions: which URL, and how long it waits.

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "korvel-agent/tunnel/tunnel_client.hpp"
#include "korvel-agent/tunnel/tunnel_env.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core::tunnel {
namespace {

using namespace std::chrono_literals;

// How one scripted session ends.
struct Outcome {
  // EmptyBridge: matched and ended at once. ByteBridge: the same with a byte relayed. ShortSession: an
  // authenticated session that ended at once. LongEmpty: nothing relayed, ended after 2 s.
  enum Kind { Error, Clean, Reselect, EmptyBridge, ByteBridge, ShortSession, LongEmpty } kind = Error;
  std::string error = "relay refused";
};

class RunTest : public ::testing::Test {
 protected:
  struct Session {
    std::string url;
    TimePoint at;
    bool reselect_allowed;
  };

  void use(std::vector<std::string> urls, std::optional<std::string> sticky = std::nullopt) {
    client_ = TunnelClient::with_relays_p2p_state_pairing_and_crypto(
        urls, "tok", 1, std::make_shared<std::atomic<std::uint8_t>>(0), std::make_shared<std::atomic<std::uint8_t>>(0),
        Key32{}, nullptr, make_p2p_crypto_flag());
    client_.explicit_urls = urls;
    client_.sticky_url = sticky;
    auto env = TunnelEnv::with(clock_, RelayNet{clock_, nullptr, nullptr});
    env->leg = [this](const TunnelClient&, std::string url, bool reselect_allowed, LegReport* report) {
      return scripted(std::move(url), reselect_allowed, report);
    };
    env->order_by_rtt = [this](std::vector<std::string> urls) { return ordered(std::move(urls)); };
    env->probe_rtt = [this](std::string url) { return probed(std::move(url)); };
    env->live_official = [] { return std::vector<std::string>{}; };
    client_.env = env;
  }

  Awaitable<Expected<bool>> scripted(std::string url, bool reselect_allowed, LegReport* report) {
    sessions_.push_back({url, rt_.clock().now(), reselect_allowed});
    Outcome o;
    if (!script_.empty()) {
      o = script_.front();
      script_.pop_front();
    }
    switch (o.kind) {
      case Outcome::Error:
        co_return unexpected(Error(o.error));
      case Outcome::Clean:
        report->bridged = true;
        report->bridge_start = rt_.clock().now() - 5s;
        report->frames_relayed = 3;
        co_return false;
      case Outcome::EmptyBridge:
      case Outcome::ByteBridge:
      case Outcome::ShortSession:
      case Outcome::LongEmpty:
        report->bridged = true;
        report->bridge_start = rt_.clock().now() - (o.kind == Outcome::LongEmpty ? 2s : 0s);
        report->frames_relayed = o.kind == Outcome::ByteBridge ? 1 : o.kind == Outcome::ShortSession ? 4 : 0;
        report->authenticated = o.kind == Outcome::ShortSession;
        co_return false;
      case Outcome::Reselect:
        co_return true;
    }
    co_return false;
  }
  Awaitable<std::vector<std::string>> ordered(std::vector<std::string> urls) {
    ++orderings_;
    co_return order_ ? *order_ : urls;
  }
  Awaitable<std::optional<std::uint64_t>> probed(std::string url) {
    const auto it = rtt_.find(url);
    co_return it == rtt_.end() ? std::nullopt : it->second;
  }

  // Runs the loop until `n` sessions have started (or it ends); its result when it ended.
  std::optional<TaskResult<Expected<void>>> run_sessions(std::size_t n) {
    handle_ = spawn(rt_.executor(), client_.run_single_leg());
    for (int guard = 0; guard < 100000 && sessions_.size() < n && !handle_.is_finished(); ++guard) {
      rt_.run_ready();
      if (sessions_.size() >= n || handle_.is_finished()) break;
      const auto next = rt_.clock().next_deadline();
      if (!next) break;
      rt_.clock().advance_to(*next);
    }
    rt_.run_ready();
    if (handle_.is_finished()) return handle_.join_blocking();
    return std::nullopt;
  }
  // The waits between consecutive sessions.
  std::vector<Duration> gaps() const {
    std::vector<Duration> out;
    for (std::size_t i = 1; i < sessions_.size(); ++i) out.push_back(sessions_[i].at - sessions_[i - 1].at);
    return out;
  }

  testing::TestRuntime rt_;
  std::shared_ptr<Clock> clock_{&rt_.clock(), [](Clock*) {}};
  TunnelClient client_;
  std::deque<Outcome> script_;
  std::vector<Session> sessions_;
  std::optional<std::vector<std::string>> order_;
  std::map<std::string, std::optional<std::uint64_t>> rtt_;
  int orderings_ = 0;
  JoinHandle<Expected<void>> handle_;
  testing::LogCapture log_{"core::tunnel"};
};

const std::string kUrlA = "wss://a.test/agent";
const std::string kUrlB = "wss://b.test/agent";
const std::string kUrlC = "wss://c.test/agent";

TEST_F(RunTest, OneUrlBacksOffThroughTheSeriesAndACleanEndResetsIt) {
  use({kUrlA});
  for (int i = 0; i < 9; ++i) script_.push_back({Outcome::Error});
  script_.push_back({Outcome::Clean});
  script_.push_back({Outcome::Error});
  ASSERT_FALSE(run_sessions(12));
  const std::vector<Duration> expected = {200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 30000ms,
                                          30000ms, 200ms, 400ms};
  EXPECT_EQ(gaps(), expected);
  for (const auto& s : sessions_) {
    EXPECT_EQ(s.url, kUrlA);
    EXPECT_FALSE(s.reselect_allowed);
  }
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Reconnecting to relay in 200ms (attempt 1)"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Relay session ended cleanly for wss://***/agent"));
  EXPECT_FALSE(log_.contains(spdlog::level::warn, "circuit breaker"));
}

TEST_F(RunTest, AShortBridgeResetsTheBackOffOnlyWhenItCarriedAnAuthenticatedSession) {
  const std::vector<Duration> backing_off = {200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms};
  const std::vector<Duration> reset(6, 200ms);
  const struct {
    const char* name;
    Outcome::Kind kind;
    const std::vector<Duration>& gaps;
  } cases[] = {
      {"matched and closed at once", Outcome::EmptyBridge, backing_off},
      {"a byte relayed, then closed at once", Outcome::ByteBridge, backing_off},
      {"an authenticated session, however short", Outcome::ShortSession, reset},
      {"nothing relayed, but 2 s long", Outcome::LongEmpty, reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_.clear();
    use({kUrlA});
    for (int i = 0; i < 6; ++i) script_.push_back({c.kind});
    ASSERT_FALSE(run_sessions(7));
    handle_.abort();
    EXPECT_EQ(gaps(), c.gaps);
  }
}

TEST_F(RunTest, RateLimitedAnywhereInTheChainWaitsSixtyFiveSecondsOnceAndResetsTheBackOff) {
  use({kUrlA});
  script_ = {{Outcome::Error}, {Outcome::Error}, {Outcome::Error, "Relay error: rate limited"}, {Outcome::Error}};
  ASSERT_FALSE(run_sessions(5));
  const std::vector<Duration> expected = {200ms, 400ms, 65s, 200ms};
  EXPECT_EQ(gaps(), expected);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Relay rate-limited this IP; waiting out cooldown (65s) before retry"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Relay session error for wss://***/agent: Relay error: rate limited"));
}

TEST_F(RunTest, FailOverWrapsWithAReProbeAndTheBreakerBenchesAfterThreeFailures) {
  use({kUrlA, kUrlB});
  for (int i = 0; i < 8; ++i) script_.push_back({Outcome::Error});
  ASSERT_FALSE(run_sessions(8));
  std::vector<std::string> urls;
  for (const auto& s : sessions_) urls.push_back(s.url);
  // A, B, A, B, A (3rd failure: A benched), B (3rd: B benched), then all benched.
  EXPECT_EQ(std::vector<std::string>(urls.begin(), urls.begin() + 6), (std::vector<std::string>{kUrlA, kUrlB, kUrlA, kUrlB, kUrlA, kUrlB}));
  EXPECT_EQ(orderings_, 1 + 4);  // the start, then each wrap (the eighth session has failed too)
  EXPECT_EQ(log_.count("Re-probed relay RTT order (2 node(s))"), 4u);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Relay wss://***/agent failed 3x consecutively; benched for 300s (circuit breaker)"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "All relay endpoints benched (circuit breaker); waiting 30s"));
  // The first bench ends 300 s after A's third failure; nothing is tried before.
  const auto a_third = sessions_[4].at;
  EXPECT_GE(sessions_[6].at - a_third, 300s);
}

TEST_F(RunTest, TheWrapReordersBeforeNamingTheNextUrl) {
  use({kUrlA, kUrlB, kUrlC});
  order_ = std::vector<std::string>{kUrlA, kUrlB, kUrlC};
  handle_ = spawn(rt_.executor(), client_.run_single_leg());
  while (sessions_.size() < 4) {
    rt_.run_ready();
    // Measured again after the wrap, C comes first.
    if (sessions_.size() == 2) order_ = std::vector<std::string>{kUrlC, kUrlA, kUrlB};
    if (sessions_.size() >= 4) break;
    if (auto next = rt_.clock().next_deadline()) rt_.clock().advance_to(*next);
  }
  EXPECT_EQ(sessions_[2].url, kUrlC);
  EXPECT_EQ(sessions_[3].url, kUrlC);  // index 0 of the new order
  const auto lines = log_.lines();
  std::size_t reprobe = 0, falling = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find("Re-probed relay RTT order (3 node(s))") != std::string::npos) reprobe = i;
    if (lines[i].text.find("Falling over to next relay URL: wss://***/agent") != std::string::npos) falling = i;
  }
  EXPECT_GT(reprobe, 0u);
  EXPECT_GT(falling, reprobe);
}

TEST_F(RunTest, APinnedLegGivesUpAfterTenConsecutiveFailures) {
  use({kUrlB}, kUrlB);
  for (int i = 0; i < 4; ++i) script_.push_back({Outcome::Error});
  script_.push_back({Outcome::Clean});  // restarts the count
  for (int i = 0; i < 10; ++i) script_.push_back({Outcome::Error});
  auto ended = run_sessions(100);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  ASSERT_FALSE(**ended);
  EXPECT_EQ((**ended).error().to_string(), "sticky leg gave up after 10 consecutive failures");
  EXPECT_EQ(sessions_.size(), 15u);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Relay URL order (1 node(s), RTT-probed, sticky standby)"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Sticky leg on wss://***/agent failed 10x consecutively; giving up for supervisor respawn"));
}

TEST_F(RunTest, ReselectTable) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> current_ms;
    std::optional<std::uint64_t> candidate_ms;
    bool migrates;
  };
  const std::vector<Case> cases = {
      {"50 ms faster than 400 ms: keep", 400, 350, false},
      {"130 ms faster than 400 ms: migrate", 400, 270, true},
      {"80 ms faster: migrate", 1000, 920, true},
      {"30 % faster: migrate", 100, 70, true},
      {"29 % faster: keep", 100, 71, false},
      {"current silent, candidate answers: migrate", std::nullopt, 500, true},
      {"neither answers: keep", std::nullopt, std::nullopt, false},
      {"candidate silent: keep", 100, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_.clear();
    log_.clear();
    use({kUrlA, kUrlB});
    order_ = std::vector<std::string>{kUrlA, kUrlB};
    rtt_ = {{kUrlA, c.current_ms}, {kUrlB, c.candidate_ms}};
    // Past the ordering's 600 s age, a session may reselect.
    script_.clear();
    for (int i = 0; i < 5; ++i) script_.push_back({Outcome::Clean});
    handle_ = spawn(rt_.executor(), client_.run_single_leg());
    rt_.run_ready();
    rt_.clock().advance(601s);
    while (sessions_.size() < 5) {
      rt_.run_ready();
      if (sessions_.size() >= 5) break;
      if (auto next = rt_.clock().next_deadline()) rt_.clock().advance_to(*next);
    }
    ASSERT_TRUE(sessions_.back().reselect_allowed);
    // A faster B now leads the order; the reselect decides.
    order_ = std::vector<std::string>{kUrlB, kUrlA};
    script_ = {{Outcome::Reselect}};
    while (sessions_.size() < 7) {
      rt_.run_ready();
      if (sessions_.size() >= 7) break;
      if (auto next = rt_.clock().next_deadline()) rt_.clock().advance_to(*next);
    }
    EXPECT_EQ(sessions_[5].url, kUrlA);
    EXPECT_EQ(sessions_[6].url, c.migrates ? kUrlB : kUrlA);
    EXPECT_FALSE(sessions_[6].reselect_allowed);  // the reselect re-ordered just now
    EXPECT_EQ(log_.count("Preference reselect: migrating"), c.migrates ? 1u : 0u);
    EXPECT_EQ(log_.count("Preference reselect: keeping sticky"), c.migrates ? 0u : 1u);
    handle_.abort();
    rt_.run_ready();
  }
}

TEST_F(RunTest, NoRelayUrlsIsAnError) {
  use({});
  auto ended = run_sessions(1);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((**ended).error().to_string(), "TunnelClient started with no relay URLs");
}

}  // namespace
}  // namespace korvel::core::tunnel
