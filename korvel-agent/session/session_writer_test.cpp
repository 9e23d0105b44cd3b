#include "korvel-agent/session/session_writer.hpp"

#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/task.hpp"

#include <cstring>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testing/client_codec.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;

// A socket that records what the writer sends. Each write takes `write_time` of virtual time; a write that
// would take past its deadline times out at the deadline.
class RecordingPort final : public WsPort {
 public:
  explicit RecordingPort(Clock& clock) : clock_(clock) {}

  Awaitable<void> run_reader(Sender<WsMessage>) override { co_return; }
  Awaitable<WriteOutcome> write_binary(Buffer message, TimePoint deadline) override {
    const TimePoint done = clock_.now() + write_time;
    if (done > deadline) {
      co_await sleep_until(clock_, deadline);
      co_return WriteOutcome{WriteOutcome::Status::TimedOut, {}};
    }
    if (write_time > Duration::zero()) co_await sleep_until(clock_, done);
    if (fail_writes) co_return WriteOutcome{WriteOutcome::Status::Failed, "Broken pipe"};
    written.push_back(testing::decode_server_frame(Frame::decode(message).value()).value());
    co_return WriteOutcome{};
  }
  Awaitable<void> close(TimePoint) override {
    ++closes;
    co_return;
  }
  void shutdown() override {}

  Duration write_time{};
  bool fail_writes = false;
  std::vector<ServerMessage> written;
  int closes = 0;

 private:
  Clock& clock_;
};

ServerMessage heartbeat(std::uint64_t n) { return ServerMessage::Heartbeat{n}; }
ServerMessage full_frame(std::uint64_t window, std::uint64_t seq, std::size_t jpeg_bytes = 2) {
  ServerMessage::FrameFull f;
  f.window_id = window;
  f.data = Buffer::uninitialized(jpeg_bytes);
  std::memset(f.data.data(), 0xab, jpeg_bytes);
  f.width = 2;
  f.height = 2;
  f.seq = seq;
  return f;
}

std::string describe(const ServerMessage& m) {
  if (auto* h = m.get_if<ServerMessage::Heartbeat>()) return fmt::format("h{}", h->timestamp);
  if (auto* f = m.get_if<ServerMessage::FrameFull>()) return fmt::format("f{}", f->seq);
  return std::string(m.name());
}

struct Writer : ::testing::Test {
  testing::LogCapture log{"core::server"};
  testing::TestRuntime rt;
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>(rt.clock());
  std::shared_ptr<LatestFrameBuffer> frames = LatestFrameBuffer::create(rt.context().clock);
  CancellationToken session;
  std::pair<OutboundSender, OutboundReceiver> queue = channel<Outbound>(64);

  WriterContext context() {
    return WriterContext{port, OutboundCodec(make_p2p_crypto_flag(), std::nullopt, std::nullopt),
                         rt.context().clock};
  }
  JoinHandle<void> start() {
    return spawn(rt.executor(), run_writer(context(), std::move(queue.second), frames, session));
  }
  void commit(std::uint64_t window, std::uint64_t seq, std::size_t bytes = 2) {
    auto lease = frames->reserve(window);
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->commit(full_frame(window, seq, bytes)));
    frames->notify_writer();
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& m : port->written) out.push_back(describe(m));
    return out;
  }
};

TEST_F(Writer, ControlMessagesOvertakeFramesSixteenAtATime) {
  for (std::uint64_t i = 1; i <= 40; ++i) ASSERT_TRUE(queue.first.try_send(Outbound(heartbeat(i))));
  commit(1, 100);
  auto writer = start();
  rt.run_ready();
  std::vector<std::string> expected;
  for (int i = 1; i <= 32; ++i) expected.push_back(fmt::format("h{}", i));
  expected.push_back("f100");
  for (int i = 33; i <= 40; ++i) expected.push_back(fmt::format("h{}", i));
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(frames->slot_count(), 0u);  // the sent frame's slot is free again
  EXPECT_FALSE(writer.is_finished());
  EXPECT_FALSE(session.is_cancelled());
}

TEST_F(Writer, FramesGoOutOldestCommitFirstAndASlotIsBusyUntilItsFrameIsSent) {
  port->write_time = 30ms;
  auto writer = start();
  rt.run_ready();
  auto w2 = frames->reserve(2);
  commit(1, 1);
  rt.clock().advance(1ms);
  ASSERT_TRUE(w2->commit(full_frame(2, 2)));
  frames->notify_writer();
  rt.run_ready();
  // The writer is sending window 1's frame: window 1 cannot start another one.
  EXPECT_FALSE(frames->reserve(1));
  rt.run_for(100ms);
  EXPECT_EQ(sent(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(frames->reserve(1));
}

TEST_F(Writer, StopRequestEndsTheWriterAndCancelsTheSession) {
  ASSERT_TRUE(queue.first.try_send(Outbound(heartbeat(1))));
  ASSERT_TRUE(queue.first.try_send(Outbound::stop()));
  ASSERT_TRUE(queue.first.try_send(Outbound(heartbeat(2))));
  auto writer = start();
  rt.run_ready();
  EXPECT_TRUE(writer.is_finished());
  EXPECT_EQ(sent(), std::vector<std::string>{"h1"});
  EXPECT_TRUE(session.is_cancelled());
  EXPECT_EQ(port->closes, 1);
  // Later replies find the queue closed.
  EXPECT_FALSE(queue.first.try_send(Outbound(heartbeat(3))));
}

TEST_F(Writer, AClosedQueueStopsTheWriter) {
  auto writer = start();
  rt.run_ready();
  EXPECT_FALSE(writer.is_finished());
  queue.first = OutboundSender();  // the last sender goes
  rt.run_ready();
  EXPECT_TRUE(writer.is_finished());
  EXPECT_TRUE(session.is_cancelled());
}

TEST_F(Writer, PayloadLimitIsWhatASealedFrameCanCarry) {
  // FrameFull's payload is its JPEG plus a fixed overhead; find the JPEG size whose payload is exactly the limit.
  const std::size_t overhead = full_frame(1, 1, 100000).payload_size() - 100000;  // bin 32, as at the limit
  const std::size_t at_limit = kMaxV2Payload - overhead;
  ASSERT_EQ(full_frame(1, 1, at_limit).payload_size(), kMaxV2Payload);
  auto writer = start();
  commit(1, 1, at_limit);
  rt.run_ready();
  ASSERT_EQ(sent(), std::vector<std::string>{"f1"});
  EXPECT_FALSE(session.is_cancelled());

  commit(1, 2, at_limit + 1);
  rt.run_ready();
  EXPECT_EQ(sent(), std::vector<std::string>{"f1"});
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Outbound payload exceeds protocol limit; ending session"));
  EXPECT_TRUE(writer.is_finished());
  EXPECT_TRUE(session.is_cancelled());
  EXPECT_EQ(frames->slot_count(), 0u);  // the refused frame's slot was freed too
}

TEST_F(Writer, SlowSendsAreLoggedAndAStalledOneStopsTheWriter) {
  port->write_time = 80ms;
  ASSERT_TRUE(queue.first.try_send(Outbound(heartbeat(1))));
  auto writer = start();
  rt.run_for(100ms);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Sending outbound message type 0xa0 took 80ms"));
  port->write_time = 70ms;
  ASSERT_TRUE(queue.first.try_send(Outbound(heartbeat(2))));
  rt.run_for(100ms);
  EXPECT_EQ(log.count("took 70ms"), 0u);

  port->write_time = 16s;
  ASSERT_TRUE(queue.first.try_send(Outbound(ServerMessage::LockState{true, "screen locked"})));
  rt.run_for(14s);
  EXPECT_FALSE(writer.is_finished());
  rt.run_for(1s);
  EXPECT_TRUE(writer.is_finished());
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Stopping writer because sending outbound message type 0xb0 timed out (>15s, downstream "
                           "stalled)"));
  EXPECT_TRUE(session.is_cancelled());
}

TEST_F(Writer, AFailedSendStopsTheWriterAndFreesTheFrameSlot) {
  port->fail_writes = true;
  auto writer = start();
  commit(3, 1);
  rt.run_ready();
  EXPECT_TRUE(writer.is_finished());
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "Stopping writer because sending outbound message type 0x90 failed: Broken pipe"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "DIAG frame_send kind=FrameFull t_ms="));
  EXPECT_EQ(frames->slot_count(), 0u);
  EXPECT_TRUE(session.is_cancelled());
}

TEST_F(Writer, DroppingTheWriterCancelsTheSession) {
  auto writer = start();
  rt.run_ready();
  writer.abort();
  rt.run_ready();
  EXPECT_TRUE(writer.is_finished());
  EXPECT_TRUE(session.is_cancelled());
}

}  // namespace
}  // namespace korvel::core
