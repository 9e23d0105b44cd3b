// The fleet refresh loop against a loopback HTTPS fake of the management service and the configuration
// API, in virtual time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "korvel-agent/settings/fleet.hpp"
#include "testing/fake_https_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/map_resolver.hpp"
#include "testing/real_io.hpp"
#include "testing/test_ca.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core::fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel::testing::drive_until;
using korvel::testing::FakeHttpReply;
using korvel::testing::FakeHttpRequest;
using korvel::testing::FakeHttpsServer;
using korvel::testing::TestCa;
using korvel::testing::TestRuntime;
using Urls = UrlList;

constexpr std::string_view kFleetPath = "/v1/fleet-config";
constexpr std::string_view kConfigPath = "/cfg/v1/client-config";
constexpr std::string_view kBrokenConfigPath = "/broken/v1/client-config";

std::string relay_url(int n) { return "wss://tarvonat" + std::to_string(n) + ".tarvo.app"; }

std::string fleet_body(const std::string& revision, const Urls& relays) {
  return nlohmann::json{{"revision", revision}, {"official_relays", relays}}.dump();
}
std::string config_body(const Urls& relays, std::optional<std::string> version = std::nullopt) {
  nlohmann::json doc{{"official_relays", relays}};
  if (version) doc["latest_agent_version"] = *version;
  return doc.dump();
}
FakeHttpReply ok(std::string body) { return FakeHttpReply{200, std::move(body), false}; }

// Answers in the order the test scripts them; a request waits (on the server) until its answer is
// scripted. The broken configuration base always fails.
class Script {
 public:
  void push(std::string_view path, FakeHttpReply reply) {
    std::lock_guard lock(mutex_);
    queues_[std::string(path)].push_back(std::move(reply));
    cv_.notify_all();
  }
  FakeHttpReply answer(const FakeHttpRequest& request) {
    if (request.path == kBrokenConfigPath) return FakeHttpReply{503, "", false};
    std::unique_lock lock(mutex_);
    auto& queue = queues_[request.path];
    cv_.wait_for(lock, 30s, [&] { return closing_ || !queue.empty(); });
    if (queue.empty()) return FakeHttpReply{500, "", false};
    auto reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::string, std::deque<FakeHttpReply>> queues_;
};

class FleetLoopTest : public ::testing::Test {
 protected:
  FleetLoopTest() : server_(ca_.issue({"localhost"}, {"127.0.0.1"})) {
    dir_ = fs::temp_directory_path() /
           ("fleet-loop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cache_ = dir_ / "fleet-cache.json";
    server_.set_handler([this](const FakeHttpRequest& r) { return script_.answer(r); });
    state_ = std::make_shared<FleetState>(Urls{relay_url(1)});
  }
  ~FleetLoopTest() override {
    if (loop_) loop_.abort();
    script_.close();
    fs::remove_all(dir_);
  }

  void start(bool switched_on = true) {
    flag_->store(switched_on);
    state_->init_from_cache_or_defaults(cache_);
    RefreshOptions options;
    options.state = state_;
    options.sources.fleet_config_url = server_.base("127.0.0.1") + std::string(kFleetPath);
    options.sources.builtin_config_bases = {server_.base("127.0.0.1") + "/broken", server_.base("127.0.0.1") + "/cfg"};
    // Every address is an IP literal; the resolver answers nothing.
    options.net = HttpsNet{rt_.context().clock, std::make_shared<korvel::testing::MapResolver>(), ca_.trust()};
    loop_ = spawn(rt_.executor(), refresh_loop(cache_, flag_, options));
  }

  std::vector<FakeHttpRequest> requests(std::string_view path) const {
    std::vector<FakeHttpRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Runs until `n` requests of `path` have arrived (the last one waits for its scripted answer).
  void await_requests(std::string_view path, std::size_t n) {
    ASSERT_TRUE(drive_until(rt_, [&] { return server_.request_count(path) >= n; }))
        << "waiting for request " << n << " of " << path;
    ASSERT_EQ(server_.request_count(path), n);
  }
  // Runs until the loop sleeps between cycles: its one timer is the only one left.
  void await_pause(const Urls& expected_list) {
    ASSERT_TRUE(drive_until(rt_, [&] {
      return state_->effective_official_urls() == expected_list && rt_.clock().pending_timers() == 1 &&
             rt_.clock().next_deadline().value() - rt_.clock().now() >= 10s;
    })) << "waiting for the pause";
    const auto pause = *rt_.clock().next_deadline() - rt_.clock().now();
    EXPECT_GE(pause, 10s);
    EXPECT_LE(pause, 12s);
  }
  std::string cache_text() const {
    std::ifstream in(cache_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestRuntime rt_;
  TestCa ca_;
  Script script_;
  FakeHttpsServer server_;
  fs::path dir_;
  fs::path cache_;
  std::shared_ptr<FleetState> state_;
  OfficialRelayFlag flag_ = make_official_relay_flag(true);
  JoinHandle<void> loop_;
};

TEST_F(FleetLoopTest, ManagementServiceAnswersDriveTheListAndTheCache) {
  auto rx = state_->subscribe();
  start();
  const TimePoint t0 = rt_.clock().now();
  await_requests(kFleetPath, 1);
  EXPECT_EQ(requests(kFleetPath)[0].query.count("after"), 0u);  // no cache: no revision to send

  script_.push(kFleetPath, ok(fleet_body("r1", {relay_url(2), relay_url(3)})));
  await_requests(kFleetPath, 2);  // asked again at once, with the revision
  EXPECT_EQ(requests(kFleetPath)[1].query.at("after"), "r1");
  EXPECT_EQ(state_->effective_official_urls(), (Urls{relay_url(2), relay_url(3)}));
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), (Urls{relay_url(2), relay_url(3)}));
  EXPECT_EQ(load_cache(cache_), (Urls{relay_url(2), relay_url(3)}));
  EXPECT_EQ(cached_cloud_revision(cache_), "r1");

  // The first answer also started the background configuration request: it brings the version only.
  await_requests(kConfigPath, 1);
  script_.push(kConfigPath, ok(config_body({relay_url(9)}, " 0.0.187 ")));
  ASSERT_TRUE(drive_until(rt_, [&] { return state_->latest_agent_version().has_value(); }));
  EXPECT_EQ(state_->agent_update_available(), "0.0.187");
  EXPECT_EQ(state_->effective_official_urls(), (Urls{relay_url(2), relay_url(3)}));
  EXPECT_EQ(requests(kBrokenConfigPath).size(), 1u);  // the bases are tried in order

  // The same revision and list: nothing is written or published.
  fs::remove(cache_);
  script_.push(kFleetPath, ok(fleet_body("r1", {relay_url(2), relay_url(3)})));
  await_requests(kFleetPath, 3);
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_FALSE(rx.has_changed());

  // A new revision with the same list: the cache is rewritten, nothing is published.
  script_.push(kFleetPath, ok(fleet_body("r2", {relay_url(2), relay_url(3)})));
  await_requests(kFleetPath, 4);
  EXPECT_EQ(requests(kFleetPath)[3].query.at("after"), "r2");
  EXPECT_EQ(cached_cloud_revision(cache_), "r2");
  EXPECT_FALSE(rx.has_changed());

  // A new list is applied unchanged, without smoothing.
  script_.push(kFleetPath, ok(fleet_body("r3", {relay_url(5), relay_url(2)})));
  await_requests(kFleetPath, 5);
  EXPECT_EQ(state_->effective_official_urls(), (Urls{relay_url(5), relay_url(2)}));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(load_cache(cache_), (Urls{relay_url(5), relay_url(2)}));
  // Within 600 s of the last one, no further background request.
  EXPECT_EQ(server_.request_count(kConfigPath), 1u);
  EXPECT_EQ(rt_.clock().now(), t0);  // back to back: no pause at all
}

TEST_F(FleetLoopTest, FailuresFallBackToTheClientConfigurationWithSmoothing) {
  korvel::testing::LogCapture log("core::fleet");
  start();

  // A failed fleet request: the configuration API's first answer replaces the list.
  await_requests(kFleetPath, 1);
  script_.push(kFleetPath, FakeHttpReply{500, "", false});
  await_requests(kConfigPath, 1);
  script_.push(kConfigPath, ok(config_body({relay_url(2), relay_url(3)})));
  await_pause({relay_url(2), relay_url(3)});
  EXPECT_TRUE(log.contains(spdlog::level::info, "Live fleet list updated via client-config: 1 -> 2 node(s)"));
  EXPECT_THAT(cache_text(), ::testing::StartsWith(R"({"cloud_revision":null,)"));
  EXPECT_EQ(load_cache(cache_), (Urls{relay_url(2), relay_url(3)}));
  EXPECT_EQ(server_.request_count(kFleetPath), 1u);

  // After the pause: an oversize fleet list is unusable; a newcomer of the configuration API waits.
  rt_.clock().advance_to(*rt_.clock().next_deadline());
  await_requests(kFleetPath, 2);
  EXPECT_EQ(requests(kFleetPath)[1].query.count("after"), 0u);
  Urls seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back(relay_url(i));
  script_.push(kFleetPath, ok(fleet_body("big", seventeen)));
  await_requests(kConfigPath, 2);
  script_.push(kConfigPath, ok(config_body({relay_url(2), relay_url(3), relay_url(4)})));
  await_pause({relay_url(2), relay_url(3)});

  // Not JSON: the newcomer named a second time joins; a relay the answer drops stays this once.
  rt_.clock().advance_to(*rt_.clock().next_deadline());
  await_requests(kFleetPath, 3);
  script_.push(kFleetPath, ok("<html>busy</html>"));
  await_requests(kConfigPath, 3);
  script_.push(kConfigPath, ok(config_body({relay_url(2), relay_url(4)})));
  await_pause({relay_url(2), relay_url(4), relay_url(3)});
  EXPECT_EQ(load_cache(cache_), (Urls{relay_url(2), relay_url(4), relay_url(3)}));

  // A fleet request that hangs ends after 30 s; a failed configuration request keeps the list.
  rt_.clock().advance_to(*rt_.clock().next_deadline());
  await_requests(kFleetPath, 4);
  script_.push(kFleetPath, FakeHttpReply{200, "", true});
  korvel::testing::settle(rt_);
  EXPECT_EQ(server_.request_count(kConfigPath), 3u);
  rt_.clock().advance(29s);
  korvel::testing::settle(rt_);
  EXPECT_EQ(server_.request_count(kConfigPath), 3u);
  rt_.clock().advance(1s);
  await_requests(kConfigPath, 4);
  script_.push(kConfigPath, FakeHttpReply{502, "", false});
  await_pause({relay_url(2), relay_url(4), relay_url(3)});
  EXPECT_TRUE(log.contains(spdlog::level::debug, "client-config fetch failed; keeping last-good fleet list"));
}

TEST_F(FleetLoopTest, OnceARevisionIsKnownTheClientConfigurationOnlyBringsTheVersion) {
  persist_cache(cache_, {relay_url(6)}, std::string("r9"));
  const std::string cached = cache_text();
  start();
  EXPECT_EQ(state_->effective_official_urls(), Urls{relay_url(6)});
  await_requests(kFleetPath, 1);
  EXPECT_EQ(requests(kFleetPath)[0].query.at("after"), "r9");
  script_.push(kFleetPath, FakeHttpReply{503, "", false});
  await_requests(kConfigPath, 1);
  script_.push(kConfigPath, ok(config_body({relay_url(2), relay_url(3)}, "0.0.190")));
  await_pause({relay_url(6)});
  EXPECT_EQ(state_->latest_agent_version(), "0.0.190");
  EXPECT_EQ(cache_text(), cached);
}

TEST_F(FleetLoopTest, SwitchedOffTheLoopOnlyChecksTheSwitchEveryMinute) {
  start(/*switched_on=*/false);
  korvel::testing::settle(rt_);
  EXPECT_EQ(server_.request_count(), 0u);
  ASSERT_EQ(rt_.clock().pending_timers(), 1u);
  EXPECT_EQ(*rt_.clock().next_deadline() - rt_.clock().now(), 60s);
  rt_.clock().advance(60s);
  korvel::testing::settle(rt_);
  EXPECT_EQ(server_.request_count(), 0u);

  // Switched on: the next check, up to a minute later, starts asking.
  flag_->store(true);
  rt_.clock().advance(59s);
  korvel::testing::settle(rt_);
  EXPECT_EQ(server_.request_count(), 0u);
  rt_.clock().advance(1s);
  await_requests(kFleetPath, 1);

  // Switched off again: the request in flight is answered, then no more.
  flag_->store(false);
  script_.push(kFleetPath, ok(fleet_body("r1", {relay_url(2)})));
  ASSERT_TRUE(drive_until(rt_, [&] { return state_->effective_official_urls() == Urls{relay_url(2)}; }));
  await_requests(kConfigPath, 1);  // the background version request of that first answer
  script_.push(kConfigPath, ok(config_body({relay_url(2)})));
  rt_.clock().advance(300s);
  korvel::testing::settle(rt_);
  EXPECT_EQ(server_.request_count(kFleetPath), 1u);
}

}  // namespace
}  // namespace korvel::core::fleet
