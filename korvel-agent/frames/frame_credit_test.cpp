#include "korvel-agent/frames/frame_credit.hpp"

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using TimePoint = FrameCredit::TimePoint;

struct Credit : ::testing::Test {
  std::shared_ptr<FrameCredit> credit = FrameCredit::create();
  TimePoint t0 = TimePoint(1000h);
  std::uint64_t next_seq = 1;

  // Reserves, submits and commits one frame at `at`; its seq.
  std::uint64_t send_frame(TimePoint at) {
    auto lease = credit->reserve(at);
    EXPECT_TRUE(lease);
    if (!lease) return 0;
    const auto seq = next_seq++;
    lease->submit(seq);
    lease->commit();
    return seq;
  }
};

TEST_F(Credit, OneFrameInFlightThenAnExtraOneOnlyAfterARecoveryRequest) {
  auto first = send_frame(t0);
  EXPECT_FALSE(credit->reserve(t0));
  credit->request_recovery();
  auto extra = credit->reserve(t0);
  ASSERT_TRUE(extra);
  const auto extra_seq = next_seq++;
  extra->submit(extra_seq);
  extra->commit();
  EXPECT_FALSE(credit->reserve(t0));
  credit->request_recovery();
  EXPECT_FALSE(credit->reserve(t0));  // the extra frame is still out
  EXPECT_TRUE(credit->applied(first, t0 + 10ms));
  EXPECT_EQ(credit->in_flight(), 1u);
  EXPECT_FALSE(credit->reserve(t0 + 20ms));  // the window is full and the extra frame still unacknowledged
  EXPECT_TRUE(credit->applied(extra_seq, t0 + 30ms));
  EXPECT_TRUE(credit->reserve(t0 + 40ms));
}

TEST_F(Credit, ADroppedRecoveryFrameAllowsTheNextRecovery) {
  send_frame(t0);
  credit->request_recovery();
  { auto extra = credit->reserve(t0); }  // dropped uncommitted: its entry leaves
  EXPECT_EQ(credit->in_flight(), 1u);
  EXPECT_FALSE(credit->reserve(t0));
  credit->request_recovery();
  EXPECT_TRUE(credit->reserve(t0));
}

TEST_F(Credit, ARecoveryRequestWithRoomIsUsedUpByTheNextReservation) {
  credit->request_recovery();
  send_frame(t0);
  EXPECT_FALSE(credit->reserve(t0));
}

TEST_F(Credit, AcknowledgementSpeedOpensAndClosesTheWindow) {
  // Age of each acknowledgement, then max in flight, fast delivery and compact preference after it.
  const struct {
    std::chrono::milliseconds age;
    std::uint64_t max_in_flight;
    bool fast;
    bool compact;
  } steps[] = {
      {250ms, 1, false, false}, {10ms, 1, false, false}, {0ms, 2, true, false},  // three fast: window 2
      {251ms, 1, false, false},                                                   // one slow closes it
      {1000ms, 1, false, true},                                                   // very slow: compact
      {5ms, 1, false, true},   {5ms, 1, false, true},   {5ms, 2, true, false},    // fast streak leaves compact
  };
  TimePoint now = t0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.age.count());
    const auto seq = send_frame(now);
    now += s.age;
    ASSERT_TRUE(credit->applied(seq, now));
    EXPECT_EQ(credit->max_in_flight(), s.max_in_flight);
    EXPECT_EQ(credit->has_fast_delivery(), s.fast);
    EXPECT_EQ(credit->prefers_compact(now), s.compact);
    now += 1s;
  }
}

TEST_F(Credit, AcknowledgementIsCumulativeAndUnknownSeqChangesNothing) {
  for (int i = 0; i < 3; ++i) credit->applied(send_frame(t0), t0);
  ASSERT_EQ(credit->max_in_flight(), 2u);
  const auto a = send_frame(t0);
  const auto b = send_frame(t0 + 100ms);
  EXPECT_FALSE(credit->applied(999, t0 + 5s));
  EXPECT_EQ(credit->in_flight(), 2u);
  EXPECT_TRUE(credit->has_fast_delivery());
  // Acknowledging b also retires a; the age is that of the oldest entry (a).
  EXPECT_TRUE(credit->applied(b, t0 + 300ms));
  EXPECT_EQ(credit->in_flight(), 0u);
  EXPECT_EQ(credit->max_in_flight(), 1u);
  EXPECT_FALSE(credit->applied(a, t0 + 400ms));
}

TEST_F(Credit, OldestAgeCountsFromReservationAndCompactAfterOneSecond) {
  EXPECT_EQ(credit->oldest_age(t0), std::nullopt);
  auto lease = credit->reserve(t0);
  EXPECT_EQ(credit->oldest_age(t0 + 3s), 3s);
  EXPECT_FALSE(credit->prefers_compact(t0 + 999ms));
  EXPECT_TRUE(credit->prefers_compact(t0 + 1s));
  lease.reset();
  EXPECT_EQ(credit->oldest_age(t0 + 3s), std::nullopt);
}

TEST_F(Credit, MovedLeaseDropsItsEntryOnce) {
  auto lease = credit->reserve(t0);
  ASSERT_TRUE(lease);
  CreditLease moved = std::move(*lease);
  lease.reset();
  EXPECT_EQ(credit->in_flight(), 1u);
  { CreditLease gone = std::move(moved); }
  EXPECT_EQ(credit->in_flight(), 0u);
}

}  // namespace
}  // namespace korvel::core
