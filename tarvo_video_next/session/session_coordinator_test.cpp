#include "tarvo_video_next/session/session_coordinator.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/protocol/wire.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

WireEnvelope committed(const std::string& requestId, std::int64_t owner = 7, std::int64_t generation = 3,
                       std::int64_t routeEpoch = 2) {
  return WireEnvelope(requestId, "committed",
                      Json{{"generation", generation}, {"route_epoch", routeEpoch}, {"agent_boot_id", "boot-1"},
                           {"session_id", "sess-1"}, {"owner_epoch", owner}, {"path_id", "p-1"}});
}

struct StreamArgs {
  std::int64_t epoch = 1;
  std::int64_t geometry = 1;
  std::int64_t width = 1280;
  std::int64_t height = 720;
  std::int64_t owner = 7;
  std::int64_t generation = 3;
  std::string session = "sess-1";
};

WireEnvelope streamConfigured(const StreamArgs& a) {
  Json stream{{"target_id", "display-1"}, {"stream_epoch", a.epoch}, {"geometry_version", a.geometry},
              {"width", a.width},         {"height", a.height},      {"codec", "h264"}};
  return WireEnvelope("req-s", "stream_configured",
                      Json{{"session_id", a.session}, {"generation", a.generation}, {"route_epoch", 2},
                           {"owner_epoch", a.owner}, {"stream", stream}});
}

class SessionCoordinatorTest : public ::testing::Test {
 protected:
  // Begins an attempt and takes it to mediaStarting with stream epoch 1 (geometry 1).
  std::uint64_t toMediaStarting() {
    const auto intent = c.begin(false);
    EXPECT_TRUE(c.expectCommit(intent, "req-c"));
    EXPECT_TRUE(c.receive(intent, committed("req-c")));
    EXPECT_TRUE(c.receive(intent, streamConfigured({})));
    return intent;
  }

  VirtualTime time;
  SessionCoordinator c{time};
};

TEST_F(SessionCoordinatorTest, StartsIdleAndRefusesEverythingWithoutAnIntent) {
  EXPECT_EQ(c.phase(), SessionPhase::idle);
  EXPECT_EQ(c.intent(), 0u);
  EXPECT_EQ(c.ownerEpoch(), 0);
  EXPECT_FALSE(c.expectCommit(0, "req-c"));
  EXPECT_FALSE(c.receive(0, committed("req-c")));
  EXPECT_FALSE(c.failIntent(0));
  EXPECT_FALSE(c.expire());
}

TEST_F(SessionCoordinatorTest, HappyPathToUsableInEitherOrder) {
  for (bool inputFirst : {true, false}) {
    const auto intent = toMediaStarting();
    EXPECT_EQ(c.phase(), SessionPhase::mediaStarting);
    EXPECT_EQ(c.sessionId(), "sess-1");
    EXPECT_EQ(c.generation(), 3);
    EXPECT_EQ(c.routeEpoch(), 2);
    EXPECT_EQ(c.ownerEpoch(), 7);
    ASSERT_TRUE(c.stream());
    EXPECT_EQ(c.stream()->targetId, "display-1");
    EXPECT_EQ(c.stream()->width, 1280);
    if (inputFirst) {
      EXPECT_TRUE(c.markInputReady(7, 1, intent));
      EXPECT_EQ(c.phase(), SessionPhase::mediaStarting);
      EXPECT_TRUE(c.markFramePresented(1, 7, 1, intent));
    } else {
      EXPECT_TRUE(c.markFramePresented(1, 7, 1, intent));
      EXPECT_EQ(c.phase(), SessionPhase::mediaStarting);
      EXPECT_TRUE(c.markInputReady(7, 1, intent));
    }
    EXPECT_EQ(c.phase(), SessionPhase::usable);
    EXPECT_FALSE(c.deadline());
    // No deadline after usable: time passes without failing.
    time.advance(60s);
    EXPECT_FALSE(c.expire());
    EXPECT_EQ(c.phase(), SessionPhase::usable);
  }
}

TEST_F(SessionCoordinatorTest, CommitBinding) {
  const auto intent = c.begin(true);
  EXPECT_EQ(c.phase(), SessionPhase::recovering);
  // Nothing is accepted before a commit is expected.
  EXPECT_FALSE(c.receive(intent, committed("req-c")));
  EXPECT_TRUE(c.expectCommit(intent, "req-c"));
  EXPECT_TRUE(c.expectCommit(intent, "req-c"));
  EXPECT_FALSE(c.expectCommit(intent, "req-other"));
  EXPECT_EQ(c.commitRequestId(), "req-c");
  EXPECT_FALSE(c.receive(intent, committed("req-other")));
  for (auto [owner, generation, route] : {std::tuple{0, 3, 2}, std::tuple{7, 0, 2}, std::tuple{7, 3, 0}}) {
    EXPECT_FALSE(c.receive(intent, committed("req-c", owner, generation, route)));
  }
  EXPECT_EQ(c.phase(), SessionPhase::recovering);
  EXPECT_TRUE(c.receive(intent, committed("req-c")));
  EXPECT_EQ(c.phase(), SessionPhase::mediaStarting);
  // Once past connecting, neither a commit nor a second "committed" is taken.
  EXPECT_FALSE(c.expectCommit(intent, "req-c"));
  EXPECT_FALSE(c.receive(intent, committed("req-c", 9)));
  EXPECT_EQ(c.ownerEpoch(), 7);
  // Other envelope types are refused.
  EXPECT_FALSE(c.receive(intent, WireEnvelope("r", "attempt_cancelled", Json{{"attempt_id", "a"}})));
}

TEST_F(SessionCoordinatorTest, StreamConfiguredRules) {
  auto intent = c.begin(false);
  EXPECT_FALSE(c.receive(intent, streamConfigured({})));  // before "committed"
  ASSERT_TRUE(c.expectCommit(intent, "req-c"));
  ASSERT_TRUE(c.receive(intent, committed("req-c")));

  const std::vector<std::pair<StreamArgs, const char*>> refused = {
      {{.width = 8193}, "width 8193"},
      {{.width = 0}, "width 0"},
      {{.height = 8193}, "height 8193"},
      {{.epoch = 0}, "stream epoch 0"},
      {{.geometry = 0}, "geometry 0"},
      {{.owner = 8}, "another owner"},
      {{.generation = 4}, "another generation"},
      {{.session = "sess-2"}, "another session"},
  };
  for (const auto& [args, what] : refused) EXPECT_FALSE(c.receive(intent, streamConfigured(args))) << what;
  EXPECT_TRUE(c.receive(intent, streamConfigured({.width = 8192, .height = 8192})));
  // The same epoch again, or an older one, is refused.
  EXPECT_FALSE(c.receive(intent, streamConfigured({})));

  // A newer epoch after usable goes back to mediaStarting, clears both flags and arms a new deadline.
  ASSERT_TRUE(c.markInputReady(7, 1, intent));
  ASSERT_TRUE(c.markFramePresented(1, 7, 1, intent));
  ASSERT_EQ(c.phase(), SessionPhase::usable);
  time.advance(30s);
  EXPECT_TRUE(c.receive(intent, streamConfigured({.epoch = 2, .geometry = 5})));
  EXPECT_EQ(c.phase(), SessionPhase::mediaStarting);
  EXPECT_FALSE(c.inputReady());
  EXPECT_FALSE(c.framePresented());
  EXPECT_EQ(c.deadline(), kSessionDeadline);
  // Readiness must name the new stream: the old epoch or geometry is refused.
  EXPECT_FALSE(c.markInputReady(7, 1, intent));
  EXPECT_FALSE(c.markFramePresented(1, 7, 2, intent));
  EXPECT_FALSE(c.markFramePresented(5, 6, 2, intent));
  EXPECT_TRUE(c.markFramePresented(5, 7, 2, intent));
  EXPECT_TRUE(c.markInputReady(7, 2, intent));
  EXPECT_EQ(c.phase(), SessionPhase::usable);
}

TEST_F(SessionCoordinatorTest, DeadlineFailsAtOrPastTwentySecondsOnTheNextCall) {
  auto intent = c.begin(false);
  time.advance(19999ms);
  EXPECT_TRUE(c.expectCommit(intent, "req-c"));
  time.advance(1ms);  // exactly 20 s
  EXPECT_EQ(c.phase(), SessionPhase::connecting);  // nothing happens without a call
  EXPECT_FALSE(c.receive(intent, committed("req-c")));
  EXPECT_EQ(c.phase(), SessionPhase::failed);
  EXPECT_FALSE(c.deadline());
  EXPECT_FALSE(c.expire());  // only once

  // In mediaStarting too; expire() itself reports it.
  intent = toMediaStarting();
  ASSERT_TRUE(c.markInputReady(7, 1, intent));
  time.advance(25s);
  EXPECT_TRUE(c.expire());
  EXPECT_EQ(c.phase(), SessionPhase::failed);
  EXPECT_FALSE(c.inputReady());
  EXPECT_FALSE(c.markFramePresented(1, 7, 1, intent));
}

TEST_F(SessionCoordinatorTest, StaleIntentsAndCancel) {
  const auto first = c.begin(false);
  ASSERT_TRUE(c.expectCommit(first, "req-c"));
  const auto second = c.begin(false);
  EXPECT_NE(first, second);
  EXPECT_FALSE(c.commitRequestId());
  EXPECT_FALSE(c.expectCommit(first, "req-c"));
  EXPECT_TRUE(c.expectCommit(second, "req-c"));
  EXPECT_FALSE(c.receive(first, committed("req-c")));
  EXPECT_TRUE(c.receive(second, committed("req-c")));

  c.cancel();
  EXPECT_EQ(c.phase(), SessionPhase::idle);
  EXPECT_FALSE(c.sessionId());
  EXPECT_EQ(c.ownerEpoch(), 0);
  EXPECT_FALSE(c.deadline());
  EXPECT_FALSE(c.failIntent(second));
  EXPECT_FALSE(c.failIntent(c.intent()));  // idle: no intent is current

  const auto third = c.begin(false);
  EXPECT_TRUE(c.failIntent(third));
  EXPECT_EQ(c.phase(), SessionPhase::failed);
  EXPECT_FALSE(c.failIntent(third));
  EXPECT_FALSE(c.expectCommit(third, "req-c"));
}

}  // namespace
}  // namespace tarvo
