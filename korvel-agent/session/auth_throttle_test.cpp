#include "korvel-agent/session/auth_throttle.hpp"

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

using namespace std::chrono_literals;

TEST(AuthThrottle, TheWaitGrowsWithTheFailuresUpToTwoSeconds) {
  const struct {
    std::uint32_t failures;
    Duration wait;
  } cases[] = {{0, 0ms}, {1, 250ms}, {2, 500ms}, {3, 1s}, {4, 2s}, {5, 2s}, {1000, 2s}, {UINT32_MAX, 2s}};
  for (const auto& c : cases) EXPECT_EQ(AuthThrottle::delay_after(c.failures), c.wait) << c.failures;
}

TEST(AuthThrottle, OneAttemptOfASourceAtATimeAndASuccessStartsAfresh) {
  AuthThrottle t;
  const TimePoint t0{std::chrono::hours(1)};
  EXPECT_FALSE(t.claim("a", t0));
  // A second attempt beside the first waits for the turn after it.
  EXPECT_EQ(t.claim("a", t0), t0 + 250ms);
  EXPECT_FALSE(t.claim("b", t0)) << "another address is not held back";
  t.failed("a", t0);
  EXPECT_EQ(t.claim("a", t0 + 249ms), t0 + 250ms);
  EXPECT_FALSE(t.claim("a", t0 + 250ms));
  t.failed("a", t0 + 250ms);
  EXPECT_EQ(t.claim("a", t0 + 251ms), t0 + 750ms);
  EXPECT_EQ(t.failures("a"), 2u);
  EXPECT_FALSE(t.claim("a", t0 + 750ms));
  t.succeeded("a");
  EXPECT_EQ(t.failures("a"), 0u);
  EXPECT_FALSE(t.claim("a", t0 + 751ms));
}

TEST(AuthThrottle, ASourceQuietForTenMinutesIsForgotten) {
  AuthThrottle t;
  TimePoint now{std::chrono::hours(1)};
  for (int i = 0; i < 6; ++i) {
    if (const auto turn = t.claim("a", now)) {
      now = *turn;
      ASSERT_FALSE(t.claim("a", now)) << i;
    }
    t.failed("a", now);
  }
  EXPECT_EQ(t.failures("a"), 6u);
  EXPECT_EQ(t.claim("a", now + 1s), now + 2s);
  now += AuthThrottle::kForget;
  EXPECT_FALSE(t.claim("a", now));
  EXPECT_EQ(t.failures("a"), 0u);
}

TEST(AuthThrottle, ManySourcesStayBounded) {
  AuthThrottle t;
  const TimePoint now{std::chrono::hours(1)};
  for (std::size_t i = 0; i < AuthThrottle::kMaxSources + 10; ++i) {
    const std::string source = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_FALSE(t.claim(source, now));
    t.failed(source, now);
  }
  // The oldest went to make room; the newest is still held back.
  std::size_t remembered = 0;
  for (std::size_t i = 0; i < AuthThrottle::kMaxSources + 10; ++i) {
    remembered += t.failures("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)) > 0;
  }
  EXPECT_LE(remembered, AuthThrottle::kMaxSources);
  EXPECT_EQ(t.failures("10.0.16.9"), 1u);
}

}  // namespace
}  // namespace korvel::core
