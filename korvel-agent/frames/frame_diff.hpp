#pragma once

// Dirty-tile comparison of two captured frames.

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel-agent/wire/discovery.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::core {

enum class DiffOutcome : std::uint8_t {
  SizeMismatch,  // different sizes (or a malformed frame): cannot be compared
  Unchanged,     // byte-identical
  Changed,       // `regions` lists the dirty rectangles
};

struct DirtyRegions {
  DiffOutcome outcome = DiffOutcome::Unchanged;
  std::vector<DiffRegion> regions;
};

// Dirty flags of square tiles of two images of the same size and layout (rows of width * bytes_per_pixel
// bytes, no gap): a tile is dirty when any of its pixel rows differs.
struct TileGrid {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> dirty;  // one flag per tile, rows top to bottom
  bool any = false;
};
// Identical images are found with one pass over the bytes; only the band between the first and the last
// differing byte is compared tile by tile, its tile rows in parallel.
TileGrid compare_tiles(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width, std::uint32_t height,
                       std::uint32_t bytes_per_pixel, std::uint32_t tile);

// Splits both frames into square tiles of side `block_size` (at least 1; partial tiles at the right and bottom
// edges) and marks a tile dirty when any of its pixel rows differs. Each maximal run of dirty tiles in one tile
// row becomes one region (runs are not merged across rows), top to bottom, left to right. Identical frames are
// found with one pass over the buffers; only the band between the first and the last differing byte is
// compared tile by tile, its tile rows in parallel.
DirtyRegions compute_dirty_regions(const CapturedFrame& baseline, const CapturedFrame& current,
                                   std::uint16_t block_size);

// The comparison's result for `current` against `baseline` when the capture already knows it: both are
// pictures the capture numbered, and `current` is `baseline` itself or was compared with it in tiles of
// `block_size`. Nothing when the capture does not know; then `compute_dirty_regions` tells.
std::optional<DirtyRegions> known_dirty_regions(const CapturedFrame& baseline, const CapturedFrame& current,
                                                std::uint16_t block_size);

// The regions of a grid of tile flags (one per tile, rows top to bottom) for a frame of width x height: each
// maximal run of dirty tiles in a tile row is one region.
void append_tile_runs(std::vector<DiffRegion>& out, const std::uint8_t* flags, std::uint32_t first_row,
                      std::uint32_t end_row, std::uint32_t columns, std::uint32_t width, std::uint32_t height,
                      std::uint32_t tile);

}  // namespace korvel::core
