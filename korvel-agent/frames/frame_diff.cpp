#include "korvel-agent/frames/frame_diff.hpp"

#include <algorithm>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace korvel::core {

namespace {

// Chunks handed to memcmp when looking for the first or last difference: large enough that the calls cost
// nothing next to the comparison, small enough that the byte scan inside the differing chunk is short.
constexpr std::size_t kScanChunk = 16 * 1024;

// Index of the first differing byte, or n when the buffers are equal.
std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  while (i + kScanChunk <= n && std::memcmp(a + i, b + i, kScanChunk) == 0) i += kScanChunk;
  for (; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

// Index of the last differing byte, given that a difference exists at `first` or later.
std::size_t last_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::size_t first) {
  std::size_t end = n;
  while (end - first > kScanChunk && std::memcmp(a + end - kScanChunk, b + end - kScanChunk, kScanChunk) == 0) {
    end -= kScanChunk;
  }
  for (std::size_t i = end; i > first; --i) {
    if (a[i - 1] != b[i - 1]) return i - 1;
  }
  return first;
}

}  // namespace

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
  const std::uint8_t* a = baseline.pixels.data();
  const std::uint8_t* b = current.pixels.data();
  const std::size_t n = current.pixels.size();
  const std::size_t first = n == 0 ? 0 : first_difference(a, b, n);
  if (first == n) {
    result.outcome = DiffOutcome::Unchanged;
    return result;
  }
  const std::size_t last = last_difference(a, b, n, first);

  const std::uint32_t t = std::max<std::uint32_t>(block_size, 1);
  const std::uint32_t cols = (w + t - 1) / t;
  const std::size_t stride = std::size_t{w} * 3;
  // Pixel rows outside [first_row, last_row] are equal; so are tile rows outside the band.
  const auto first_row = static_cast<std::uint32_t>(first / stride);
  const auto last_row = static_cast<std::uint32_t>(last / stride);
  const std::uint32_t band_begin = first_row / t;
  const std::uint32_t band_end = last_row / t + 1;

  std::vector<std::uint8_t> dirty(std::size_t{band_end - band_begin} * cols, 0);
  const auto compare_tile_rows = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t tr = begin; tr < end; ++tr) {
      std::uint8_t* flags = dirty.data() + std::size_t{tr - band_begin} * cols;
      std::uint32_t dirty_count = 0;
      const std::uint32_t y0 = std::max(tr * t, first_row);
      const std::uint32_t y1 = std::min(std::min(h, (tr + 1) * t), last_row + 1);
      for (std::uint32_t y = y0; y < y1 && dirty_count < cols; ++y) {
        const std::uint8_t* ra = a + y * stride;
        const std::uint8_t* rb = b + y * stride;
        if (std::memcmp(ra, rb, stride) == 0) continue;
        for (std::uint32_t c = 0; c < cols; ++c) {
          if (flags[c]) continue;
          const std::size_t x0 = std::size_t{c} * t * 3;
          const std::size_t len = std::min<std::size_t>(stride, std::size_t{c + 1} * t * 3) - x0;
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

  for (std::uint32_t tr = band_begin; tr < band_end; ++tr) {
    const std::uint8_t* flags = dirty.data() + std::size_t{tr - band_begin} * cols;
    const std::uint32_t y = tr * t;
    const std::uint32_t height = std::min(h, y + t) - y;
    for (std::uint32_t c = 0; c < cols;) {
      if (!flags[c]) {
        ++c;
        continue;
      }
      std::uint32_t end = c;
      while (end < cols && flags[end]) ++end;
      const std::uint32_t x = c * t;
      const std::uint32_t right = std::min(w, end * t);
      result.regions.push_back({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                static_cast<std::uint16_t>(right - x), static_cast<std::uint16_t>(height)});
      c = end;
    }
  }
  result.outcome = DiffOutcome::Changed;
  return result;
}

}  // namespace korvel::core
