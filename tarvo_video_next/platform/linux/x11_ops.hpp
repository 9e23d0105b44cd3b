#pragma once

// What the desktop methods do on the X display, each run on the connection's thread (x11_worker.hpp). Outside
// values (a selection, a window id, an input action) are checked here: a bad one is a DesktopChannelError
// with a code, never a crash, and changes nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/rtc/capture.hpp"

namespace tarvo::x11 {

struct X11Link;

// ---- targets and windows (x11_windows.cpp) ----

// The root window of the default screen: {id "display-N", kind "screen", width, height}, its size at even
// sides (as its capture's picture has it). It becomes the target that input goes to.
Json rootTarget(X11Link& link);
// A target by {id, kind, expected_pid?, expected_bundle_id?}: the screen ("screen" with no id, an empty id
// or its own id) or a listed, viewable window, which is raised and given the focus. Its geometry {id, kind,
// name, width, height}; it becomes the target that input goes to. The size is its capture's picture's: the
// window at even sides, or of a window partly off the screen its part on the screen; one wholly off it is
// refused ("window_offscreen").
Json selectTarget(X11Link& link, const Json& selection);
// "ok", "hidden" (unmapped, iconified or wholly off the screen) or "closed" (gone, withdrawn, or an id that
// names no window).
std::string windowState(X11Link& link, const std::string& rawId);
// The default screen's number.
std::string mainDisplayId(X11Link& link);
// {screens: [the default screen], windows: [the window manager's client list]}, with thumbnails.
Json windowsList(X11Link& link);

// What a capture of a target takes: the root or one window, and its size now at even sides (as the H.264
// encoders take them); of a window partly off the screen, only its part on the screen (`part`), from (`x`, `y`)
// of the window.
struct CaptureSource {
  std::uint64_t window = 0;  // 0: the root window
  int width = 0;
  int height = 0;
  bool part = false;
  int x = 0;
  int y = 0;
};
// The screen for an empty id or kind "screen"; otherwise a viewable window by its id, which must have a
// part on the screen (TransportException when it has none).
CaptureSource captureSource(X11Link& link, const std::string& kind, const std::string& id);

// ---- capture (x11_grab.cpp) ----

// The picture a running capture of the display makes: its window (0: the root) and the picture's size, which
// input maps the watching side's points from. Set by the capture as it starts, cleared as it stops (on the
// media threads); read by input on the connection's thread.
struct ShownPicture {
  std::mutex mutex;
  const void* owner = nullptr;  // the capture that set it; nothing when none runs
  std::uint64_t window = 0;
  int width = 0;
  int height = 0;
};

// A grabber of the screen (`window` 0) or of one window's part on the screen, taken anew with each picture so
// that it follows the window as it moves and changes size; nothing while the window is not on the screen. It
// opens its own connection to `display` with its first grab, and names itself in `shown` while it lives.
std::unique_ptr<PictureGrabber> makeGrabber(const std::string& display, std::uint64_t window, CaptureSize picture,
                                            std::shared_ptr<ShownPicture> shown);

// ---- input (x11_input.cpp) ----

// Injects one input action {kind, ...} on the current target.
void inject(X11Link& link, const Json& action);
// Releases every key and button that `inject` pressed and did not release.
void releaseAll(X11Link& link);

}  // namespace tarvo::x11
