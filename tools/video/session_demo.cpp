// tarvo-session-demo: the session screen on a live watching session in this process. A fake relay on
// 127.0.0.1 (with a certificate authority made for the run), the publisher with the scripted desktop runner,
// the native bridge program and the test-pattern capture, and the viewer answering it over the WebRTC stack; the
// session screen shows the viewer and paints the appsink renderer's frames. ICE uses 127.0.0.1 only, inside a
// network namespace of its own holding nothing but a loopback interface when the system lets it.
//
// It prints the viewer's status whenever it changes and its statistics line at every tick, and writes what
// the screen shows as PNG. With a display (DISPLAY set, for example an Xvfb) the screen is a window on it.
//
// Usage: tarvo-session-demo [--png FILE] [--size WxH] [--window WxH] [--seconds N]
//   --png      where the screenshot goes (default: tarvo-session-screen.png in the working folder)
//   --size     the shared screen's size (default 640x360)
//   --window   the session screen's size (default 1280x800)
//   --seconds  how long the video runs once connected before the screenshot (default 6)

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <QApplication>
#include <QImage>

#include <openssl/crypto.h>

#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/ui/session/appsink_frames.hpp"
#include "tarvo_video_next/ui/session/session_stage.hpp"
#include "testing/ca/test_authority.hpp"
#include "tools/video/demo_arguments.hpp"
#include "tools/video/watch_demo.hpp"

// GLib keeps some of its blocks for the whole run on purpose, as does D-Bus under a windowed Qt; the sanitizer
// build should not call them leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libdbus-1.so\n"; }

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

struct SessionDemoOptions {
  std::string png = "tarvo-session-screen.png";
  CaptureSize size{640, 360};
  CaptureSize window{1280, 800};
  int seconds = 6;
};

std::optional<SessionDemoOptions> parseSessionDemoOptions(int argc, char** argv) {
  SessionDemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--png") {
      options.png = value;
    } else if (arg == "--size") {
      if (!tools::readDemoSize(value, options.size)) return std::nullopt;
    } else if (arg == "--window") {
      if (!tools::readDemoSize(value, options.window)) return std::nullopt;
    } else if (arg == "--seconds") {
      if (!tools::readDemoSeconds(value, options.seconds)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int runSessionDemo(const SessionDemoOptions& options, const std::optional<std::string>& noPrivateNetwork) {
  tools::StampedConsole console{6};
  if (!tools::announceWatchDemo(console, noPrivateNetwork)) return 1;
  korvel::testing::TestAuthority authority("tarvo-session-demo CA");
  testing::WatchLoopbackOptions loopback;
  loopback.display = options.size;
  loopback.offscreenPainter = false;  // the session screen paints the frames
  testing::WatchLoopback world(authority, loopback);
  console.print("relay", world.relay().signalUrl() + " on 127.0.0.1:" + std::to_string(world.relay().port()));

  Viewer& viewer = world.viewer();
  ViewerPortOnViewer port(viewer);
  SystemClock clock;
  QtTimerSource timers;
  SessionStageOptions stageOptions;
  stageOptions.environment.clock = &clock;
  stageOptions.environment.timers = &timers;
  stageOptions.frames = appsinkFrames;
  SessionStage stage(port, std::move(stageOptions));
  stage.setWindowTitle(QStringLiteral("tarvo-session-demo"));
  stage.resize(options.window.width, options.window.height);
  stage.show();

  const tools::ViewerLinePrinter printer(viewer, console);
  if (!tools::runWatchDemoSession(world, console, options.seconds)) return 1;
  const QImage screen = stage.grab().toImage();
  int code = 0;
  if (!screen.save(QString::fromStdString(options.png), "PNG")) {
    console.print("demo", "cannot write " + options.png);
    code = 1;
  } else {
    console.print("screen", "session screen written to " + options.png);
  }
  world.disconnect();
  testing::spinFor(500ms);
  console.print("demo", "disconnected: " + viewer.status());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const auto options = parseSessionDemoOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: tarvo-session-demo [--png FILE] [--size WxH] [--window WxH] [--seconds N]\n";
    return 2;
  }
  // The network namespace is entered while the process has one thread.
  const auto noPrivateNetwork = tarvo::testing::enterPrivateLoopbackNetwork();
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return runSessionDemo(*options, noPrivateNetwork);
}
