#include "korvel-agent/flow/writer.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "korvel-agent/runtime/task.hpp"
#include "testing/flow_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_runtime.hpp"

namespace tarvo_flow {
namespace {

using namespace std::chrono_literals;
using korvel::core::CancellationToken;
using korvel::core::JoinHandle;
using korvel::testing::LogCapture;
using korvel::testing::TestRuntime;
using testing::binary;
using testing::FakeWriteHalf;
using testing::ping;

// A channel and its writer over a fake write half, in virtual time. The writer starts when the test says.
class FlowWriterTest : public ::testing::Test {
 protected:
  FlowWriterTest() {
    auto [tx, rx] = channel(rt_.context().clock);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  void start_writer() {
    writer_ = korvel::core::spawn(rt_.executor(), write_packets(w_, std::move(*rx_), token_, rt_.context().clock));
    rt_.run_ready();
  }
  Sender& tx() { return *tx_; }
  korvel::core::TimePoint now() { return rt_.clock().now(); }

  TestRuntime rt_;
  LogCapture log_{"tarvo_flow"};
  std::shared_ptr<FakeWriteHalf> w_ = std::make_shared<FakeWriteHalf>();
  std::optional<Sender> tx_;
  std::optional<Receiver> rx_;
  CancellationToken token_;
  JoinHandle<void> writer_;
};

TEST_F(FlowWriterTest, WritesInOrderReleasesEachPacketAfterItsWriteAndKeepsRunning) {
  start_writer();
  ASSERT_TRUE(tx().try_send(binary(1000, 1), kClassBulk));
  ASSERT_TRUE(tx().try_send(binary(500, 2), kClassBulk));
  EXPECT_EQ(tx().pending_data_bytes(), 1500u);
  rt_.run_ready();
  ASSERT_EQ(w_->written.size(), 2u);
  EXPECT_EQ(w_->written[0], binary(1000, 1));
  EXPECT_EQ(w_->written[1], binary(500, 2));
  EXPECT_EQ(tx().pending_data_bytes(), 0u);
  EXPECT_FALSE(writer_.is_finished());
  EXPECT_FALSE(token_.is_cancelled());
}

TEST_F(FlowWriterTest, MediaPermitIsHeldWhileTheMediaPacketIsBeingWritten) {
  w_->hold = true;
  start_writer();
  ASSERT_TRUE(tx().try_send(binary(64, 1), kClassMedia));
  rt_.run_ready();
  ASSERT_EQ(w_->sends_started, 1);  // taken from the queue, now being written
  EXPECT_FALSE(tx().try_send(binary(64, 2), kClassMedia));
  EXPECT_TRUE(tx().try_send(binary(64, 3), kClassBulk));

  auto waiter = korvel::core::spawn(rt_.executor(), tx().media_available(64));
  rt_.run_ready();
  EXPECT_FALSE(waiter.is_finished());
  w_->let_through();
  rt_.run_ready();
  EXPECT_TRUE(waiter.is_finished());
  // The wait holds nothing once it is over.
  EXPECT_TRUE(tx().try_send(binary(64, 4), kClassMedia));
  rt_.run_ready();
  ASSERT_EQ(w_->written.size(), 3u);
  EXPECT_EQ(w_->written[2], binary(64, 4));
}

TEST_F(FlowWriterTest, APacketOfferedNineSecondsAgoMustBeWrittenWithinOneSecond) {
  for (const bool done_in_time : {true, false}) {
    SCOPED_TRACE(done_in_time ? "written after 0.9 s" : "still writing after 1 s");
    auto [tx, rx] = channel(rt_.context().clock);
    auto w = std::make_shared<FakeWriteHalf>();
    w->hold = true;
    CancellationToken token;
    auto writer = korvel::core::spawn(rt_.executor(), write_packets(w, std::move(rx), token, rt_.context().clock));
    log_.clear();
    ASSERT_TRUE(tx.try_send_at(binary(10), kClassBulk, now() - 9s));
    rt_.run_ready();
    rt_.run_for(900ms);
    if (done_in_time) w->let_through();
    rt_.run_ready();
    rt_.run_for(100ms);
    rt_.run_ready();
    if (done_in_time) {
      EXPECT_EQ(w->written.size(), 1u);
      EXPECT_FALSE(writer.is_finished());
      EXPECT_EQ(log_.count("Outbound writer stopped"), 0u);
    } else {
      EXPECT_TRUE(w->written.empty());
      EXPECT_TRUE(w->aborted);
      ASSERT_TRUE(writer.is_finished());
      EXPECT_TRUE(log_.contains(spdlog::level::warn, "Outbound writer stopped: write timed out"));
      EXPECT_TRUE(token.is_cancelled());
      EXPECT_TRUE(tx.is_closed());
      EXPECT_EQ(tx.pending_data_bytes(), 0u);
    }
  }
}

TEST_F(FlowWriterTest, APacketThatReachesTheWriterTenSecondsLateStopsItAndClosesTheConnection) {
  ASSERT_TRUE(tx().try_send(binary(10, 1), kClassBulk));
  ASSERT_TRUE(tx().try_send(binary(10, 2), kClassBulk));
  rt_.run_for(10s);  // queued while the writer was not running
  start_writer();
  ASSERT_TRUE(writer_.is_finished());
  EXPECT_TRUE(w_->written.empty());
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Outbound queue exceeded 10s"));
  EXPECT_EQ(w_->closes, 1);
  EXPECT_TRUE(token_.is_cancelled());
  EXPECT_TRUE(tx().is_closed());
  EXPECT_EQ(tx().pending_data_bytes(), 0u);  // the packets left behind were dropped
  EXPECT_EQ(tx().try_send(binary(1), kClassBulk).error().reason, FlowSendFailure::Closed);
}

TEST_F(FlowWriterTest, AFailedWriteStopsTheWriterWithTheError) {
  w_->fail_with = "connection reset by peer";
  start_writer();
  ASSERT_TRUE(tx().try_send(ping(4), kClassControl));
  rt_.run_ready();
  ASSERT_TRUE(writer_.is_finished());
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Outbound writer stopped: connection reset by peer"));
  EXPECT_EQ(w_->closes, 1);
  EXPECT_TRUE(tx().is_closed());
}

TEST_F(FlowWriterTest, TheWriterEndsWhenEverySenderIsGoneAndAnAbortCancelsItsToken) {
  start_writer();
  tx_.reset();
  rt_.run_ready();
  ASSERT_TRUE(writer_.is_finished());
  EXPECT_EQ(w_->closes, 1);
  EXPECT_TRUE(token_.is_cancelled());

  auto [tx, rx] = channel(rt_.context().clock);
  CancellationToken token;
  auto w = std::make_shared<FakeWriteHalf>();
  auto writer = korvel::core::spawn(rt_.executor(), write_packets(w, std::move(rx), token, rt_.context().clock));
  rt_.run_ready();
  writer.abort();
  rt_.run_ready();
  ASSERT_TRUE(writer.is_finished());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(w->closes, 0);  // aborted: no closing handshake
}

TEST_F(FlowWriterTest, TheClosingHandshakeGetsOneSecond) {
  struct SlowClose final : WriteHalf {
    Awaitable<korvel::core::Expected<void>> send(const Message&) override {
      co_return korvel::core::unexpected(korvel::core::Error("broken"));
    }
    Awaitable<void> close() override {
      while (!aborted) co_await wake.notified();
    }
    void abort() override {
      aborted = true;
      wake.notify_one();
    }
    bool aborted = false;
    korvel::core::Notify wake;
  };
  auto [tx, rx] = channel(rt_.context().clock);
  auto w = std::make_shared<SlowClose>();
  CancellationToken token;
  auto writer = korvel::core::spawn(rt_.executor(), write_packets(w, std::move(rx), token, rt_.context().clock));
  ASSERT_TRUE(tx.try_send(binary(1), kClassBulk));
  rt_.run_for(999ms);
  EXPECT_FALSE(writer.is_finished());
  rt_.run_for(1ms);
  rt_.run_ready();
  EXPECT_TRUE(w->aborted);
  EXPECT_TRUE(writer.is_finished());
}

}  // namespace
}  // namespace tarvo_flow
