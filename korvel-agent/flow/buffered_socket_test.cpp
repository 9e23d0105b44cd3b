// The paced sender in front of a real WebSocket connection on loopback, plain and over TLS.

#include "korvel-agent/flow/buffered_socket.hpp"

#include <gtest/gtest.h>

#include "korvel-agent/net/relay_connect.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "testing/fake_ws_server.hpp"
#include "testing/flow_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/map_resolver.hpp"
#include "testing/real_io.hpp"
#include "testing/test_ca.hpp"
#include "testing/test_runtime.hpp"

namespace tarvo_flow {
namespace {

using namespace std::chrono_literals;
using korvel::core::Awaitable;
using korvel::core::RelayConnection;
using korvel::testing::FakeWsEvent;
using korvel::testing::FakeWsOptions;
using korvel::testing::FakeWsServer;
using korvel::testing::TestCa;
using korvel::testing::TestRuntime;
using testing::binary;
using testing::ping;
using Kind = FakeWsEvent::Kind;

std::string describe(const BufferedSocket::Incoming& item) {
  if (!item) return "error:" + item.error().to_string();
  switch (item->kind) {
    case Message::Kind::Text:
      return "text:" + std::string(item->payload_text());
    case Message::Kind::Binary:
      return "binary:" + std::to_string(item->size());
    case Message::Kind::Ping:
      return "ping:" + std::string(item->payload_text());
    case Message::Kind::Pong:
      return "pong:" + std::string(item->payload_text());
    case Message::Kind::Close:
      return "close";
  }
  return "?";
}

class BufferedSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  BufferedSocketTest() {
    FakeWsOptions options;
    if (GetParam()) options.tls = ca_.issue({"relay.test"}, {"127.0.0.1"});
    server_ = std::make_unique<FakeWsServer>(options);
    resolver_->set("relay.test", {{"127.0.0.1", server_->port()}});
  }

  RelayConnection connect() {
    korvel::core::RelayNet net{rt_.context().clock, resolver_, ca_.trust()};
    auto handle = korvel::core::spawn(rt_.executor(), korvel::core::connect_relay_wss(server_->url("relay.test"), net));
    auto connected = korvel::testing::drive(rt_, handle);
    if (!connected || !*connected) throw std::runtime_error("no connection to the fake relay");
    return std::move(**connected);
  }
  std::unique_ptr<BufferedSocket> open() {
    return std::make_unique<BufferedSocket>(connect(), rt_.executor(), rt_.context().clock);
  }
  // The next `n` items of the socket's stream ("end" when it ended).
  std::vector<std::string> read(BufferedSocket& socket, std::size_t n) {
    auto task = [](BufferedSocket* s, std::size_t count) -> Awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      while (got.size() < count) {
        auto item = co_await s->next();
        if (!item) {
          got.push_back("end");
          break;
        }
        got.push_back(describe(*item));
      }
      co_return got;
    };
    auto handle = korvel::core::spawn(rt_.executor(), task(&socket, n));
    auto got = korvel::testing::drive(rt_, handle);
    return got ? *got : std::vector<std::string>{"task failed"};
  }
  std::vector<Kind> server_saw() {
    std::vector<Kind> kinds;
    for (const auto& e : server_->events()) kinds.push_back(e.kind);
    return kinds;
  }

  TestRuntime rt_;
  TestCa ca_;
  std::shared_ptr<korvel::testing::MapResolver> resolver_ = std::make_shared<korvel::testing::MapResolver>();
  std::unique_ptr<FakeWsServer> server_;
};

TEST_P(BufferedSocketTest, SinkQueuesBinaryAsDataAndPingsOnTheControlLaneAndTheStreamReadsEverything) {
  auto socket = open();
  ASSERT_TRUE(socket->ready());
  // Queued before the writer runs: the Ping overtakes the two data messages.
  ASSERT_TRUE(socket->send(binary(300'000)));
  ASSERT_TRUE(socket->send(Message::text("hello")));
  ASSERT_TRUE(socket->send(Message::ping(testing::filled(4, 'p'))));
  EXPECT_EQ(socket->sender().pending_data_bytes(), 300'005u);

  // The fake relay echoes the messages and answers the Ping itself.
  EXPECT_EQ(read(*socket, 3), (std::vector<std::string>{"pong:pppp", "binary:300000", "text:hello"}));
  EXPECT_EQ(server_saw(), (std::vector<Kind>{Kind::Ping, Kind::Binary, Kind::Text}));
  EXPECT_EQ(socket->sender().pending_data_bytes(), 0u);

  // A Pong through the sink reaches the relay as a Pong.
  ASSERT_TRUE(socket->send(Message::pong(testing::filled(2, 'q'))));
  ASSERT_TRUE(korvel::testing::drive_until(rt_, [&] { return server_->event_count() == 4; }));
  EXPECT_EQ(server_->events().back().kind, Kind::Pong);
  EXPECT_EQ(server_->events().back().head, "qq");
}

TEST_P(BufferedSocketTest, AfterTheWriterStopsSendsAreRefusedTheStreamEndsAndTheRelayGetsAClose) {
  korvel::testing::LogCapture log("tarvo_flow");
  auto socket = open();
  auto sender = socket->sender();
  // Fits the control lane, but WebSocket control frames carry at most 125 bytes: the write fails.
  ASSERT_TRUE(socket->send(ping(200)));
  ASSERT_TRUE(korvel::testing::drive_until(rt_, [&] { return sender.is_closed(); }));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Outbound writer stopped: ping payload longer than 125 bytes"));

  EXPECT_FALSE(socket->ready());
  EXPECT_EQ(sender.try_send(binary(1), kClassBulk).error().reason, FlowSendFailure::Closed);
  const auto refused = socket->send(binary(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Broken pipe");
  EXPECT_EQ(read(*socket, 1), std::vector<std::string>{"end"});
  ASSERT_TRUE(korvel::testing::drive_until(rt_, [&] { return server_->event_count() == 1; }));
  EXPECT_EQ(server_saw(), std::vector<Kind>{Kind::Close});

  // A sender that outlives its socket only answers Closed.
  socket.reset();
  EXPECT_EQ(sender.try_send(ping(1), kClassControl).error().reason, FlowSendFailure::Closed);
}

TEST_P(BufferedSocketTest, ReleasingTheSocketDropsWhatIsQueuedAndSendsNoClose) {
  auto socket = open();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(socket->send(binary(100'000)));
  auto sender = socket->sender();
  socket.reset();  // before the writer had a turn
  korvel::testing::settle(rt_, 200ms);
  EXPECT_TRUE(server_->events().empty());
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.pending_data_bytes(), 0u);
}

TEST_P(BufferedSocketTest, ACloseThroughTheSinkReachesTheRelayAndItsAnswerEndsTheStream) {
  auto socket = open();
  ASSERT_TRUE(socket->send(Message::close(4001, "done")));
  EXPECT_EQ(read(*socket, 2), (std::vector<std::string>{"close", "end"}));
  const auto events = server_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Close);
  EXPECT_EQ(events[0].head, "done");
}

TEST_P(BufferedSocketTest, ACloseFromTheRelayEndsTheStream) {
  auto socket = open();
  ASSERT_TRUE(socket->send(Message::text("x")));
  EXPECT_EQ(read(*socket, 1), std::vector<std::string>{"text:x"});
  server_->drop_connections();
  const auto rest = read(*socket, 2);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "end");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BufferedSocketTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace tarvo_flow
