#pragma once

// Dirty-tile comparison of two captured frames.

#include <cstdint>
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

// Splits both frames into square tiles of side `block_size` (at least 1; partial tiles at the right and bottom
// edges) and marks a tile dirty when any of its pixel rows differs. Each maximal run of dirty tiles in one tile
// row becomes one region (runs are not merged across rows), top to bottom, left to right. Identical frames are
// found with one pass over the buffers; only the band between the first and the last differing byte is
// compared tile by tile, its tile rows in parallel.
DirtyRegions compute_dirty_regions(const CapturedFrame& baseline, const CapturedFrame& current,
                                   std::uint16_t block_size);

}  // namespace korvel::core
