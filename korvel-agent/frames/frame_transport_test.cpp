#include "korvel-agent/frames/frame_transport.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "testing/capture_numbering.hpp"
#include "testing/jpeg_decode.hpp"
#include "testing/terminal_screen.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using TimePoint = FrameTransport::TimePoint;

const TimePoint t0 = TimePoint(100h);

CapturedFrame flat(std::uint32_t w, std::uint32_t h, std::uint8_t v = 40) {
  CapturedFrame f = CapturedFrame::allocate(w, h);
  std::memset(f.pixels.mutable_data(), v, f.pixels.size());
  return f;
}

// Paints a block of pixels with noise (hard to compress) or a flat value.
void paint(CapturedFrame& f, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, bool noise,
           std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  for (std::uint32_t yy = y; yy < y + h; ++yy) {
    for (std::uint32_t xx = x; xx < x + w; ++xx) {
      for (int c = 0; c < 3; ++c) {
        f.pixels.mutable_data()[(std::size_t{yy} * f.width + xx) * 3 + c] = noise ? static_cast<std::uint8_t>(rng()) : 200;
      }
    }
  }
}

const ServerMessage::FrameFull& as_full(const EncodedVisualFrame& e) {
  return *e.message.get_if<ServerMessage::FrameFull>();
}
const ServerMessage::FrameDiff& as_diff(const EncodedVisualFrame& e) {
  return *e.message.get_if<ServerMessage::FrameDiff>();
}

EncodedVisualFrame produce(FrameTransport& t, const CapturedFrame& f, TimePoint now = t0) {
  auto out = t.encode_next(7, f, 55, now);
  EXPECT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->has_value());
  return std::move(**out);
}

bool nothing(FrameTransport& t, const CapturedFrame& f, TimePoint now = t0) {
  auto out = t.encode_next(7, f, 55, now);
  return out && !out->has_value();
}

TEST(FrameTransport, FirstFrameIsFullAndNumberedFromTheSessionCounter) {
  auto counter = make_sequence_counter();
  FrameTransport a = FrameTransport::with_sequence(counter);
  FrameTransport b = FrameTransport::with_sequence(counter);
  const CapturedFrame f = flat(64, 48);

  const EncodedVisualFrame first = produce(a, f);
  ASSERT_TRUE(first.is_full());
  EXPECT_EQ(first.seq(), 1u);
  EXPECT_EQ(as_full(first).window_id, 7u);
  EXPECT_EQ(as_full(first).width, 64u);
  EXPECT_EQ(as_full(first).height, 48u);
  EXPECT_EQ(a.last_full_at(), t0);

  // Two identical frames: the second gives nothing and takes no number.
  EXPECT_TRUE(nothing(a, f));
  // The other window of the session continues the numbering.
  EXPECT_EQ(produce(b, f).seq(), 2u);
  EXPECT_EQ(counter->load(), 3u);
}

TEST(FrameTransport, WithoutACounterNumbersFollowTheBaseline) {
  FrameTransport t;
  CapturedFrame f = flat(64, 64);
  EXPECT_EQ(produce(t, f).seq(), 1u);
  paint(f, 0, 0, 4, 4, false);
  const EncodedVisualFrame diff = produce(t, f);
  ASSERT_FALSE(diff.is_full());
  EXPECT_EQ(diff.seq(), 2u);
  EXPECT_EQ(as_diff(diff).base_seq, 1u);
  EXPECT_EQ(as_diff(diff).block_size, 32u);
  EXPECT_EQ(as_diff(diff).regions, (std::vector<DiffRegion>{{0, 0, 32, 32}}));
  ASSERT_EQ(as_diff(diff).region_data.size(), 1u);
}

TEST(FrameTransport, DirtyRatioOfExactlyHalfIsStillADiff) {
  FrameTransport t;
  t.periodic_refresh = false;
  CapturedFrame f = flat(64, 64);
  produce(t, f);
  paint(f, 0, 0, 64, 1, false);  // two of four tiles: 0.5
  EXPECT_FALSE(produce(t, f).is_full());
  paint(f, 0, 1, 64, 1, false);  // three of four: 0.75
  paint(f, 0, 40, 1, 1, false);
  const EncodedVisualFrame full = produce(t, f);
  EXPECT_TRUE(full.is_full());
  EXPECT_TRUE(t.burst_mode);
}

TEST(FrameTransport, TooManyRegionsFallsBackUntilThePictureSettles) {
  FrameTransport t;
  t.periodic_refresh = false;
  // 130 x 1 tiles of side 1 in one row alternate: 65 single-tile regions covering half the frame.
  CapturedFrame f = flat(130, 2);
  produce(t, f);
  for (std::uint32_t x = 0; x < 130; x += 2) paint(f, x, 0, 1, 1, false);
  t.block_size = 1;
  EXPECT_TRUE(produce(t, f).is_full());  // TooManyRegions
  EXPECT_TRUE(t.burst_mode);
  paint(f, 1, 1, 1, 1, false);
  EXPECT_TRUE(produce(t, f).is_full());  // BurstMode, although a diff would do
  EXPECT_TRUE(t.burst_mode);
  EXPECT_TRUE(nothing(t, f));  // unchanged: burst mode ends
  EXPECT_FALSE(t.burst_mode);
  paint(f, 3, 1, 1, 1, false);
  EXPECT_FALSE(produce(t, f).is_full());
}

TEST(FrameTransport, SixtyFourRegionsAreADiff) {
  FrameTransport t;
  t.periodic_refresh = false;
  t.block_size = 1;
  CapturedFrame f = flat(128, 2);
  produce(t, f);
  for (std::uint32_t x = 0; x < 128; x += 2) paint(f, x, 0, 1, 1, false);
  const EncodedVisualFrame d = produce(t, f);
  ASSERT_FALSE(d.is_full());
  EXPECT_EQ(as_diff(d).regions.size(), 64u);
}

TEST(FrameTransport, ForcedAndSizeChangedFrames) {
  FrameTransport t;
  t.periodic_refresh = false;
  CapturedFrame f = flat(64, 64);
  produce(t, f);
  t.force_full = true;
  EXPECT_TRUE(produce(t, f).is_full());  // even unchanged
  EXPECT_FALSE(t.force_full);
  EXPECT_TRUE(nothing(t, f));
  const EncodedVisualFrame resized = produce(t, flat(64, 65));
  ASSERT_TRUE(resized.is_full());
  EXPECT_EQ(as_full(resized).height, 65u);
}

TEST(FrameTransport, PeriodicRefreshOnlyWhenSwitchedOn) {
  FrameTransport t;
  const CapturedFrame f = flat(64, 64);
  produce(t, f, t0);
  t.periodic_refresh = false;
  EXPECT_TRUE(nothing(t, f, t0 + 10s));
  t.periodic_refresh = true;
  EXPECT_TRUE(nothing(t, f, t0 + 2999ms));
  t.compact = true;
  t.burst_mode = true;
  const EncodedVisualFrame refresh = produce(t, f, t0 + 3s);  // compact mode too
  EXPECT_TRUE(refresh.is_full());
  EXPECT_FALSE(t.burst_mode);
  EXPECT_EQ(t.last_full_at(), t0 + 3s);
  EXPECT_TRUE(nothing(t, f, t0 + 5s));
}

TEST(FrameTransport, FailedFullFrameKeepsTheBaseline) {
  auto counter = make_sequence_counter();
  FrameTransport t = FrameTransport::with_sequence(counter);
  const CapturedFrame f = flat(64, 64);
  produce(t, f);
  // Wider than a JPEG can be: the encode fails and the app keeps the old picture.
  auto failed = t.encode_next(7, flat(70000, 1), 55, t0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("JPEG encoding failed"), std::string::npos);
  EXPECT_EQ(t.baseline_seq(), 1u);
  ASSERT_TRUE(t.baseline());
  EXPECT_EQ(t.baseline()->width, 64u);
  EXPECT_TRUE(nothing(t, f));
}

TEST(FrameTransport, TakeForEncodingLeavesAFreshTransportOnTheSameCounter) {
  auto counter = make_sequence_counter();
  FrameTransport t = FrameTransport::with_sequence(counter);
  const CapturedFrame f = flat(32, 32);
  produce(t, f);
  t.compact = true;
  FrameTransport taken = t.take_for_encoding();
  EXPECT_TRUE(taken.baseline());
  EXPECT_TRUE(taken.compact);
  EXPECT_FALSE(t.baseline());
  EXPECT_FALSE(t.compact);
  // A lost encode task leaves the default: the next frame is an Initial full frame on the shared counter.
  const EncodedVisualFrame next = produce(t, f);
  EXPECT_TRUE(next.is_full());
  EXPECT_EQ(next.seq(), 2u);
}

TEST(FrameTransport, CompactModeSendsAnOversizedFirstPatchAlone) {
  FrameTransport t;
  t.periodic_refresh = false;
  t.compact = true;
  t.patch_byte_budget = 1000;  // below a single 32 x 32 tile of noise
  CapturedFrame f = flat(256, 64);
  produce(t, f);
  paint(f, 0, 0, 32, 32, true, 1);    // 32 wide: cannot be narrowed
  paint(f, 96, 32, 32, 32, true, 2);
  const EncodedVisualFrame d = produce(t, f);
  ASSERT_FALSE(d.is_full());
  ASSERT_EQ(as_diff(d).regions.size(), 1u);
  EXPECT_GT(as_diff(d).region_data[0].size(), 1000u);
  // The unsent patch is still dirty against the baseline, and comes next.
  const EncodedVisualFrame next = produce(t, f);
  ASSERT_FALSE(next.is_full());
  EXPECT_EQ(as_diff(next).regions, (std::vector<DiffRegion>{{96, 32, 32, 32}}));
  EXPECT_TRUE(nothing(t, f));
}

TEST(FrameTransport, CompactModeNarrowsAWideRegionAndResumesAfterIt) {
  FrameTransport t;
  t.periodic_refresh = false;
  t.compact = true;
  t.patch_byte_budget = 6000;
  CapturedFrame f = flat(512, 32);
  produce(t, f);
  paint(f, 0, 0, 512, 32, true);  // one region, the whole width
  const EncodedVisualFrame d = produce(t, f);
  ASSERT_FALSE(d.is_full());
  ASSERT_EQ(as_diff(d).regions.size(), 1u);
  const DiffRegion first = as_diff(d).regions[0];
  EXPECT_EQ(first.x, 0u);
  EXPECT_LT(first.width, 512u);
  EXPECT_EQ(first.width % 32, 0u);
  EXPECT_LE(as_diff(d).region_data[0].size(), 6000u);
  EXPECT_EQ(t.resume_cursor(), first.width);

  // The next diff starts at the cursor: the remaining region, split there.
  const EncodedVisualFrame next = produce(t, f);
  ASSERT_FALSE(next.is_full());
  EXPECT_EQ(as_diff(next).regions[0].x, first.width);
}

TEST(FrameTransport, CompactModeSendsNarrowRegionsFirst) {
  FrameTransport t;
  t.periodic_refresh = false;
  t.compact = true;
  t.patch_byte_budget = 4000;
  CapturedFrame f = flat(512, 96);
  produce(t, f);
  paint(f, 0, 0, 512, 32, true, 3);  // a wide band of noise first in reading order
  paint(f, 256, 64, 8, 8, false);    // a typed character further down
  const EncodedVisualFrame d = produce(t, f);
  ASSERT_FALSE(d.is_full());
  const auto& regions = as_diff(d).regions;
  ASSERT_GE(regions.size(), 1u);
  EXPECT_EQ(regions[0], (DiffRegion{256, 64, 32, 32}));
}

// ---------------------------------------------------------------------------------------------------------
// Frames numbered by the capture

TEST(FrameTransport, APictureNumberedAsTheBaselineIsKnownUnchanged) {
  testing::CaptureNumbering numbering;
  FrameTransport t;
  CapturedFrame f = flat(64, 64);
  const CapturedFrame first = numbering.number(f);
  EXPECT_FALSE(t.known_unchanged(first, t0));  // no baseline yet
  produce(t, first, t0);
  const CapturedFrame again = numbering.number(f);
  EXPECT_TRUE(t.known_unchanged(again, t0 + 1s));
  EXPECT_FALSE(t.known_unchanged(flat(64, 64), t0 + 1s));  // equal, but nobody vouches for it
  EXPECT_FALSE(t.known_unchanged(again, t0 + 3s));         // a refresh is due
  t.force_full = true;
  EXPECT_FALSE(t.known_unchanged(again, t0 + 1s));
  t.force_full = false;
  EXPECT_TRUE(nothing(t, again, t0 + 1s));

  // A compact diff leaves a baseline that no capture took: its number is gone.
  t.compact = true;
  paint(f, 0, 0, 8, 8, true);
  const CapturedFrame changed = numbering.number(f);
  ASSERT_FALSE(produce(t, changed, t0 + 2s).is_full());
  EXPECT_EQ(t.baseline()->picture_id, 0u);
  EXPECT_FALSE(t.known_unchanged(changed, t0 + 2s));
}

class NumberedFrames : public ::testing::TestWithParam<bool> {};

// The capture's numbers only spare the comparison: numbered frames give exactly the messages that the same
// pictures give unnumbered.
TEST_P(NumberedFrames, GiveTheSameMessages) {
  const bool compact = GetParam();
  FrameTransport plain = FrameTransport::with_sequence(make_sequence_counter());
  FrameTransport numbered = FrameTransport::with_sequence(make_sequence_counter());
  for (FrameTransport* t : {&plain, &numbered}) {
    t->compact = compact;
    t->patch_byte_budget = compact ? 6000 : 32768;
  }
  testing::CaptureNumbering numbering;
  testing::TerminalScreen screen(320, 200);
  screen.fill(4);
  TimePoint now = t0;
  std::mt19937 rng(7);
  int messages = 0, known = 0;
  const auto step = [&] {
    now += 100ms;
    const CapturedFrame frame = screen.render();
    const CapturedFrame with_number = numbering.number(frame);
    known += numbered.known_unchanged(with_number, now);
    auto a = plain.encode_next(1, frame, 70, now);
    auto b = numbered.encode_next(1, with_number, 70, now);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->has_value(), b->has_value());
    if (!a->has_value()) return;
    ++messages;
    ASSERT_TRUE((*a)->message == (*b)->message) << "message " << messages;
  };
  for (int round = 0; round < 60; ++round) {
    switch (rng() % 5) {
      case 0: screen.type(std::string(1, static_cast<char>('a' + rng() % 26))); break;
      case 1: screen.toggle_cursor(); break;
      case 2: screen.type("\n$ make -j8 all"); break;
      case 3: screen.fill(static_cast<std::uint32_t>(rng())); break;
      default: break;  // nothing changes
    }
    if (rng() % 10 == 0) screen.resize(screen.width() == 320 ? 352 : 320, 200);
    for (int repeat = 0; repeat < 1 + static_cast<int>(rng() % 3); ++repeat) {
      step();
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(messages, 30);
  EXPECT_GT(known, 10);
}

INSTANTIATE_TEST_SUITE_P(NormalAndCompact, NumberedFrames, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compact" : "Normal"; });

// ---------------------------------------------------------------------------------------------------------
// Property: the app's picture, built from the messages alone, is always the transport's baseline.

struct AppPicture {
  std::optional<CapturedFrame> exact;  // the source pixels of every patch and frame received
  std::vector<std::uint8_t> decoded;   // what the app would show
  std::uint64_t seq = 0;

  // Applies one message; `source` is the frame it was made from.
  void apply(const EncodedVisualFrame& e, const CapturedFrame& source) {
    if (e.is_full()) {
      const auto& m = as_full(e);
      ASSERT_EQ(m.width, source.width);
      ASSERT_EQ(m.height, source.height);
      ASSERT_GT(m.seq, seq);
      auto d = testing::decode_jpeg(m.data);
      ASSERT_TRUE(d);
      ASSERT_FALSE(d->subsampled);
      ASSERT_EQ(d->width, m.width);
      ASSERT_EQ(d->height, m.height);
      decoded = std::move(d->rgb);
      exact = source;
      seq = m.seq;
      return;
    }
    const auto& m = as_diff(e);
    ASSERT_TRUE(exact);
    ASSERT_EQ(m.base_seq, seq);
    ASSERT_GT(m.seq, seq);
    ASSERT_EQ(m.width, exact->width);
    ASSERT_EQ(m.height, exact->height);
    ASSERT_EQ(m.block_size, 32u);
    ASSERT_EQ(m.regions.size(), m.region_data.size());
    ASSERT_FALSE(m.regions.empty());
    const std::size_t stride = std::size_t{m.width} * 3;
    for (std::size_t i = 0; i < m.regions.size(); ++i) {
      const DiffRegion r = m.regions[i];
      ASSERT_LE(r.x + r.width, m.width);
      ASSERT_LE(r.y + r.height, m.height);
      auto d = testing::decode_jpeg(m.region_data[i]);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->width, r.width);
      ASSERT_EQ(d->height, r.height);
      for (std::uint32_t row = 0; row < r.height; ++row) {
        const std::size_t at = (r.y + row) * stride + std::size_t{r.x} * 3;
        std::memcpy(decoded.data() + at, d->rgb.data() + std::size_t{row} * r.width * 3, std::size_t{r.width} * 3);
        std::memcpy(exact->pixels.mutable_data() + at, source.pixels.data() + at, std::size_t{r.width} * 3);
      }
    }
    seq = m.seq;
  }
};

class TransportProperty : public ::testing::TestWithParam<bool> {};

TEST_P(TransportProperty, AppliedMessagesReproduceTheTransportPicture) {
  const bool compact = GetParam();
  auto counter = make_sequence_counter();
  FrameTransport t = FrameTransport::with_sequence(counter);
  t.compact = compact;
  t.patch_byte_budget = compact ? 6000 : 32768;
  testing::TerminalScreen screen(320, 200);
  screen.fill(1);
  AppPicture app;
  TimePoint now = t0;
  std::mt19937 rng(99);
  int fulls = 0, diffs = 0;

  const auto step = [&](const CapturedFrame& frame) {
    now += 100ms;
    auto out = t.encode_next(1, frame, 85, now);
    ASSERT_TRUE(out) << out.error().to_string();
    if (out->has_value()) {
      (*out)->is_full() ? ++fulls : ++diffs;
      app.apply(**out, frame);
    }
    ASSERT_TRUE(app.exact);
    ASSERT_TRUE(t.baseline());
    ASSERT_EQ(*app.exact, *t.baseline());
    EXPECT_EQ(app.seq, t.baseline_seq());
    EXPECT_GT(testing::psnr(app.decoded, app.exact->pixels), 28.0);
    if (!compact) {
      ASSERT_EQ(*t.baseline(), frame);  // outside compact mode every change goes out at once
    }
  };
  // Feeds the same picture until the transport has nothing more to send: the app then shows exactly it.
  const auto settle = [&](const CapturedFrame& frame) {
    for (int i = 0; i < 50 && !(app.exact && *app.exact == frame); ++i) step(frame);
    ASSERT_EQ(*app.exact, frame);
    step(frame);
  };

  for (int round = 0; round < 40; ++round) {
    switch (rng() % 6) {
      case 0:  // typing
        for (int i = 0; i < 1 + int(rng() % 12); ++i) {
          screen.type(std::string(1, static_cast<char>('a' + rng() % 26)));
          step(screen.render());
        }
        break;
      case 1:  // cursor blink
        screen.toggle_cursor();
        step(screen.render());
        break;
      case 2:  // output scrolls the screen
        for (int i = 0; i < 3; ++i) {
          screen.type("\n$ make -j8 all");
          step(screen.render());
        }
        break;
      case 3:  // resize
        screen.resize(screen.width() == 320 ? 352 : 320, screen.height() == 200 ? 180 : 200);
        step(screen.render());
        break;
      case 4:  // large change
        screen.fill(static_cast<std::uint32_t>(rng()));
        step(screen.render());
        break;
      default:  // colour scheme: every pixel changes
        screen.set_theme(static_cast<std::uint32_t>(rng() % 3));
        step(screen.render());
        break;
    }
    if (HasFatalFailure()) return;
    if (rng() % 3 == 0) settle(screen.render());
    if (HasFatalFailure()) return;
  }
  settle(screen.render());
  EXPECT_GT(fulls, 0);
  EXPECT_GT(diffs, 10);
}

INSTANTIATE_TEST_SUITE_P(NormalAndCompact, TransportProperty, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compact" : "Normal"; });

}  // namespace
}  // namespace korvel::core
