#include "korvel-agent/frames/frame_diff.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <random>

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

CapturedFrame gradient(std::uint32_t w, std::uint32_t h) {
  CapturedFrame f = CapturedFrame::allocate(w, h);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels.mutable_data()[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
  return f;
}

void touch(CapturedFrame& f, std::uint32_t x, std::uint32_t y, int channel = 0) {
  f.pixels.mutable_data()[(std::size_t{y} * f.width + x) * 3 + channel] ^= 0x5A;
}

// The comparison as plainly stated: every tile, every pixel row of it.
std::vector<DiffRegion> reference_regions(const CapturedFrame& a, const CapturedFrame& b, std::uint32_t t) {
  std::vector<DiffRegion> out;
  const std::uint32_t cols = (a.width + t - 1) / t;
  const std::uint32_t rows = (a.height + t - 1) / t;
  const std::size_t stride = std::size_t{a.width} * 3;
  for (std::uint32_t tr = 0; tr < rows; ++tr) {
    std::vector<bool> dirty(cols);
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint32_t x0 = c * t, x1 = std::min(a.width, x0 + t);
      for (std::uint32_t y = tr * t; y < std::min(a.height, (tr + 1) * t) && !dirty[c]; ++y) {
        dirty[c] = std::memcmp(a.pixels.data() + y * stride + x0 * 3, b.pixels.data() + y * stride + x0 * 3,
                               (x1 - x0) * 3) != 0;
      }
    }
    for (std::uint32_t c = 0; c < cols;) {
      if (!dirty[c]) {
        ++c;
        continue;
      }
      std::uint32_t e = c;
      while (e < cols && dirty[e]) ++e;
      const std::uint32_t y = tr * t;
      out.push_back({static_cast<std::uint16_t>(c * t), static_cast<std::uint16_t>(y),
                     static_cast<std::uint16_t>(std::min(a.width, e * t) - c * t),
                     static_cast<std::uint16_t>(std::min(a.height, y + t) - y)});
      c = e;
    }
  }
  return out;
}

TEST(ComputeDirtyRegions, PartialTilesAtTheEdges) {
  // 100 x 40 with tile 32: 4 x 2 tiles; the last column is 4 wide, the last row 8 high.
  const CapturedFrame a = gradient(100, 40);
  CapturedFrame b = a;
  touch(b, 99, 39, 2);
  const DirtyRegions d = compute_dirty_regions(a, b, 32);
  ASSERT_EQ(d.outcome, DiffOutcome::Changed);
  EXPECT_EQ(d.regions, (std::vector<DiffRegion>{{96, 32, 4, 8}}));
}

TEST(ComputeDirtyRegions, RunsWithinATileRowMergeButRowsDoNot) {
  const CapturedFrame a = gradient(128, 96);
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> touched;
    std::vector<DiffRegion> want;
  };
  const Case cases[] = {
      {{{0, 5}, {40, 31}, {100, 0}}, {{0, 0, 64, 32}, {96, 0, 32, 32}}},   // tiles 0, 1 and 3 of one row
      {{{33, 0}, {34, 40}}, {{32, 0, 32, 32}, {32, 32, 32, 32}}},          // same column, two tile rows
      {{{0, 0}, {127, 95}}, {{0, 0, 32, 32}, {96, 64, 32, 32}}},           // first and last byte
  };
  for (const Case& c : cases) {
    CapturedFrame b = a;
    for (auto [x, y] : c.touched) touch(b, x, y);
    const DirtyRegions d = compute_dirty_regions(a, b, 32);
    ASSERT_EQ(d.outcome, DiffOutcome::Changed);
    EXPECT_EQ(d.regions, c.want);
  }
}

TEST(ComputeDirtyRegions, IdenticalAndIncomparableFrames) {
  const CapturedFrame a = gradient(64, 48);
  EXPECT_EQ(compute_dirty_regions(a, CapturedFrame(a), 32).outcome, DiffOutcome::Unchanged);
  EXPECT_TRUE(compute_dirty_regions(a, CapturedFrame(a), 32).regions.empty());

  EXPECT_EQ(compute_dirty_regions(a, gradient(48, 64), 32).outcome, DiffOutcome::SizeMismatch);
  EXPECT_EQ(compute_dirty_regions(a, gradient(64, 47), 32).outcome, DiffOutcome::SizeMismatch);
  CapturedFrame malformed = a;
  malformed.pixels = FramePixels::copy_of(a.pixels.view().first(a.pixels.size() - 1));
  EXPECT_EQ(compute_dirty_regions(a, malformed, 32).outcome, DiffOutcome::SizeMismatch);
  EXPECT_EQ(compute_dirty_regions(malformed, malformed, 32).outcome, DiffOutcome::SizeMismatch);

  const CapturedFrame empty = CapturedFrame::allocate(0, 0);
  EXPECT_EQ(compute_dirty_regions(empty, empty, 32).outcome, DiffOutcome::Unchanged);
}

TEST(ComputeDirtyRegions, AgreesWithThePlainComparison) {
  // Random sizes, tile sides and scattered changes: near the first and last bytes, on scan-chunk boundaries
  // (16 KiB), in many tile rows at once (the parallel path) and in a single one.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t w = 1 + rng() % 300;
    const std::uint32_t h = 1 + rng() % 200;
    const std::uint32_t t = std::array<std::uint32_t, 5>{1, 7, 32, 33, 500}[rng() % 5];
    const CapturedFrame a = gradient(w, h);
    CapturedFrame b = a;
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < changes; ++i) {
      std::size_t at = 0;
      switch (rng() % 4) {
        case 0: at = rng() % 4; break;
        case 1: at = b.pixels.size() - 1 - rng() % 4; break;
        case 2: at = (16384 * (1 + rng() % 4) + rng() % 3 - 1); break;
        default: at = rng() % b.pixels.size();
      }
      b.pixels.mutable_data()[at % b.pixels.size()] ^= 0x01;
    }
    const DirtyRegions d = compute_dirty_regions(a, b, static_cast<std::uint16_t>(t));
    const auto want = reference_regions(a, b, t);
    if (want.empty()) {
      EXPECT_EQ(d.outcome, DiffOutcome::Unchanged);  // two flips of the same byte
    } else {
      ASSERT_EQ(d.outcome, DiffOutcome::Changed);
      ASSERT_EQ(d.regions, want) << "round " << round << " " << w << "x" << h << " t=" << t;
    }
  }
}

TEST(CompareTiles, FourBytePixelsAgreeWithThePlainComparison) {
  std::mt19937 rng(77);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t w = 1 + rng() % 200;
    const std::uint32_t h = 1 + rng() % 120;
    const std::uint32_t t = std::array<std::uint32_t, 3>{1, 32, 45}[rng() % 3];
    std::vector<std::uint8_t> a(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 13 + i / 97);
    std::vector<std::uint8_t> b = a;
    const int changes = static_cast<int>(rng() % 5);  // none, sometimes
    for (int i = 0; i < changes; ++i) b[rng() % b.size()] ^= 0x10;
    const TileGrid grid = compare_tiles(a.data(), b.data(), w, h, 4, t);
    ASSERT_EQ(grid.columns, (w + t - 1) / t);
    ASSERT_EQ(grid.rows, (h + t - 1) / t);
    bool any = false;
    for (std::uint32_t tr = 0; tr < grid.rows; ++tr) {
      for (std::uint32_t c = 0; c < grid.columns; ++c) {
        bool dirty = false;
        for (std::uint32_t y = tr * t; y < std::min(h, (tr + 1) * t); ++y) {
          for (std::uint32_t x = c * t; x < std::min(w, (c + 1) * t); ++x) {
            dirty |= std::memcmp(&a[(std::size_t{y} * w + x) * 4], &b[(std::size_t{y} * w + x) * 4], 4) != 0;
          }
        }
        any |= dirty;
        ASSERT_EQ(grid.dirty[std::size_t{tr} * grid.columns + c] != 0, dirty)
            << "round " << round << " tile " << c << "," << tr;
      }
    }
    EXPECT_EQ(grid.any, any);
  }
}

// Frames as the capture numbers them: `from` -> `to` changed in the given tiles (tile side 32).
CapturedFrame with_number(CapturedFrame f, std::uint64_t id, std::uint64_t from = 0, std::vector<std::uint8_t> dirty = {},
                       std::uint16_t tile = 32) {
  f.picture_id = id;
  if (from != 0) {
    auto change = std::make_shared<PictureChange>();
    change->from_id = from;
    change->tile = tile;
    change->columns = (f.width + tile - 1) / tile;
    change->rows = (f.height + tile - 1) / tile;
    change->dirty = std::move(dirty);
    f.change = std::move(change);
  }
  return f;
}

TEST(KnownDirtyRegions, TheCapturesComparisonWhenItIsAgainstTheBaseline) {
  // 100 x 40: 4 x 2 tiles. The picture changed in tiles 1 and 2 of the first row and tile 3 of the second.
  const CapturedFrame base = with_number(gradient(100, 40), 5);
  CapturedFrame changed = base;
  touch(changed, 40, 3);
  touch(changed, 70, 30);
  touch(changed, 99, 39);
  const std::vector<std::uint8_t> flags{0, 1, 1, 0, 0, 0, 0, 1};
  const DirtyRegions plain = compute_dirty_regions(base, changed, 32);

  const auto known = known_dirty_regions(base, with_number(changed, 6, 5, flags), 32);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->outcome, DiffOutcome::Changed);
  EXPECT_EQ(known->regions, plain.regions);
  EXPECT_EQ(known->regions, (std::vector<DiffRegion>{{32, 0, 64, 32}, {96, 32, 4, 8}}));

  const auto same = known_dirty_regions(base, with_number(base, 5), 32);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->outcome, DiffOutcome::Unchanged);

  // Whatever the capture cannot vouch for is left to the comparison.
  struct Case {
    const char* what;
    CapturedFrame baseline;
    CapturedFrame current;
  };
  const Case unknown[] = {
      {"unnumbered frame", base, with_number(changed, 0)},
      {"unnumbered baseline", with_number(base, 0), with_number(changed, 6, 5, flags)},
      {"no change told", base, with_number(changed, 6)},
      {"changed from another picture", base, with_number(changed, 6, 4, flags)},
      {"other tile side", base, with_number(changed, 6, 5, {1, 1}, 64)},
      {"flags of another grid", base, with_number(changed, 6, 5, {0, 1, 1})},
      {"other size", with_number(gradient(96, 40), 5), with_number(changed, 6, 5, flags)},
  };
  for (const Case& c : unknown) EXPECT_FALSE(known_dirty_regions(c.baseline, c.current, 32)) << c.what;
}

TEST(ComputeDirtyRegions, ZeroTileSideCountsAsOne) {
  const CapturedFrame a = gradient(5, 2);
  CapturedFrame b = a;
  touch(b, 1, 1);
  touch(b, 2, 1);
  EXPECT_EQ(compute_dirty_regions(a, b, 0).regions, (std::vector<DiffRegion>{{1, 1, 2, 1}}));
}

}  // namespace
}  // namespace korvel::core
