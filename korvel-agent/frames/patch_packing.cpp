#include "korvel-agent/frames/patch_packing.hpp"

#include <algorithm>
#include <optional>

namespace korvel::core {

namespace {

std::uint64_t start_index(const DiffRegion& r, std::uint64_t frame_width) {
  return std::uint64_t{r.y} * frame_width + r.x;
}

// Compact mode resumes at the cursor: the region whose top row spans it is split there, and the list starts
// with the first region at or after it.
void resume_at(std::vector<DiffRegion>& regions, std::uint64_t cursor, std::uint64_t w) {
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const DiffRegion r = regions[i];
    const std::uint64_t start = start_index(r, w);
    if (start < cursor && cursor < start + r.width) {
      const auto left = static_cast<std::uint16_t>(cursor - start);
      regions[i].width = left;
      const DiffRegion rest{static_cast<std::uint16_t>(cursor - std::uint64_t{r.y} * w), r.y,
                            static_cast<std::uint16_t>(r.width - left), r.height};
      regions.insert(regions.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest);
      break;
    }
  }
  const auto resume = std::find_if(regions.begin(), regions.end(),
                                   [&](const DiffRegion& r) { return start_index(r, w) >= cursor; });
  std::rotate(regions.begin(), resume, regions.end());
}

class Packer {
 public:
  Packer(std::vector<DiffRegion> regions, const PatchPacking& packing, std::uint64_t resume_cursor,
         const PatchEncoder& encode)
      : regions_(std::move(regions)), packing_(packing), encode_(encode), dropped_(regions_.size()) {
    out_.resume_cursor = resume_cursor;
  }

  Expected<PackedPatches> run() {
    const std::uint64_t w = packing_.frame_width;
    if (packing_.compact) {
      resume_at(regions_, out_.resume_cursor, w);
      dropped_.resize(regions_.size());
    }
    out_.pending_regions = regions_.size();
    std::vector<std::size_t> priority;
    if (packing_.compact) {
      for (std::size_t i = 0; i < regions_.size(); ++i) {
        if (regions_[i].width <= w / 4) priority.push_back(i);
      }
    }
    for (std::size_t i = 0; i < priority.size() && !stop_; ++i) offer(priority[i], true);
    for (std::size_t i = 0; i < regions_.size() && !stop_; ++i) offer(i, false);
    if (error_) return unexpected(std::move(*error_));
    return std::move(out_);
  }

 private:
  void offer(std::size_t index, bool is_priority) {
    DiffRegion r = regions_[index];
    if (std::find(out_.regions.begin(), out_.regions.end(), r) != out_.regions.end()) return;
    const bool compact = packing_.compact;
    if (compact && out_.regions.size() >= std::max<std::uint64_t>(packing_.max_patches, 1)) {
      stop_ = true;
      return;
    }
    // A priority patch that did not fit its share is offered again with the rest: its bytes are kept.
    std::optional<Buffer> patch;
    if (!is_priority && dropped_[index]) {
      patch = std::move(dropped_[index]);
    } else if (!(patch = encoded(r))) {
      return;
    }
    bool narrowed = false;
    if (compact && !is_priority) {
      const std::uint64_t budget = packing_.byte_budget;
      const std::uint64_t left = budget > out_.bytes ? budget - out_.bytes : 0;
      const int tile = std::max<int>(packing_.block_size, 1);
      while (patch->size() > left && r.width > tile) {
        r.width = static_cast<std::uint16_t>(tile * std::max((r.width / 2) / tile, 1));
        if (!(patch = encoded(r))) return;
        narrowed = true;
      }
    }
    if (is_priority && priority_bytes_ + patch->size() > packing_.byte_budget / 4) {
      dropped_[index] = std::move(patch);
      return;
    }
    if (compact && !out_.regions.empty() && out_.bytes + patch->size() > packing_.byte_budget) {
      stop_ = true;
      return;
    }
    out_.bytes += patch->size();
    if (is_priority) priority_bytes_ += patch->size();
    if (compact && !is_priority) out_.resume_cursor = start_index(r, packing_.frame_width) + r.width;
    out_.regions.push_back(r);
    out_.data.push_back(std::move(*patch));
    if (narrowed) stop_ = true;
  }

  // The encoded patch; none after a failure, which ends the packing.
  std::optional<Buffer> encoded(const DiffRegion& r) {
    auto patch = encode_(r);
    if (patch) return std::move(*patch);
    error_ = std::move(patch).error();
    stop_ = true;
    return std::nullopt;
  }

  std::vector<DiffRegion> regions_;
  const PatchPacking& packing_;
  const PatchEncoder& encode_;
  std::vector<std::optional<Buffer>> dropped_;
  PackedPatches out_;
  std::uint64_t priority_bytes_ = 0;
  std::optional<Error> error_;
  bool stop_ = false;
};

}  // namespace

Expected<PackedPatches> pack_patches(std::vector<DiffRegion> regions, const PatchPacking& packing,
                                     std::uint64_t resume_cursor, const PatchEncoder& encode) {
  return Packer(std::move(regions), packing, resume_cursor, encode).run();
}

}  // namespace korvel::core
