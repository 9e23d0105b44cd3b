#pragma once

// The desktop methods and the screen capture of this Linux machine, in place of the Mac's runner: the X
// display's own desktop when one opens. Without one, a runner that says it has nothing to share (neither
// screen nor input permission) and a capture that opens nothing; or, where a demo or a test asks for them,
// the scripted runner and the test pattern.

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
  bool x11 = false;       // true: the X display's real desktop
  bool scripted = false;  // without it: true, the scripted runner and test pattern; false, nothing to share
  std::string why;        // without the X display: why it is not used
};

struct LinuxDesktopOptions {
  // The X display to open; nothing: the one `DISPLAY` names. An empty text opens none.
  std::optional<std::string> display;
  TimerSource* timers = nullptr;  // for the capture stand-in's scripted delays; none: the Qt event loop's
  int frameRate = 30;             // of the X capture
  // Without the X display: the scripted runner and the test pattern in place of a desktop that says it
  // cannot share. For demos and tests only.
  bool scriptedWithoutDisplay = false;
};

// The X display that DISPLAY names when it opens; else nothing to share, or the scripted runner and the test
// pattern when the options ask for them.
LinuxDesktop makeLinuxDesktop(TimerSource* timers = nullptr);
LinuxDesktop makeLinuxDesktop(const LinuxDesktopOptions& options);

}  // namespace tarvo
