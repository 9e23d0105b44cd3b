#pragma once

// JPEG decoding and picture comparison for frame-pipeline tests.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel-agent/wire/discovery.hpp"

namespace korvel::testing {

struct DecodedJpeg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool subsampled = false;  // true unless every component is sampled 1 x 1
  std::vector<std::uint8_t> rgb;
};

// Nothing when the bytes are not a decodable JPEG.
std::optional<DecodedJpeg> decode_jpeg(std::span<const std::uint8_t> jpeg);

// Peak signal-to-noise ratio in dB of two equally long RGB buffers; 99 for identical buffers.
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace korvel::testing
