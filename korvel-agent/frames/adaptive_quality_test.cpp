#include "korvel-agent/frames/adaptive_quality.hpp"

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using TimePoint = AdaptiveQuality::TimePoint;

// The relay as the controller sees it, and the server's active quality cell.
struct Fixture {
  std::uint64_t backpressure = 7;
  std::optional<std::string> url;
  std::optional<std::uint64_t> rtt;
  std::uint32_t active = 0;
  int writes = 0;
  TimePoint now = TimePoint(100h);

  AdaptiveQuality make(std::uint32_t quality) {
    RelaySignals s;
    s.backpressure = [this] { return backpressure; };
    s.active_relay_url = [this] { return url; };
    s.leg_rtt_ms = [this](std::string_view u) {
      EXPECT_EQ(std::optional<std::string>(std::string(u)), url);
      return rtt;
    };
    active = quality;
    return AdaptiveQuality(quality, now, std::move(s), [this](std::uint32_t q) {
      active = q;
      ++writes;
    });
  }
  // One tick `after` the previous one.
  std::uint32_t tick(AdaptiveQuality& aq, std::chrono::milliseconds after, bool wait = false, bool fast = false,
                     std::uint32_t ceiling = 85, bool p2p = false) {
    now += after;
    return aq.tick(ceiling, p2p, wait, fast, now);
  }
};

TEST(AdaptiveQuality, EffectiveFrameRate) {
  Fixture f;
  AdaptiveQuality aq = f.make(40);
  EXPECT_EQ(aq.effective_fps(30), 30u);
  // Three steps at the quality floor: divisor 2, then 4.
  f.tick(aq, 0ms, true);
  f.tick(aq, 2s, true);
  EXPECT_EQ(aq.fps_divisor(), 4u);
  EXPECT_EQ(aq.effective_fps(30), 7u);
  EXPECT_EQ(aq.effective_fps(5), 2u);  // never below 2
  EXPECT_EQ(aq.effective_fps(2), 2u);
}

TEST(AdaptiveQuality, StepsDownAtMostEveryTwoSeconds) {
  Fixture f;
  AdaptiveQuality aq = f.make(85);
  EXPECT_EQ(f.tick(aq, 0ms, true), 65u);  // the first congestion steps at once
  EXPECT_EQ(f.active, 65u);
  EXPECT_EQ(f.tick(aq, 1500ms, true), 65u);  // 1.5 s later: no second step
  EXPECT_EQ(f.tick(aq, 500ms, true), 55u);   // 2 s after the first step
  EXPECT_EQ(f.tick(aq, 2s, true), 40u);
  EXPECT_EQ(f.tick(aq, 2s, true), 40u);
  EXPECT_EQ(aq.fps_divisor(), 2u);
  f.tick(aq, 2s, true);
  EXPECT_EQ(aq.fps_divisor(), 4u);
  f.tick(aq, 2s, true);  // at the floor: nothing more to give
  EXPECT_EQ(aq.fps_divisor(), 4u);
  EXPECT_EQ(aq.quality(), 40u);
  EXPECT_EQ(f.writes, 3);
}

TEST(AdaptiveQuality, BackpressureCounterChangeIsCongestion) {
  Fixture f;
  AdaptiveQuality aq = f.make(55);
  EXPECT_EQ(f.tick(aq, 100ms), 55u);  // unchanged counter: calm
  f.backpressure = 8;
  EXPECT_EQ(f.tick(aq, 100ms), 40u);
  EXPECT_EQ(f.tick(aq, 2s), 40u);  // the counter kept its value: calm again, divisor untouched
  EXPECT_EQ(aq.fps_divisor(), 1u);
}

TEST(AdaptiveQuality, RecoversOneStepPerTwentyCalmSeconds) {
  Fixture f;
  AdaptiveQuality aq = f.make(40);
  f.tick(aq, 0ms, true);
  f.tick(aq, 2s, true);
  ASSERT_EQ(aq.fps_divisor(), 4u);
  // Calm from here on (the last congestion was at this instant).
  f.tick(aq, 19999ms);
  EXPECT_EQ(aq.fps_divisor(), 4u);
  f.tick(aq, 1ms);  // 20 s
  EXPECT_EQ(aq.fps_divisor(), 2u);
  f.tick(aq, 20s);
  EXPECT_EQ(aq.fps_divisor(), 1u);
  EXPECT_EQ(aq.quality(), 40u);
  EXPECT_EQ(f.tick(aq, 20s, false, false, 65), 55u);
  EXPECT_EQ(f.active, 55u);
  EXPECT_EQ(f.tick(aq, 10s, false, false, 65), 55u);
  EXPECT_EQ(f.tick(aq, 10s, false, false, 65), 65u);
  EXPECT_EQ(f.tick(aq, 20s, false, false, 65), 65u);  // the ceiling holds
}

TEST(AdaptiveQuality, FastDeliveryRestoresTheFrameRateAtOnce) {
  Fixture f;
  AdaptiveQuality aq = f.make(40);
  f.tick(aq, 0ms, true);
  f.tick(aq, 2s, true);
  ASSERT_EQ(aq.fps_divisor(), 4u);
  f.tick(aq, 100ms, false, true);
  EXPECT_EQ(aq.fps_divisor(), 1u);
  // The recovery restarted the calm period: the quality waits another 20 s.
  EXPECT_EQ(f.tick(aq, 19s, false, true), 40u);
  EXPECT_EQ(f.tick(aq, 1s, false, true), 55u);
}

TEST(AdaptiveQuality, CeilingBelowTheQualityClampsIt) {
  Fixture f;
  AdaptiveQuality aq = f.make(85);
  EXPECT_EQ(f.tick(aq, 0ms, false, false, 55), 55u);
  EXPECT_EQ(f.active, 55u);
  EXPECT_EQ(f.writes, 1);
}

TEST(AdaptiveQuality, RoundTripSpikes) {
  struct Case {
    std::uint64_t min_rtt, rtt;
    bool spike;
  };
  const Case cases[] = {{100, 240, false}, {100, 250, true}, {400, 599, false}, {400, 600, true}};
  for (const Case& c : cases) {
    Fixture f;
    f.url = "wss://relay.example:443/ws";
    AdaptiveQuality aq = f.make(85);
    f.rtt = c.min_rtt;
    f.tick(aq, 100ms);  // starts tracking the leg
    f.rtt = 0;          // no measurement: ignored
    f.tick(aq, 100ms);
    f.rtt = c.rtt;
    EXPECT_EQ(f.tick(aq, 100ms) == 65u, c.spike) << c.min_rtt << " " << c.rtt;
  }
}

TEST(AdaptiveQuality, PeerToPeerPathForgetsTheRelayLeg) {
  Fixture f;
  f.url = "wss://a/ws";
  AdaptiveQuality aq = f.make(85);
  f.rtt = 100;
  f.tick(aq, 100ms);
  f.rtt = 400;
  f.tick(aq, 100ms, false, false, 85, true);  // on the direct path: no spike, leg forgotten
  EXPECT_EQ(aq.quality(), 85u);
  f.tick(aq, 100ms);  // back on the relay: 400 is the new minimum
  f.rtt = 550;
  EXPECT_EQ(f.tick(aq, 100ms), 85u);  // 150 < max(200, 150)
  // Another leg starts its own minimum too.
  f.url = "wss://b/ws";
  f.rtt = 50;
  f.tick(aq, 100ms);
  f.rtt = 199;
  EXPECT_EQ(f.tick(aq, 100ms), 85u);
  f.rtt = 200;
  EXPECT_EQ(f.tick(aq, 100ms), 65u);
}

}  // namespace
}  // namespace korvel::core
