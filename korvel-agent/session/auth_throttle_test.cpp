#include "korvel-agent/session/auth_throttle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include <fmt/format.h>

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
  EXPECT_FALSE(t.claim(PeerSource::single("a"), t0));
  // A second attempt beside the first waits for the turn after it.
  EXPECT_EQ(t.claim(PeerSource::single("a"), t0), t0 + 250ms);
  EXPECT_FALSE(t.claim(PeerSource::single("b"), t0)) << "another address is not held back";
  t.failed(PeerSource::single("a"), t0);
  EXPECT_EQ(t.claim(PeerSource::single("a"), t0 + 249ms), t0 + 250ms);
  EXPECT_FALSE(t.claim(PeerSource::single("a"), t0 + 250ms));
  t.failed(PeerSource::single("a"), t0 + 250ms);
  EXPECT_EQ(t.claim(PeerSource::single("a"), t0 + 251ms), t0 + 750ms);
  EXPECT_EQ(t.failures("a"), 2u);
  EXPECT_FALSE(t.claim(PeerSource::single("a"), t0 + 750ms));
  t.succeeded(PeerSource::single("a"));
  EXPECT_EQ(t.failures("a"), 0u);
  EXPECT_FALSE(t.claim(PeerSource::single("a"), t0 + 751ms));
}

TEST(AuthThrottle, ASourceQuietForTenMinutesIsForgotten) {
  AuthThrottle t;
  TimePoint now{std::chrono::hours(1)};
  for (int i = 0; i < 6; ++i) {
    if (const auto turn = t.claim(PeerSource::single("a"), now)) {
      now = *turn;
      ASSERT_FALSE(t.claim(PeerSource::single("a"), now)) << i;
    }
    t.failed(PeerSource::single("a"), now);
  }
  EXPECT_EQ(t.failures("a"), 6u);
  EXPECT_EQ(t.claim(PeerSource::single("a"), now + 1s), now + 2s);
  now += AuthThrottle::kForget;
  EXPECT_FALSE(t.claim(PeerSource::single("a"), now));
  EXPECT_EQ(t.failures("a"), 0u);
}

TEST(AuthThrottle, ManySourcesStayBounded) {
  AuthThrottle t;
  const TimePoint now{std::chrono::hours(1)};
  for (std::size_t i = 0; i < AuthThrottle::kMaxSources + 10; ++i) {
    const std::string source = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_FALSE(t.claim(PeerSource::single(source), now));
    t.failed(PeerSource::single(source), now);
  }
  // The oldest went to make room; the newest is still held back.
  std::size_t remembered = 0;
  for (std::size_t i = 0; i < AuthThrottle::kMaxSources + 10; ++i) {
    remembered += t.failures("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)) > 0;
  }
  EXPECT_LE(remembered, AuthThrottle::kMaxSources);
  EXPECT_EQ(t.failures("10.0.16.9"), 1u);
}

// Each source tries again as soon as it is let, and every attempt fails; the attempts served within `span`.
std::size_t guesses_served(const std::vector<PeerSource>& sources, Duration span) {
  AuthThrottle t;
  const TimePoint start{std::chrono::hours(1)};
  std::vector<TimePoint> next(sources.size(), start);
  std::size_t served = 0;
  for (;;) {
    const auto i = static_cast<std::size_t>(std::min_element(next.begin(), next.end()) - next.begin());
    const TimePoint now = next[i];
    if (now >= start + span) return served;
    if (const auto turn = t.claim(sources[i], now)) {
      next[i] = *turn;
    } else {
      t.failed(sources[i], now);
      ++served;
    }
  }
}

PeerSource v6(int network, int host) {
  return PeerSource{fmt::format("fd00:{:x}::/64", network), fmt::format("fd00:{:x}::{:x}", network, host)};
}

TEST(AuthThrottle, ManyAddressesOfOneNetworkGuessAtAboutOneAddresssRate) {
  const Duration minute = std::chrono::minutes(1);
  const std::size_t one = guesses_served({v6(64, 1)}, minute);
  const std::size_t one_v4 = guesses_served({PeerSource::single("192.0.2.1")}, minute);
  std::vector<PeerSource> many;
  for (int i = 1; i <= 256; ++i) many.push_back(v6(64, i));
  const std::size_t spread = guesses_served(many, minute);
  std::vector<PeerSource> few;
  for (int i = 1; i <= static_cast<int>(AuthThrottle::kSpreadAddresses); ++i) few.push_back(v6(64, i));
  const std::size_t neighbours = guesses_served(few, minute);
  std::cout << "guesses in a minute: one address " << one << ", 256 addresses of one /64 " << spread << ", "
            << few.size() << " addresses " << neighbours << "\n";
  EXPECT_EQ(one, one_v4);
  // At most one more first attempt for each address it took to see the network spread.
  EXPECT_LE(spread, one + AuthThrottle::kSpreadAddresses + 1);
  // Up to that many addresses guess like as many hosts.
  EXPECT_EQ(neighbours, one * few.size());
}

TEST(AuthThrottle, ANeighboursGuessesNeverHoldBackAPhoneOnItsNetwork) {
  AuthThrottle t;
  TimePoint now{std::chrono::hours(1)};
  const PeerSource neighbour = v6(64, 1), phone = v6(64, 0xca), other_phone = v6(64, 0xcb);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    if (const auto turn = t.claim(neighbour, now)) now = *turn;
    if (t.claim(neighbour, now)) continue;
    t.failed(neighbour, now);
    // Phones beside it, one pairing (with the token) and one guessing wrong once, are served at once.
    if (i % 10 == 3) {
      EXPECT_FALSE(t.claim(phone, now));
      t.succeeded(phone);
      EXPECT_FALSE(t.claim(other_phone, now));
      t.failed(other_phone, now);
      EXPECT_TRUE(t.claim(other_phone, now)) << "its own failures hold back itself";
    }
  }
  EXPECT_FALSE(t.spread("fd00:40::/64"));
  EXPECT_GE(t.failures("fd00:40::1"), 20u);
  EXPECT_EQ(t.failures("fd00:40::ca"), 0u);

  // More addresses guessing make the network one host: now a phone new to it waits for the network's turn;
  // another network does not.
  for (int host = 2; host <= 6; ++host) {
    if (!t.claim(v6(64, host), now)) t.failed(v6(64, host), now);
  }
  EXPECT_TRUE(t.spread("fd00:40::/64"));
  EXPECT_TRUE(t.claim(v6(64, 0xcc), now));
  EXPECT_FALSE(t.claim(v6(65, 0xcc), now));
}

}  // namespace
}  // namespace korvel::core
