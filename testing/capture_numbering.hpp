#pragma once

// Numbers frames the way the macOS capture does, for tests of what consumes the numbers: an unchanged
// picture keeps its number; a changed one gets a new number and the tiles that differ from the picture
// before, found here pixel by pixel.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "korvel-agent/wire/discovery.hpp"

namespace korvel::testing {

class CaptureNumbering {
 public:
  explicit CaptureNumbering(std::uint16_t tile = 32, std::uint64_t first = 1) : tile_(tile), next_(first) {}

  core::CapturedFrame number(core::CapturedFrame f) {
    if (last_ && *last_ == f) {
      f.picture_id = last_->picture_id;
      return f;
    }
    f.picture_id = next_++;
    if (last_ && last_->width == f.width && last_->height == f.height) {
      auto change = std::make_shared<core::PictureChange>();
      change->from_id = last_->picture_id;
      change->tile = tile_;
      change->columns = (f.width + tile_ - 1) / tile_;
      change->rows = (f.height + tile_ - 1) / tile_;
      change->dirty.assign(std::size_t{change->columns} * change->rows, 0);
      for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
          const std::size_t at = (std::size_t{y} * f.width + x) * 3;
          if (std::memcmp(f.pixels.data() + at, last_->pixels.data() + at, 3) != 0) {
            change->dirty[std::size_t{y / tile_} * change->columns + x / tile_] = 1;
          }
        }
      }
      f.change = std::move(change);
    }
    last_ = f;
    return f;
  }

 private:
  std::uint16_t tile_;
  std::uint64_t next_;
  std::optional<core::CapturedFrame> last_;
};

}  // namespace korvel::testing
