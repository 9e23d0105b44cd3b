#include "korvel-agent/flow/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel-agent/flow/writer.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "testing/flow_test_support.hpp"
#include "testing/test_runtime.hpp"

namespace tarvo_flow {
namespace {

using namespace std::chrono_literals;
using korvel::testing::TestRuntime;
using testing::binary;
using testing::FakeWriteHalf;
using testing::ping;
using testing::pong;
using testing::text;

// What a send came to: "ok", "Full", "Closed" or "TooLarge".
std::string outcome(const FlowSendResult& r) {
  if (r) return "ok";
  switch (r.error().reason) {
    case FlowSendFailure::Full:
      return "Full";
    case FlowSendFailure::Closed:
      return "Closed";
    case FlowSendFailure::TooLarge:
      return "TooLarge";
  }
  return "?";
}

struct Step {
  Message (*make)(std::size_t);
  std::size_t size;
  std::uint8_t traffic_class;
  std::size_t times;
  const char* expected;  // for each of the `times` sends
};

Message make_binary(std::size_t n) { return binary(n); }
Message make_ping(std::size_t n) { return ping(n); }
Message make_pong(std::size_t n) { return pong(n); }
Message make_text(std::size_t n) { return text(n); }

TEST(FlowSender, LaneLimitsBudgetsAndTheMediaPermit) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t pending_data;
  } cases[] = {
      {"a 70,000-byte Ping is too large for the control lane, the same bytes as Binary pass",
       {{make_ping, 70'000, kClassControl, 1, "TooLarge"}, {make_binary, 70'000, kClassBulk, 1, "ok"}},
       70'000},
      {"the largest data message takes the whole budget and blocks the next data message",
       {{make_binary, kDataMaxMessage, kClassBulk, 1, "ok"},
        {make_binary, 1, kClassBulk, 1, "Full"},
        {make_binary, 0, kClassBulk, 1, "Full"},
        {make_ping, 8, kClassControl, 1, "ok"}},
       kDataMaxMessage},
      {"one byte more than the largest data message",
       {{make_binary, kDataMaxMessage + 1, kClassBulk, 1, "TooLarge"}, {make_binary, 1, kClassBulk, 1, "ok"}},
       1},
      {"a second media message while the first is queued, bulk passes meanwhile",
       {{make_binary, 100, kClassMedia, 1, "ok"},
        {make_binary, 100, kClassMedia, 1, "Full"},
        {make_binary, 100, kClassBulk, 1, "ok"}},
       200},
      {"a Ping with class 0 takes the data lane; a Text with class 2 takes it without the media permit",
       {{make_ping, 10, kClassBulk, 1, "ok"},
        {make_text, 20, kClassControl, 1, "ok"},
        {make_binary, 30, kClassMedia, 1, "ok"}},
       60},
      {"class values other than 0, 1 and 2 are bulk",
       {{make_binary, 5, 7, 1, "ok"}, {make_binary, 5, kClassMedia, 1, "ok"}, {make_binary, 5, 9, 1, "ok"}},
       15},
      {"an empty Binary takes one byte permit",
       {{make_binary, kDataByteBudget - 2, kClassBulk, 1, "ok"},
        {make_binary, 0, kClassBulk, 2, "ok"},
        {make_binary, 0, kClassBulk, 1, "Full"}},
       kDataByteBudget - 2},
      {"64 data packets, then Full", {{make_binary, 1, kClassBulk, 64, "ok"}, {make_binary, 1, kClassBulk, 1, "Full"}},
       64},
      {"16 control packets, then Full",
       {{make_pong, 1, kClassControl, 16, "ok"}, {make_ping, 1, kClassControl, 1, "Full"},
        {make_binary, 1, kClassBulk, 1, "ok"}},
       1},
      {"the control lane's 64 KiB",
       {{make_ping, kControlMaxMessage, kClassControl, 1, "ok"}, {make_pong, 0, kClassControl, 1, "Full"},
        {make_pong, kControlMaxMessage + 1, kClassControl, 1, "TooLarge"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel();
    int step_no = 0;
    for (const auto& step : c.steps) {
      for (std::size_t i = 0; i < step.times; ++i) {
        EXPECT_EQ(outcome(tx.try_send(step.make(step.size), step.traffic_class)), step.expected)
            << "step " << step_no << ", send " << i;
      }
      ++step_no;
    }
    EXPECT_EQ(tx.pending_data_bytes(), c.pending_data);
    EXPECT_FALSE(tx.is_closed());
  }
}

TEST(FlowSender, ARefusalHandsTheMessageBackUnchangedAndClosedLanesRefuseEverything) {
  auto [tx, rx] = channel();
  auto big = tx.try_send(ping(70'000, 0x11), kClassControl);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, ping(70'000, 0x11));
  ASSERT_TRUE(tx.try_send(binary(10), kClassMedia));
  auto refused = tx.try_send(Message::close(4000, "bye"), kClassMedia);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, FlowSendFailure::Full);
  EXPECT_EQ(refused.error().message, Message::close(4000, "bye"));

  { Receiver gone = std::move(rx); }  // the writer's half goes: queued packets are dropped
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.pending_data_bytes(), 0u);
  EXPECT_EQ(outcome(tx.try_send(binary(1), kClassBulk)), "Closed");
  EXPECT_EQ(outcome(tx.try_send(ping(1), kClassControl)), "Closed");
  // Size comes first: too large stays too large.
  EXPECT_EQ(outcome(tx.try_send(binary(kDataMaxMessage + 1), kClassBulk)), "TooLarge");
}

TEST(FlowReceiver, ControlGoesFirstButEightInARowLetAWaitingDataPacketThrough) {
  TestRuntime rt;
  auto [tx, rx] = channel(rt.context().clock);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(tx.try_send(pong(1, static_cast<std::uint8_t>(i)), kClassControl));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(binary(1, static_cast<std::uint8_t>(i)), kClassBulk));
  auto drain = [](Receiver r, std::size_t n) -> korvel::core::Awaitable<std::string> {
    std::string order;
    for (std::size_t i = 0; i < n; ++i) {
      auto p = co_await r.recv();
      if (!p) break;
      order += p->message.kind == Message::Kind::Pong ? 'P' : 'B';
    }
    co_return order;
  };
  auto order = rt.run(drain(std::move(rx), 15));
  ASSERT_TRUE(order && *order);
  EXPECT_EQ(**order, "PPPPPPPPBPPPPBB");
}

TEST(FlowReceiver, EndsOnceEverySenderIsGoneAndBothLanesAreEmpty) {
  TestRuntime rt;
  auto [tx, rx] = channel(rt.context().clock);
  ASSERT_TRUE(tx.try_send(binary(3), kClassBulk));
  ASSERT_TRUE(tx.try_send(ping(2), kClassControl));
  auto copy = tx;
  auto count = [](Receiver r) -> korvel::core::Awaitable<int> {
    int n = 0;
    while (auto p = co_await r.recv()) ++n;
    co_return n;
  };
  auto handle = korvel::core::spawn(rt.executor(), count(std::move(rx)));
  rt.run_ready();
  EXPECT_FALSE(handle.is_finished());  // a sender is still there
  { auto gone = std::move(tx); }
  rt.run_ready();
  EXPECT_FALSE(handle.is_finished());
  { auto gone = std::move(copy); }
  rt.run_ready();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_EQ(*handle.join_blocking(), 2);
}

}  // namespace
}  // namespace tarvo_flow
