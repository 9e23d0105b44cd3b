#pragma once

// Screen capture of an X display: the root window, or one window by its id. The picture has the target's size
// when the capture starts (rounded down to even sides, as the H.264 encoders take them), or the size the
// stream is configured to later; what the capture takes is scaled into it with its aspect kept. A window is
// followed while it is captured: each picture takes its part on the screen as it is then (the X server has
// no pixels off the screen), wherever it has moved and whatever its size.

#include <memory>

#include "tarvo_video_next/rtc/capture.hpp"

namespace tarvo {

namespace x11 {
class X11Worker;
}

class X11CaptureProvider : public CaptureProvider {
 public:
  X11CaptureProvider(std::shared_ptr<x11::X11Worker> worker, CaptureProviderOptions options);

  Task<std::shared_ptr<CaptureStream>> getDisplayMedia(Json constraints) override;

 private:
  std::shared_ptr<x11::X11Worker> worker_;
  int frameRate_;
  int requests_ = 0;
};

}  // namespace tarvo
