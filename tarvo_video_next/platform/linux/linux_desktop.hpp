#pragma once

// The desktop methods and the screen capture of this Linux machine, in place of the Mac's runner: the X
// display's own desktop when one opens, else the scripted runner and the test pattern.

#include <memory>
#include <optional>
#include <string>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/publisher/desktop_channel.hpp"
#include "tarvo_video_next/rtc/capture.hpp"

namespace tarvo {

struct LinuxDesktop {
  std::shared_ptr<DesktopChannel> desktop;
  std::shared_ptr<CaptureProvider> capture;
  bool x11 = false;  // true: the X display's real desktop; false: the scripted runner and test pattern
  std::string why;   // without the X display: why it is not used
};

struct LinuxDesktopOptions {
  // The X display to open; nothing: the one `DISPLAY` names. An empty text opens none.
  std::optional<std::string> display;
  TimerSource* timers = nullptr;  // for the capture stand-in's scripted delays; none: the Qt event loop's
  int frameRate = 30;             // of the X capture
};

// The X display that DISPLAY names when it opens, else the scripted runner and the test pattern.
LinuxDesktop makeLinuxDesktop(TimerSource* timers = nullptr);
LinuxDesktop makeLinuxDesktop(const LinuxDesktopOptions& options);

}  // namespace tarvo
