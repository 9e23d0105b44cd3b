#pragma once

// Screen capture of an X display: the root window, or one window by its id, each at its size when the
// capture starts (rounded down to even sides, as the H.264 encoders take them). Of a window partly off the
// screen only its part on the screen is taken (the X server gives no pixels off the screen).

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
