// The scheduler heartbeat and the relay load map against a fake management service on loopback HTTPS, in
// virtual time.

#include "korvel-agent/tunnel/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvel-agent/runtime/task.hpp"
#include "testing/fake_management.hpp"
#include "testing/log_capture.hpp"
#include "testing/map_resolver.hpp"
#include "testing/real_io.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core::tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using korvel::testing::drive_until;
using korvel::testing::FakeManagementService;
using korvel::testing::LogCapture;
using korvel::testing::TestRuntime;

constexpr std::string_view kHeartbeatPath = "/v1/agent-heartbeat";
constexpr std::string_view kRelayMapPath = "/v1/relay-map";

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SchedulerBase, FromTheEnvironmentOrTheBuiltInOrigin) {
  using Kind = SchedulerBase::Kind;
  const struct {
    std::optional<std::string_view> env;
    Kind kind;
    std::string url;
  } cases[] = {
      {std::nullopt, Kind::Https, "https://fleet.tarvo.app"},
      {"https://mgmt.example:8443/api///", Kind::Https, "https://mgmt.example:8443/api"},
      {"HTTPS://mgmt.example/", Kind::Https, "HTTPS://mgmt.example"},
      {"", Kind::Off, ""},
      {"///", Kind::Off, ""},
      {"http://mgmt.example", Kind::NotHttps, ""},
      {"ws://mgmt.example", Kind::NotHttps, ""},
      {"mgmt.example", Kind::NotHttps, ""},
      {" https://mgmt.example", Kind::NotHttps, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env.value_or("(unset)")));
    const auto base = scheduler_base(c.env);
    EXPECT_EQ(base.kind, c.kind);
    EXPECT_EQ(base.url, c.url);
  }
}

TEST(HeartbeatBody, CompactWithMembersInByteOrderAndNullForAnUnmeasuredLeg) {
  EXPECT_EQ(heartbeat_agent_id("tok-123"), "c8963414bf6c4c86");
  EXPECT_EQ(heartbeat_agent_id(""), "e3b0c44298fc1c14");
  EXPECT_EQ(heartbeat_body("c8963414bf6c4c86", {{"wss://a.test/ws", std::nullopt}, {"wss://b.test", 42}}),
            R"({"agent_id":"c8963414bf6c4c86","legs":[{"rtt_ms":null,"state":"registered","url":"wss://a.test/ws"},)"
            R"({"rtt_ms":42,"state":"registered","url":"wss://b.test"}],"platform":"macos","version":"0.0.186"})");
  EXPECT_EQ(heartbeat_body("x", {}), R"({"agent_id":"x","legs":[],"platform":"macos","version":"0.0.186"})");
}

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerOptions options() {
    return SchedulerOptions{HttpsNet{rt_.context().clock, resolver_, service_.trust()}, &cache_};
  }
  // Lets virtual time pass while no request is in flight, then the real I/O it started.
  void advance(Duration d) {
    rt_.clock().advance(d);
    korvel::testing::settle(rt_, 30ms);
  }
  // Waits until `n` requests for `path` came and the service's answers to them are under way.
  bool wait_for_requests(std::string_view path, std::size_t n) {
    return drive_until(rt_, [&] { return service_.request_count(path) >= n && service_.every_answer_begun(); });
  }
  // Starts a heartbeat loop now.
  JoinHandle<void> start_heartbeat(std::string token) {
    loop_start_ = rt_.clock().now();
    auto loop = spawn(rt_.executor(), scheduler_heartbeat_loop(std::move(token), options()));
    rt_.run_ready();
    return loop;
  }
  // Waits (in real time) until round `n` (1, 2, ...) of the loop is over: the loop then waits for its next tick.
  bool round_over(int n) {
    const TimePoint next_tick = loop_start_ + kHeartbeatPeriod * (n + 1);
    return drive_until(rt_, [&] { return rt_.clock().next_deadline() == next_tick; });
  }
  RelayLoadMap load_states() {
    auto handle = spawn(rt_.executor(), relay_load_states(options()));
    auto result = korvel::testing::drive(rt_, handle);
    return result ? *result : RelayLoadMap{{"task", "failed"}};
  }

  TestRuntime rt_;
  FakeManagementService service_{&rt_.clock()};
  std::shared_ptr<korvel::testing::MapResolver> resolver_ = std::make_shared<korvel::testing::MapResolver>();
  RelayLoadCache cache_;
  LogCapture log_{"core::tunnel"};
  TimePoint loop_start_;
  ScopedEnv env_{"TARVO_SCHEDULER_URL", service_.base()};
};

TEST_F(SchedulerTest, FirstHeartbeatThirtySecondsAfterTheStartWithTheBearerTokenAndTheExactBody) {
  const std::string a = "wss://hb-a.test/ws", b = "wss://hb-b.test";
  LegGuard leg_a(a);
  LegGuard leg_b(b);
  store_leg_rtt(b, 1, 42);
  service_.script(std::string(kHeartbeatPath), {204, "", {}});
  auto loop = start_heartbeat("tok-123");
  advance(29s);
  EXPECT_EQ(service_.request_count(kHeartbeatPath), 0u);
  rt_.clock().advance(1s);
  ASSERT_TRUE(wait_for_requests(kHeartbeatPath, 1));
  const auto request = service_.requests(kHeartbeatPath).at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body,
            R"({"agent_id":"c8963414bf6c4c86","legs":[{"rtt_ms":null,"state":"registered","url":"wss://hb-a.test/ws"},)"
            R"({"rtt_ms":42,"state":"registered","url":"wss://hb-b.test"}],"platform":"macos","version":"0.0.186"})");
  ASSERT_TRUE(round_over(1));
  advance(30s);
  EXPECT_TRUE(wait_for_requests(kHeartbeatPath, 2));
  ASSERT_TRUE(round_over(2));
  EXPECT_FALSE(log_.contains(spdlog::level::debug, "scheduler heartbeat"));
  clear_leg_rtt(b, 1);
}

TEST_F(SchedulerTest, NoHeartbeatWhileNoLegIsRegistered) {
  service_.script(std::string(kHeartbeatPath), {200, "{}", {}});
  auto loop = start_heartbeat("tok");
  advance(30s);
  advance(30s);
  EXPECT_EQ(service_.request_count(kHeartbeatPath), 0u);
  const std::string url = "wss://hb-late.test";
  LegGuard leg(url);
  advance(29s);
  EXPECT_EQ(service_.request_count(kHeartbeatPath), 0u);
  rt_.clock().advance(1s);
  ASSERT_TRUE(wait_for_requests(kHeartbeatPath, 1));
  EXPECT_THAT(service_.requests(kHeartbeatPath).at(0).body, HasSubstr(R"("url":"wss://hb-late.test")"));
}

TEST_F(SchedulerTest, RoundsNeverOverlapAndEachEndsWithinFourSeconds) {
  const std::string url = "wss://hb-slow.test";
  LegGuard leg(url);
  service_.script(std::string(kHeartbeatPath), {200, "{}", 3900ms});
  auto loop = start_heartbeat("tok");
  advance(30s);
  ASSERT_TRUE(wait_for_requests(kHeartbeatPath, 1));
  rt_.clock().advance(3900ms);  // answered just inside the limit
  ASSERT_TRUE(round_over(1));
  EXPECT_FALSE(log_.contains(spdlog::level::debug, "scheduler heartbeat failed"));

  service_.script(std::string(kHeartbeatPath), {200, "{}", 4100ms});
  advance(26100ms);  // the second tick, at 60 s
  ASSERT_TRUE(wait_for_requests(kHeartbeatPath, 2));
  advance(4s);
  advance(100ms);  // the slow answer comes after the client gave up
  ASSERT_TRUE(round_over(2));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "scheduler heartbeat failed"));
  EXPECT_THAT(log_.lines().back().text, HasSubstr("request timed out"));

  service_.script(std::string(kHeartbeatPath), {503, "", {}});
  advance(25900ms);  // the third tick, at 90 s
  ASSERT_TRUE(wait_for_requests(kHeartbeatPath, 3));
  ASSERT_TRUE(round_over(3));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "scheduler heartbeat HTTP 503 Service Unavailable"));
  EXPECT_EQ(service_.max_in_flight(), 1u);
  EXPECT_EQ(service_.request_count(kHeartbeatPath), 3u);
}

TEST_F(SchedulerTest, ANewLoopReplacesThePreviousOneAndItsToken) {
  const std::string url = "wss://hb-restart.test";
  LegGuard leg(url);
  service_.script(std::string(kHeartbeatPath), {200, "{}", {}});
  auto old_loop = start_heartbeat("old-token");
  advance(10s);
  auto new_loop = start_heartbeat("new-token");
  EXPECT_TRUE(old_loop.is_finished());
  advance(20s);  // the old loop's tick would have come now
  advance(10s);
  ASSERT_TRUE(wait_for_requests(kHeartbeatPath, 1));
  ASSERT_TRUE(round_over(1));
  advance(30s);
  ASSERT_TRUE(wait_for_requests(kHeartbeatPath, 2));
  ASSERT_TRUE(round_over(2));
  const auto requests = service_.requests(kHeartbeatPath);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer new-token");
  EXPECT_FALSE(new_loop.is_finished());
}

TEST_F(SchedulerTest, TrailingSlashesOfTheBaseAreRemovedBeforeThePaths) {
  ScopedEnv env("TARVO_SCHEDULER_URL", service_.base() + "/mgmt///");
  const std::string url = "wss://hb-slash.test";
  LegGuard leg(url);
  service_.script("/mgmt/v1/relay-map", {200, R"({"relays":[{"url":"wss://a","load":{"state":"busy"}}]})", {}});
  service_.script("/mgmt/v1/agent-heartbeat", {200, "{}", {}});
  EXPECT_EQ(load_states(), (RelayLoadMap{{"wss://a", "busy"}}));
  auto loop = start_heartbeat("tok");
  advance(30s);
  ASSERT_TRUE(wait_for_requests("/mgmt/v1/agent-heartbeat", 1));
  std::vector<std::string> targets;
  for (const auto& r : service_.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/mgmt/v1/relay-map", "/mgmt/v1/agent-heartbeat"}));
}

TEST_F(SchedulerTest, ABaseThatIsNotHttpsSwitchesBothOffWithOneWarning) {
  const std::string url = "wss://hb-plain.test";
  LegGuard leg(url);
  service_.script(std::string(kRelayMapPath), {200, R"({"relays":[]})", {}});
  service_.script(std::string(kHeartbeatPath), {200, "{}", {}});
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& line : log_.lines()) n += line.level == spdlog::level::warn;
    return n;
  };
  const struct {
    std::string value;
    std::size_t warnings_after;  // over the whole process
  } cases[] = {{"http" + service_.base().substr(5), 1}, {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("TARVO_SCHEDULER_URL", c.value);
    for (int i = 0; i < 2; ++i) {
      auto loop = start_heartbeat("tok");
      EXPECT_TRUE(loop.is_finished());  // ended at once
      EXPECT_EQ(load_states(), RelayLoadMap{});
    }
    advance(30s);
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(warnings(), c.warnings_after);
  }
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "TARVO_SCHEDULER_URL is not an https:// URL"));
}

TEST_F(SchedulerTest, TheLoadMapIsCachedForSixtySecondsAndAFailedRefreshAnswersTheStaleMap) {
  service_.script(std::string(kRelayMapPath), {200, R"({"relays":[{"url":"wss://a","load":{"state":"busy"}}]})", {}});
  const RelayLoadMap first{{"wss://a", "busy"}};
  EXPECT_EQ(load_states(), first);
  advance(59s);
  EXPECT_EQ(load_states(), first);
  EXPECT_EQ(service_.request_count(kRelayMapPath), 1u);

  service_.script(std::string(kRelayMapPath), {500, "oops", {}});
  advance(1s);
  EXPECT_EQ(load_states(), first);  // stale, but the best there is
  EXPECT_EQ(service_.request_count(kRelayMapPath), 2u);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "relay-map fetch failed; using stale/empty load map"));

  service_.script(std::string(kRelayMapPath), {200, R"({"relays":[{"url":"wss://b","healthy":false}]})", {}});
  advance(1s);
  EXPECT_EQ(load_states(), (RelayLoadMap{{"wss://b", "full"}}));  // the failure did not refresh the cache
  EXPECT_EQ(service_.request_count(kRelayMapPath), 3u);
}

TEST_F(SchedulerTest, AFetchThatFailsWithNothingCachedAnswersAnEmptyMap) {
  const struct {
    const char* name;
    FakeManagementService::Answer answer;
  } cases[] = {
      {"a bad third element", {200, R"({"relays":[{"url":"wss://a"},{"url":"wss://b"},{"load":{}}]})", {}}},
      {"not JSON", {200, "<html></html>", {}}},
      {"an error status with a usable body", {404, R"({"relays":[{"url":"wss://a"}]})", {}}},
      {"slower than 3 s", {200, R"({"relays":[{"url":"wss://a"}]})", 3100ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script(std::string(kRelayMapPath), c.answer);
    auto handle = spawn(rt_.executor(), relay_load_states(options()));
    const auto before = service_.request_count(kRelayMapPath);
    ASSERT_TRUE(wait_for_requests(kRelayMapPath, before + 1));
    if (c.answer.delay > Duration::zero()) advance(c.answer.delay);
    auto result = korvel::testing::drive(rt_, handle);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RelayLoadMap{});
  }
  // Just inside the limit is an answer.
  service_.script(std::string(kRelayMapPath), {200, R"({"relays":[{"url":"wss://a"}]})", 2900ms});
  auto handle = spawn(rt_.executor(), relay_load_states(options()));
  ASSERT_TRUE(wait_for_requests(kRelayMapPath, 5));
  advance(2900ms);
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (RelayLoadMap{{"wss://a", "normal"}}));
}

}  // namespace
}  // namespace korvel::core::tunnel
