#pragma once

// Pixel operations of the frame pipeline on tightly packed RGB8 images.

#include <cstdint>

#include "korvel-agent/core/discovery.hpp"
#include "korvel-agent/core/result.hpp"

namespace korvel::core {

// Shrinks a frame so that neither side exceeds `max_side`, keeping the aspect ratio (each side truncated,
// at least 1), with a triangle-filter resampler. A frame that already fits comes back unchanged. Fails for a
// buffer that is not width * height * 3 bytes long and for a zero maximum.
Expected<CapturedFrame> scale_frame_to_max(CapturedFrame frame, std::uint32_t max_side);

}  // namespace korvel::core
