#include "korvel-agent/net/https_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "testing/fake_https_server.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/map_resolver.hpp"
#include "testing/real_io.hpp"
#include "testing/test_ca.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using korvel::testing::FakeHttpReply;
using korvel::testing::FakeHttpRequest;
using korvel::testing::FakeHttpsServer;
using korvel::testing::TestCa;
using korvel::testing::TestRuntime;

class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsClientTest() : server_(ca_.issue({"localhost"}, {"127.0.0.1", "::1"})) {
    // "localhost": first an IPv6 address where nothing listens, then the server.
    resolver_->set("localhost", {{"::1", refusing_.port()}, {"127.0.0.1", server_.port()}});
  }

  HttpsNet net(std::shared_ptr<const TrustStore> trust = nullptr) {
    return HttpsNet{rt_.context().clock, resolver_, trust ? trust : ca_.trust()};
  }
  Expected<HttpResponse> get(const std::string& url, HttpsLimits limits, HttpsNet n) {
    auto handle = spawn(rt_.executor(), https_get(url, limits, std::move(n)));
    auto result = korvel::testing::drive(rt_, handle);
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  TestRuntime rt_;
  TestCa ca_;
  FakeHttpsServer server_;
  korvel::testing::RefusingPort refusing_{"::1"};
  std::shared_ptr<korvel::testing::MapResolver> resolver_ = std::make_shared<korvel::testing::MapResolver>();
};

TEST_F(HttpsClientTest, GetReturnsStatusAndBodyAndSendsOnlyTheHostHeader) {
  server_.set_handler([](const FakeHttpRequest& r) {
    return FakeHttpReply{r.path == "/v1/x" ? 200u : 404u, R"({"ok":true})", false};
  });
  auto ok = get(server_.base("127.0.0.1") + "/v1/x?after=r%201", {}, net());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, R"({"ok":true})");
  // By name: the addresses are tried in turn.
  auto missing = get("https://localhost/nothing", {}, net());
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(missing->status, 404u);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/x?after=r%201");
  EXPECT_EQ(requests[0].query.at("after"), "r 1");
  EXPECT_EQ(requests[0].header_names, std::vector<std::string>{"Host"});
}

TEST_F(HttpsClientTest, PostSendsItsHeadersAndExactBody) {
  server_.set_handler([](const FakeHttpRequest&) { return FakeHttpReply{503, "busy", false}; });
  HttpsRequest request;
  request.method = "POST";
  request.url = server_.base("127.0.0.1") + "/v1/beat";
  request.headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}};
  request.body = R"({"a":[1,2]})";
  auto handle = spawn(rt_.executor(), https_request(request, {}, net()));
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->status, 503u);
  const auto got = server_.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/v1/beat");
  EXPECT_EQ(got.header("authorization"), "Bearer t0k");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Content-Length"), "11");
  EXPECT_EQ(got.body, R"({"a":[1,2]})");
}

TEST(HttpStatusText, CodeAndStandardReason) {
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(299), "299");
  EXPECT_EQ(http_status_text(1000), "1000");
}

TEST_F(HttpsClientTest, RefusesServersOutsideTheTrustStore) {
  server_.set_handler([](const FakeHttpRequest&) { return FakeHttpReply{200, "{}", false}; });
  TestCa stranger("Another CA");
  auto refused = get(server_.base("127.0.0.1") + "/", {}, net(stranger.trust()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("certificate verify failed: unable to get local issuer"));
  // The public web roots do not include a test authority either.
  auto public_roots = get(server_.base("127.0.0.1") + "/", {}, net(TrustStore::public_web_roots()));
  ASSERT_FALSE(public_roots);
  EXPECT_THAT(public_roots.error().to_string(), HasSubstr("certificate verify failed"));
  // The name must match the certificate.
  FakeHttpsServer wrong_name(ca_.issue({"elsewhere.test"}));
  resolver_->set("wrong.test", {{"127.0.0.1", wrong_name.port()}});
  auto mismatch = get(wrong_name.base("wrong.test") + "/", {}, net());
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().to_string(), HasSubstr("hostname mismatch"));
  EXPECT_EQ(server_.request_count() + wrong_name.request_count(), 0u);
}

TEST_F(HttpsClientTest, TotalLimitRunsOnTheClock) {
  server_.set_handler([](const FakeHttpRequest&) { return FakeHttpReply{200, "", true}; });
  const std::string url = server_.base("127.0.0.1") + "/slow";
  auto handle = spawn(rt_.executor(), https_get(url, HttpsLimits{std::nullopt, 30s}, net()));
  ASSERT_TRUE(korvel::testing::drive_until(rt_, [&] { return server_.request_count() == 1; }));
  rt_.clock().advance(29s);
  korvel::testing::settle(rt_);
  EXPECT_FALSE(handle.is_finished());
  rt_.clock().advance(1s);
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "GET " + url + ": request timed out");
}

TEST_F(HttpsClientTest, ConnectLimitCoversAHangingTcpConnect) {
  korvel::testing::StalledListener stalled("127.0.0.1");
  const std::string url = "https://127.0.0.1:" + std::to_string(stalled.port()) + "/";
  auto handle = spawn(rt_.executor(), https_get(url, HttpsLimits{3s, 30s}, net()));
  korvel::testing::settle(rt_);
  rt_.clock().advance(3s);
  auto result = korvel::testing::drive(rt_, handle);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "connecting to 127.0.0.1: connect timed out");
}

TEST_F(HttpsClientTest, OversizeBodiesAndBadUrlsAreErrors) {
  server_.set_handler([](const FakeHttpRequest&) { return FakeHttpReply{200, std::string(2000, 'x'), false}; });
  auto big = get(server_.base("127.0.0.1") + "/", HttpsLimits{std::nullopt, 30s, 1000}, net());
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().to_string(), HasSubstr("body limit exceeded"));
  for (const std::string url : {"http://127.0.0.1/", "https:///x", "not a url", "https://127.0.0.1:99999/"}) {
    auto bad = get(url, {}, net());
    EXPECT_FALSE(bad) << url;
  }
}

}  // namespace
}  // namespace korvel::core
