#include "tarvo_video_next/platform/linux/linux_desktop.hpp"

#include <QLoggingCategory>

#include <cstdlib>

#include "tarvo_video_next/platform/linux/scripted_desktop_channel.hpp"
#include "tarvo_video_next/platform/linux/unavailable_desktop_channel.hpp"
#include "tarvo_video_next/platform/linux/x11_capture.hpp"
#include "tarvo_video_next/platform/linux/x11_desktop_channel.hpp"
#include "tarvo_video_next/platform/linux/x11_worker.hpp"

Q_LOGGING_CATEGORY(lcLinuxDesktop, "tarvo.desktop")

namespace tarvo {

namespace {

// The scripted runner's display and the test pattern have one size, so the picture matches its target.
constexpr CaptureSize kScriptedDisplay{1280, 720};

}  // namespace

LinuxDesktop makeLinuxDesktop(TimerSource* timers) {
  LinuxDesktopOptions options;
  options.timers = timers;
  return makeLinuxDesktop(options);
}

LinuxDesktop makeLinuxDesktop(const LinuxDesktopOptions& options) {
  std::string display;
  if (options.display) {
    display = *options.display;
  } else if (const char* named = std::getenv("DISPLAY")) {
    display = named;
  }
  LinuxDesktop out;
  CaptureProviderOptions capture;
  capture.timers = options.timers;
  if (!display.empty()) {
    capture.frameRate = options.frameRate;
    if (auto worker = x11::X11Worker::open(display, &out.why)) {
      out.desktop = std::make_shared<X11DesktopChannel>(worker);
      out.capture = std::make_shared<X11CaptureProvider>(worker, capture);
      out.x11 = true;
      return out;
    }
  } else {
    out.why = "no X display";
  }
  capture.frameRate = CaptureProviderOptions{}.frameRate;
  if (options.scriptedWithoutDisplay) {
    qCInfo(lcLinuxDesktop, "%s: the scripted desktop runner and a test pattern stand in", out.why.c_str());
    out.scripted = true;
    capture.defaultSize = kScriptedDisplay;
    out.desktop = std::make_shared<ScriptedDesktopChannel>(kScriptedDisplay);
    out.capture = std::make_shared<CaptureProvider>(capture);
    return out;
  }
  qCWarning(lcLinuxDesktop, "%s: this machine's desktop cannot be shared; phones are refused", out.why.c_str());
  out.desktop = std::make_shared<UnavailableDesktopChannel>(out.why);
  out.capture = std::make_shared<CaptureProvider>(capture);
  CaptureScript nothing;
  nothing.failure = out.why;
  out.capture->script(nothing);
  return out;
}

}  // namespace tarvo
