#include "korvel-agent/frames/activity.hpp"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using Report = ServerMessage::TerminalActivityState;

TEST(ContentSignature, MatchesTheBytewiseDefinition) {
  std::mt19937 rng(5);
  for (std::size_t n : {0, 1, 7, 8, 9, 63, 64, 1000, 4099}) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::uint64_t want = n;
    for (std::uint8_t b : bytes) want = want * 31 + b;
    EXPECT_EQ(content_signature(bytes), want) << n;
  }
  // The length is part of it: all-zero pictures of different sizes differ.
  EXPECT_NE(content_signature(std::vector<std::uint8_t>(3)), content_signature(std::vector<std::uint8_t>(6)));
}

TEST(PictureSignature, TheCapturesNumberElseTheContent) {
  CapturedFrame f = CapturedFrame::allocate(3, 2);
  std::memset(f.pixels.mutable_data(), 9, f.pixels.size());
  EXPECT_EQ(picture_signature(f), content_signature(f.pixels));
  f.picture_id = 41;
  EXPECT_EQ(picture_signature(f), 41u);
}

TEST(TerminalActivityDetector, QuietTimeFromTheDuration) {
  EXPECT_EQ(TerminalActivityDetector(30s).quiet_ms(), 30000u);
  EXPECT_EQ(TerminalActivityDetector(1500ms + 999999ns).quiet_ms(), 1500u);
}

TEST(TerminalActivityDetector, IdleAfterTheQuietTimeThenActiveAtTheNextChange) {
  TerminalActivityDetector d(30s);
  const std::uint64_t t = 1'700'000'000'000;
  EXPECT_FALSE(d.observe_signature(1, t, 10));           // first observation: never a report
  EXPECT_FALSE(d.observe_signature(1, t + 29'999, 10));  // not yet quiet
  EXPECT_EQ(d.observe_signature(1, t + 30'000, 10), (Report{1, false, t, 30'000}));
  EXPECT_FALSE(d.observe_signature(1, t + 31'000, 10));  // one idle report per quiet period
  EXPECT_FALSE(d.observe_signature(1, t + 900'000, 10));
  EXPECT_EQ(d.observe_signature(1, t + 900'500, 11), (Report{1, true, t + 900'500, 0}));
  EXPECT_FALSE(d.observe_signature(1, t + 901'000, 12));  // busy again: no report
  EXPECT_EQ(d.observe_signature(1, t + 931'000, 12), (Report{1, false, t + 901'000, 30'000}));
}

TEST(TerminalActivityDetector, ChangeJustBeforeTheQuietTimeRestartsIt) {
  TerminalActivityDetector d(30s);
  EXPECT_FALSE(d.observe_signature(1, 0, 1));
  EXPECT_FALSE(d.observe_signature(1, 29'999, 2));  // changed: nothing, and the clock restarts
  EXPECT_FALSE(d.observe_signature(1, 30'000, 2));
  EXPECT_EQ(d.observe_signature(1, 59'999, 2), (Report{1, false, 29'999, 30'000}));
}

TEST(TerminalActivityDetector, WindowsAreIndependent) {
  TerminalActivityDetector d(30s);
  EXPECT_FALSE(d.observe_signature(1, 0, 5));
  EXPECT_FALSE(d.observe_signature(2, 20'000, 5));
  EXPECT_EQ(d.observe_signature(1, 30'000, 5), (Report{1, false, 0, 30'000}));
  EXPECT_FALSE(d.observe_signature(2, 30'000, 5));
  EXPECT_EQ(d.observe_signature(2, 50'000, 5), (Report{2, false, 20'000, 30'000}));
}

TEST(TerminalActivityDetector, ClockSteppingBackCountsAsNoQuietTime) {
  TerminalActivityDetector d(30s);
  EXPECT_FALSE(d.observe_signature(1, 100'000, 5));
  EXPECT_FALSE(d.observe_signature(1, 40'000, 5));   // before since_ms: quiet 0
  EXPECT_FALSE(d.observe_signature(1, 129'999, 5));
  EXPECT_EQ(d.observe_signature(1, 130'000, 5), (Report{1, false, 100'000, 30'000}));
}

}  // namespace
}  // namespace korvel::core
