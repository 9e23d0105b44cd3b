#pragma once

// Pixel operations of the frame pipeline on tightly packed RGB8 images (3 bytes a pixel, red, green, blue;
// rows top to bottom, no gap between rows). Plain functions without shared state; safe on any thread.

#include <cstdint>
#include <span>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/discovery.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::core {

// Shrinks a frame so that neither side exceeds `max_side`, keeping the aspect ratio: both sides are multiplied
// by max_side / longer side in single precision and truncated (at least 1), so the longer side comes out as
// max_side or max_side - 1. Resamples with a triangle filter whose support widens with the reduction. A frame
// that already fits comes back unchanged, without a copy. Fails only for a buffer that is not
// width * height * 3 bytes long and for a zero maximum.
Expected<CapturedFrame> scale_frame_to_max(CapturedFrame frame, std::uint32_t max_side);

// Copies one rectangle of the frame into a new buffer of region width * height * 3 bytes.
Expected<Buffer> crop_rgb_region(const CapturedFrame& frame, const DiffRegion& region);

// A complete baseline JPEG file (SOI .. EOI): JFIF 1.02 APP0, SOF0, the two quantisation tables (Annex K
// tables scaled by `quality`, clamped to 1..100) and the four standard Huffman tables each in its own
// segment, one interleaved 4:4:4 scan.
Expected<Buffer> encode_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t quality);

}  // namespace korvel::core
