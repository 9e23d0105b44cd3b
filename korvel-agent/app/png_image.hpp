#pragma once

// 8-bit images for the pairing cards: PNG encoding and decoding (libpng) and Catmull-Rom resampling.

#include <cstdint>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::app {

// Rows top to bottom, `channels` bytes a pixel (1: grey, 3: RGB), no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::vector<std::uint8_t> pixels;

  static Image filled(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint8_t value);
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &pixels[(std::size_t{y} * width + x) * channels]; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &pixels[(std::size_t{y} * width + x) * channels];
  }
};

core::Expected<std::vector<std::uint8_t>> encode_png(const Image& image);
// Any PNG, converted to `channels` (1 or 3) channels.
core::Expected<Image> decode_png(core::ByteView png, std::uint32_t channels);

// Resized with the Catmull-Rom cubic filter, separably (rows first); when shrinking the filter widens with
// the ratio, so every source pixel counts.
Image resize_catmull_rom(const Image& source, std::uint32_t width, std::uint32_t height);

// Copies `source` (same channel count) into `target` with its top-left corner at x, y, clipped.
void draw_image(Image& target, const Image& source, std::uint32_t x, std::uint32_t y);

}  // namespace korvel::app
