#pragma once

// The picture of one watched window as the app keeps it: a whole frame, then the patches of each diff drawn
// on top, and the PNG of it.

#include <cstdint>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::testing {

class WatchPicture {
 public:
  // Replaces the picture with the frame's JPEG. An error leaves the picture as it was.
  core::Expected<void> apply(const core::ServerMessage::FrameFull& frame);
  // Draws the diff's patches. The diff must follow the picture (its base is the picture's sequence number,
  // same size) and every patch must decode to its region inside the frame; otherwise the picture is left
  // as it was and the caller asks for a whole frame.
  core::Expected<void> apply(const core::ServerMessage::FrameDiff& diff);

  bool empty() const { return rgb_.empty(); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint64_t seq() const { return seq_; }
  // RGB, 3 bytes a pixel, rows top to bottom.
  const std::vector<std::uint8_t>& rgb() const { return rgb_; }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t seq_ = 0;
  std::vector<std::uint8_t> rgb_;
};

// The PNG file of an RGB picture (3 bytes a pixel, rows top to bottom).
core::Expected<std::vector<std::uint8_t>> encode_rgb_png(std::uint32_t width, std::uint32_t height,
                                                         const std::vector<std::uint8_t>& rgb);

}  // namespace korvel::testing
