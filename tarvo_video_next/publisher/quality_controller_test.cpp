// The output ladder over sequences of samples with explicit times.

#include "tarvo_video_next/publisher/quality_controller.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const SteadyClock::time_point t0{};

SteadyClock::time_point at(std::int64_t ms) { return t0 + milliseconds(ms); }

// A calm sample: neither pressure nor headroom unless a field says so.
QualityObservation calm(int height = 1080) { return {height, 0.0, 100, 0.03, 0.0, 0.0, false}; }
QualityObservation headroom(int height = 1080) { return {height, 30, 10, 0, 0, 0.1, false}; }

std::string show(const std::optional<QualityDecision>& d) {
  return d ? std::to_string(d->outputHeight) + "@" + std::to_string(d->maxFps) + " " + d->reason : "none";
}

TEST(QualityController, NormalisesThePreferenceAndBuildsTheLadder) {
  struct Case {
    int fps;
    std::optional<int> target;
    int source;
    int height;
    int maxFps;
    std::vector<int> ladder;
  };
  const std::vector<Case> cases = {
      {30, 1440, 1440, 1440, 30, {1440, 1080, 900, 720, 540, 360}},
      {30, 720, 1440, 720, 30, {720, 540, 360}},
      {30, std::nullopt, 1000, 1000, 30, {1000, 900, 720, 540, 360}},
      {30, 0, 1080, 1080, 30, {1080, 900, 720, 540, 360}},
      {30, 200, 1080, 360, 30, {360}},
      {30, 700, 1080, 700, 30, {700, 540, 360}},
      {30, 2000, 1080, 1080, 30, {1080, 900, 720, 540, 360}},
      {9, 1080, 300, 300, 10, {300}},
      {61, 100, 300, 300, 60, {300}},
      {10, std::nullopt, 0, 0, 10, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.source) + " " + std::to_string(c.target.value_or(-1)));
    const AdaptiveQualityController q(c.fps, c.target, c.source);
    EXPECT_EQ(q.outputHeight(), c.height);
    EXPECT_EQ(q.preferredHeight(), c.height);
    EXPECT_EQ(q.maxFps(), c.maxFps);
    EXPECT_EQ(q.heightLevels(), c.ladder);
  }
}

// One row: a sample at a time and the decision it must give.
struct Step {
  std::int64_t ms;
  QualityObservation o;
  std::string expect;
};

void play(AdaptiveQualityController& q, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(steps[i].ms) + " ms");
    EXPECT_EQ(show(q.observe(steps[i].o, at(steps[i].ms))), steps[i].expect);
  }
}

QualityObservation with(QualityObservation o, double QualityObservation::*field, double value) {
  o.*field = value;
  return o;
}

TEST(QualityController, EachThresholdCountsAtItsBoundaryAndNotJustBelow) {
  using O = QualityObservation;
  struct Case {
    const char* name;
    double O::*field;
    double at;
    double below;
    bool fast;
  };
  // Pressure thresholds (two samples in a row step down) and fast ones (one sample does).
  const std::vector<Case> cases = {
      {"queue", &O::queueMs, 250, 249.999, false},      {"drop", &O::dropRatio, 0.06, 0.0599, false},
      {"loss", &O::lossRatio, 0.04, 0.0399, false},     {"load", &O::encodeLoad, 0.9, 0.8999, false},
      {"fast queue", &O::queueMs, 600, 599.999, true},  {"fast drop", &O::dropRatio, 0.15, 0.1499, true},
      {"fast loss", &O::lossRatio, 0.08, 0.0799, true}, {"fast load", &O::encodeLoad, 1.15, 1.1499, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AdaptiveQualityController q(30, std::nullopt, 1080);
      if (c.fast) {
        play(q, {{0, with(calm(), c.field, c.at), "900@25 measured_pressure_fast"}});
      } else {
        play(q, {{0, with(calm(), c.field, c.at), "none"}, {2000, with(calm(), c.field, c.at), "900@25 measured_pressure"}});
      }
    }
    {
      // Just below a fast threshold is still ordinary pressure; just below an ordinary one is calm.
      AdaptiveQualityController q(30, std::nullopt, 1080);
      play(q, {{0, with(calm(), c.field, c.below), "none"},
               {2000, with(calm(), c.field, c.below), c.fast ? "900@25 measured_pressure" : "none"}});
      EXPECT_EQ(q.pressureTicks(), 0);
    }
  }
}

TEST(QualityController, HeadroomNeedsEveryFieldBelowItsLimit) {
  using O = QualityObservation;
  struct Case {
    const char* name;
    double O::*field;
    double value;
    int ticks;  // headroom ticks after one sample
  };
  const std::vector<Case> cases = {
      {"all clear", &O::queueMs, 89.999, 1},       {"queue at 90", &O::queueMs, 90, 0},
      {"drop at 0.02", &O::dropRatio, 0.02, 0},     {"drop below", &O::dropRatio, 0.0199, 1},
      {"loss at 0.01", &O::lossRatio, 0.01, 0},     {"loss below", &O::lossRatio, 0.0099, 1},
      {"load at 0.7", &O::encodeLoad, 0.7, 0},      {"load below", &O::encodeLoad, 0.6999, 1},
      {"fps below 1", &O::encodedFps, 0.999, 0},   {"fps at 1", &O::encodedFps, 1, 1},
      {"NaN fps still counts", &O::encodedFps, kNaN, 1},
      {"NaN queue", &O::queueMs, kNaN, 0},         {"NaN drop", &O::dropRatio, kNaN, 0},
      {"NaN loss", &O::lossRatio, kNaN, 0},        {"NaN load", &O::encodeLoad, kNaN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveQualityController q(30, std::nullopt, 1080);
    EXPECT_FALSE(q.observe(with(headroom(), c.field, c.value), at(0)));
    EXPECT_EQ(q.headroomTicks(), c.ticks);
    EXPECT_EQ(q.pressureTicks(), 0) << "NaN and calm values are never pressure";
  }
}

TEST(QualityController, StepsDownOneRungAtMostEverySixSecondsInclusive) {
  AdaptiveQualityController q(30, std::nullopt, 1080);
  const auto fast = with(calm(), &QualityObservation::lossRatio, 0.08);
  const auto slow = with(calm(), &QualityObservation::queueMs, 300);
  play(q, {
              {0, slow, "none"},
              {2000, slow, "900@25 measured_pressure"},
              {4000, fast, "none"},
              {7999, fast, "none"},
              {8000, fast, "720@20 measured_pressure_fast"},
              {10000, calm(), "none"},
              {14000, slow, "none"},
              {16000, slow, "540@15 measured_pressure"},
              {22000, fast, "360@10 measured_pressure_fast"},
              {28000, fast, "none"},
          });
  // At the bottom and at 10 fps nothing changes, and the pressure keeps counting.
  EXPECT_EQ(q.outputHeight(), 360);
  EXPECT_EQ(q.pressureTicks(), 1);
  play(q, {{30000, slow, "none"}, {40000, slow, "none"}});
  EXPECT_EQ(q.pressureTicks(), 3);
}

TEST(QualityController, ASmallSourceIsNeverScaledButItsRateStillFalls) {
  AdaptiveQualityController q(30, std::nullopt, 300);
  const auto fast = with(calm(300), &QualityObservation::queueMs, 700);
  play(q, {{0, fast, "300@25 measured_pressure_fast"}, {6000, fast, "300@20 measured_pressure_fast"}});
}

TEST(QualityController, RisesAfterEightHeadroomSamplesAndNeverAboveThePreference) {
  AdaptiveQualityController q(30, 720, 1080);
  const auto fast = with(calm(), &QualityObservation::queueMs, 600);
  std::vector<Step> steps = {{0, fast, "540@25 measured_pressure_fast"}};
  // Seven headroom samples are not enough; the eighth raises one rung and 5 fps.
  for (int i = 1; i <= 7; ++i) steps.push_back({i * 1000, headroom(), "none"});
  steps.push_back({8000, headroom(), "720@30 sustained_headroom"});
  // At the preference, headroom gives nothing more.
  for (int i = 1; i <= 10; ++i) steps.push_back({8000 + i * 2000, headroom(), "none"});
  play(q, steps);
}

TEST(QualityController, EightHeadroomSamplesWithinTheCoolDownWaitForIt) {
  AdaptiveQualityController q(30, std::nullopt, 1080);
  const auto fast = with(calm(), &QualityObservation::queueMs, 600);
  std::vector<Step> steps = {{0, fast, "900@25 measured_pressure_fast"}};
  for (int i = 1; i <= 8; ++i) steps.push_back({i * 500, headroom(), "none"});
  steps.push_back({5999, headroom(), "none"});
  steps.push_back({6000, headroom(), "1080@30 sustained_headroom"});
  play(q, steps);
}

TEST(QualityController, AnIdlePictureLowersOnlyItsRateDownToTen) {
  AdaptiveQualityController q(30, std::nullopt, 1080);
  QualityObservation idle = calm();
  idle.queueMs = 0;
  idle.dropRatio = 0;
  idle.encodedFps = 0.5;
  idle.idle = true;
  play(q, {
              {0, idle, "1080@25 measured_idle_output"},
              {2000, idle, "none"},
              {6000, idle, "1080@20 measured_idle_output"},
              {12000, idle, "1080@15 measured_idle_output"},
              {18000, idle, "1080@10 measured_idle_output"},
              {24000, idle, "none"},
              {60000, idle, "none"},
          });
  // With 1 to 2 encoded frames a second the picture is idle and yet has headroom: a rise may follow.
  AdaptiveQualityController r(30, std::nullopt, 1080);
  QualityObservation slow = headroom();
  slow.encodedFps = 1.5;
  slow.idle = true;
  std::vector<Step> steps = {{0, slow, "1080@25 measured_idle_output"}};
  // Within the cool-down the headroom adds up; the first sample after it rises before any idle step.
  for (int i = 1; i <= 8; ++i) steps.push_back({i * 700, slow, "none"});
  steps.push_back({6000, slow, "1080@30 sustained_headroom"});
  play(r, steps);
}

TEST(QualityController, APreferenceResetsTheOutputButNotTheCoolDown) {
  AdaptiveQualityController q(30, std::nullopt, 1080);
  EXPECT_EQ(show(q.setPreference(30, 1080)), "1080@30 user_preference");
  EXPECT_EQ(show(q.setPreference(30, 1080)), "none") << "the same values as the last decision";
  const auto fast = with(calm(), &QualityObservation::queueMs, 600);
  play(q, {{0, fast, "900@25 measured_pressure_fast"}});
  EXPECT_EQ(show(q.setPreference(61, 0)), "1080@60 user_preference");
  EXPECT_EQ(show(q.setPreference(9, 200)), "360@10 user_preference");
  EXPECT_EQ(show(q.setPreference(30, 720)), "720@30 user_preference");
  EXPECT_EQ(q.pressureTicks(), 0);
  // The cool-down of the step at 0 still holds.
  play(q, {{3000, fast, "none"}, {6000, fast, "540@25 measured_pressure_fast"}});
  EXPECT_EQ(show(q.setPreference(30, std::nullopt)), "1080@30 user_preference");
}

TEST(QualityController, NothingIsDecidedWithoutASourceOrAnOutputHeight) {
  AdaptiveQualityController none(30, std::nullopt, 0);
  EXPECT_FALSE(none.observe(with(calm(), &QualityObservation::queueMs, 900), at(0)));
  EXPECT_EQ(none.pressureTicks(), 0);
  AdaptiveQualityController q(30, std::nullopt, 1080);
  EXPECT_FALSE(q.observe(with(calm(0), &QualityObservation::queueMs, 900), at(0)));
  EXPECT_EQ(q.pressureTicks(), 0);
  EXPECT_EQ(QualityDecision({720, 25, "measured_pressure"}).toJson().dump(),
            R"({"output_height":720,"max_fps":25,"reason":"measured_pressure"})");
}

}  // namespace
}  // namespace tarvo
