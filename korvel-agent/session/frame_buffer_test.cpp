#include "korvel-agent/session/frame_buffer.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;

ServerMessage frame(std::uint64_t window, std::uint64_t seq) {
  return ServerMessage::FrameFull{window, Buffer{0xff, 0xd8}, 4, 4, seq};
}

std::uint64_t seq_of(const ServerMessage& m) { return m.get_if<ServerMessage::FrameFull>()->seq; }

struct FrameBuffer : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<LatestFrameBuffer> buffer = LatestFrameBuffer::create(clock);
};

TEST_F(FrameBuffer, OneSlotPerWindowAndTwoInAll) {
  auto w1 = buffer->reserve(1);
  ASSERT_TRUE(w1);
  EXPECT_FALSE(buffer->reserve(1));
  auto w2 = buffer->reserve(2);
  ASSERT_TRUE(w2);
  EXPECT_FALSE(buffer->reserve(3));
  EXPECT_NE(w1->lease_id(), w2->lease_id());
  w1.reset();  // dropped without commit: the slot is free again
  EXPECT_EQ(buffer->slot_count(), 1u);
  EXPECT_TRUE(buffer->reserve(3));
}

TEST_F(FrameBuffer, CommitAfterRemoveIsRefusedAndLeavesNothing) {
  auto lease = buffer->reserve(1);
  buffer->remove(1);
  EXPECT_FALSE(lease->commit(frame(1, 1)));
  EXPECT_FALSE(lease->armed());
  EXPECT_EQ(buffer->slot_count(), 0u);
  EXPECT_TRUE(buffer->take_all().empty());

  // A lease superseded by a newer one for the same window neither commits nor frees the newer slot.
  auto old_lease = buffer->reserve(1);
  buffer->remove(1);
  auto new_lease = buffer->reserve(1);
  EXPECT_FALSE(old_lease->commit(frame(1, 2)));
  old_lease.reset();
  EXPECT_EQ(buffer->slot_count(), 1u);
  EXPECT_TRUE(new_lease->commit(frame(1, 3)));
}

TEST_F(FrameBuffer, WriterTakesFramesInCommitOrder) {
  auto w2 = buffer->reserve(2);
  auto w1 = buffer->reserve(1);
  clock->advance(10ms);
  ASSERT_TRUE(w1->commit(frame(1, 1)));
  clock->advance(10ms);
  ASSERT_TRUE(w2->commit(frame(2, 2)));
  auto taken = buffer->take_all();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(seq_of(taken[0].message), 1u);
  EXPECT_EQ(seq_of(taken[1].message), 2u);
  EXPECT_TRUE(buffer->take_all().empty());  // taken frames are not handed out twice
}

TEST_F(FrameBuffer, ASlotStaysBusyWhileItsFrameIsBeingSent) {
  auto lease = buffer->reserve(1);
  ASSERT_TRUE(lease->commit(frame(1, 1)));
  auto sending = buffer->take_all();
  ASSERT_EQ(sending.size(), 1u);

  CaptureBackpressureStats stats(clock->now());
  EXPECT_FALSE(buffer->reserve(1));
  stats.record_skip(1, clock->now());
  EXPECT_EQ(stats.skipped, 1u);

  sending.clear();  // the send returned: the lease goes and frees the slot
  EXPECT_TRUE(buffer->reserve(1));
}

TEST_F(FrameBuffer, StallAgeCountsCommittedFramesOnly) {
  auto reserved_only = buffer->reserve(1);
  clock->advance(20s);
  // A capture that waits for the platform (another long call holds it) is no stalled delivery.
  EXPECT_EQ(buffer->oldest_pending_age(), std::nullopt);

  auto lease = buffer->reserve(2);
  clock->advance(3s);
  ASSERT_TRUE(lease->commit(frame(2, 1)));  // the age counts from the commit
  clock->advance(4s);
  EXPECT_EQ(buffer->oldest_pending_age(), 4s);
  auto sending = buffer->take_all();  // still counted while it is being sent
  clock->advance(11s);
  EXPECT_EQ(buffer->oldest_pending_age(), 15s);
  sending.clear();
  EXPECT_EQ(buffer->oldest_pending_age(), std::nullopt);
}

TEST_F(FrameBuffer, NotifyKeepsOnePermitForABusyWriter) {
  EXPECT_FALSE(buffer->notify().try_take());
  buffer->notify_writer();
  buffer->notify_writer();
  EXPECT_TRUE(buffer->notify().try_take());
  EXPECT_FALSE(buffer->notify().try_take());
}

TEST_F(FrameBuffer, SkipReportEveryFiveSecondsResetsTheCount) {
  testing::LogCapture log("core::capture");
  CaptureBackpressureStats stats(clock->now());
  for (int i = 0; i < 3; ++i) {
    clock->advance(1s);
    stats.record_skip(7, clock->now());
  }
  EXPECT_EQ(log.count("Skipping capture tick(s)"), 0u);
  clock->advance(2s);
  stats.record_skip(7, clock->now());
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "Skipping capture tick(s) for window 7 while a frame awaits send (4 skipped in last 5s)"));
  EXPECT_EQ(stats.skipped, 0u);
  EXPECT_EQ(stats.since, clock->now());
}

}  // namespace
}  // namespace korvel::core
