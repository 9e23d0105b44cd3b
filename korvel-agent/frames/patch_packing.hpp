#pragma once

// Packing the dirty regions of one frame into the patches of a diff: which regions go, in which order, and
// within which byte budget. The patch encoder is handed in, so the rules hold whatever encodes the patches.

#include <cstdint>
#include <functional>
#include <vector>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::core {

struct PatchPacking {
  std::uint64_t frame_width = 0;
  // Keep the diff under `byte_budget` and at most `max_patches` patches, resuming where the last one stopped;
  // narrow regions (typing, a cursor) go first, within a quarter of the budget.
  bool compact = false;
  std::uint64_t byte_budget = 32768;
  std::uint64_t max_patches = 64;
  // A region that does not fit the rest of the budget is narrowed in steps of this many pixels.
  std::uint16_t block_size = 32;
};

struct PackedPatches {
  std::vector<DiffRegion> regions;
  std::vector<Buffer> data;  // one encoded patch per region
  std::uint64_t bytes = 0;
  // The regions on offer (after the split at the resume cursor).
  std::size_t pending_regions = 0;
  // Where the next compact diff resumes: the pixel index (y * width + x) after the last region sent.
  std::uint64_t resume_cursor = 0;
};

using PatchEncoder = std::function<Expected<Buffer>(const DiffRegion&)>;

// The patches for `regions` (in frame order); the encoder's first error ends the packing with that error.
Expected<PackedPatches> pack_patches(std::vector<DiffRegion> regions, const PatchPacking& packing,
                                     std::uint64_t resume_cursor, const PatchEncoder& encode);

}  // namespace korvel::core
