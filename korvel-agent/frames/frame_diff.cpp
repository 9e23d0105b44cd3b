#include "korvel-agent/frames/frame_diff.hpp"

#include <algorithm>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace korvel::core {

namespace {

// The steps in which memcmp looks for the first or last difference: large chunks while the bytes are equal,
// then smaller ones inside the chunk that differs, down to the byte.
constexpr std::size_t kScanSteps[] = {16 * 1024, 256, 1};

// Index of the first differing byte, or n when the buffers are equal.
std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (const std::size_t step : kScanSteps) {
    while (i + step <= n && std::memcmp(a + i, b + i, step) == 0) i += step;
  }
  return i;
}

// Index of the last differing byte, given that the byte at `first` differs.
std::size_t last_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::size_t first) {
  std::size_t end = n;  // the bytes from `end` on are equal
  for (const std::size_t step : kScanSteps) {
    while (end - first >= step && std::memcmp(a + end - step, b + end - step, step) == 0) end -= step;
  }
  return end - 1;
}

}  // namespace

TileGrid compare_tiles(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width, std::uint32_t height,
                       std::uint32_t bytes_per_pixel, std::uint32_t tile) {
  TileGrid grid;
  const std::uint32_t t = std::max<std::uint32_t>(tile, 1);
  grid.columns = (width + t - 1) / t;
  grid.rows = (height + t - 1) / t;
  grid.dirty.assign(std::size_t{grid.columns} * grid.rows, 0);
  const std::size_t stride = std::size_t{width} * bytes_per_pixel;
  const std::size_t n = stride * height;
  const std::size_t first = n == 0 ? 0 : first_difference(a, b, n);
  if (first == n) return grid;
  const std::size_t last = last_difference(a, b, n, first);

  // Pixel rows outside [first_row, last_row] are equal; so are tile rows outside the band.
  const auto first_row = static_cast<std::uint32_t>(first / stride);
  const auto last_row = static_cast<std::uint32_t>(last / stride);
  const std::uint32_t band_begin = first_row / t;
  const std::uint32_t band_end = last_row / t + 1;
  const std::uint32_t cols = grid.columns;
  const std::size_t tile_bytes = std::size_t{t} * bytes_per_pixel;
  const auto compare_tile_rows = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t tr = begin; tr < end; ++tr) {
      std::uint8_t* flags = grid.dirty.data() + std::size_t{tr} * cols;
      std::uint32_t dirty_count = 0;
      const std::uint32_t y0 = std::max(tr * t, first_row);
      const std::uint32_t y1 = std::min(std::min(height, (tr + 1) * t), last_row + 1);
      for (std::uint32_t y = y0; y < y1 && dirty_count < cols; ++y) {
        const std::uint8_t* ra = a + y * stride;
        const std::uint8_t* rb = b + y * stride;
        if (std::memcmp(ra, rb, stride) == 0) continue;
        for (std::uint32_t c = 0; c < cols; ++c) {
          if (flags[c]) continue;
          const std::size_t x0 = std::size_t{c} * tile_bytes;
          const std::size_t len = std::min(stride, x0 + tile_bytes) - x0;
          if (std::memcmp(ra + x0, rb + x0, len) != 0) {
            flags[c] = 1;
            ++dirty_count;
          }
        }
      }
    }
  };
  if (band_end - band_begin <= 2) {
    compare_tile_rows(band_begin, band_end);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(band_begin, band_end),
                      [&](const tbb::blocked_range<std::uint32_t>& r) { compare_tile_rows(r.begin(), r.end()); });
  }
  grid.any = true;
  return grid;
}

DirtyRegions compute_dirty_regions(const CapturedFrame& baseline, const CapturedFrame& current,
                                   std::uint16_t block_size) {
  DirtyRegions result;
  const std::uint32_t w = current.width;
  const std::uint32_t h = current.height;
  // Regions carry 16-bit coordinates: larger frames are never diffed.
  if (baseline.width != w || baseline.height != h || baseline.pixels.size() != current.pixels.size() ||
      !current.well_formed() || w > 0xFFFF || h > 0xFFFF) {
    result.outcome = DiffOutcome::SizeMismatch;
    return result;
  }
  const std::uint32_t t = std::max<std::uint32_t>(block_size, 1);
  const TileGrid grid = compare_tiles(baseline.pixels.data(), current.pixels.data(), w, h, 3, t);
  if (!grid.any) {
    result.outcome = DiffOutcome::Unchanged;
    return result;
  }
  append_tile_runs(result.regions, grid.dirty.data(), 0, grid.rows, grid.columns, w, h, t);
  result.outcome = DiffOutcome::Changed;
  return result;
}

void append_tile_runs(std::vector<DiffRegion>& out, const std::uint8_t* flags, std::uint32_t first_row,
                      std::uint32_t end_row, std::uint32_t columns, std::uint32_t width, std::uint32_t height,
                      std::uint32_t tile) {
  for (std::uint32_t tr = first_row; tr < end_row; ++tr) {
    const std::uint8_t* row = flags + std::size_t{tr - first_row} * columns;
    const std::uint32_t y = tr * tile;
    const std::uint32_t h = std::min(height, y + tile) - y;
    for (std::uint32_t c = 0; c < columns;) {
      if (!row[c]) {
        ++c;
        continue;
      }
      std::uint32_t end = c;
      while (end < columns && row[end]) ++end;
      const std::uint32_t x = c * tile;
      const std::uint32_t right = std::min(width, end * tile);
      out.push_back({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                     static_cast<std::uint16_t>(right - x), static_cast<std::uint16_t>(h)});
      c = end;
    }
  }
}

std::optional<DirtyRegions> known_dirty_regions(const CapturedFrame& baseline, const CapturedFrame& current,
                                                std::uint16_t block_size) {
  if (baseline.picture_id == 0 || current.picture_id == 0) return std::nullopt;
  if (baseline.width != current.width || baseline.height != current.height || !current.well_formed() ||
      !baseline.well_formed()) {
    return std::nullopt;
  }
  if (current.picture_id == baseline.picture_id) return DirtyRegions{DiffOutcome::Unchanged, {}};
  const PictureChange* change = current.change.get();
  const std::uint32_t t = std::max<std::uint32_t>(block_size, 1);
  if (!change || change->from_id != baseline.picture_id || change->tile != t) return std::nullopt;
  const std::uint32_t cols = (current.width + t - 1) / t;
  const std::uint32_t rows = (current.height + t - 1) / t;
  if (change->columns != cols || change->rows != rows || change->dirty.size() != std::size_t{cols} * rows) {
    return std::nullopt;
  }
  DirtyRegions result;
  append_tile_runs(result.regions, change->dirty.data(), 0, rows, cols, current.width, current.height, t);
  result.outcome = result.regions.empty() ? DiffOutcome::Unchanged : DiffOutcome::Changed;
  return result;
}

}  // namespace korvel::core
