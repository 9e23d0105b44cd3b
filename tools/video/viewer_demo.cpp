// tarvo-viewer-demo: the watching side end to end in this process. A fake relay on 127.0.0.1 (with a
// certificate authority made for the run), the publisher with the scripted desktop runner, the native
// bridge program and the test-pattern capture, and the viewer answering it over the WebRTC stack, rendering through
// the appsink renderer. ICE uses 127.0.0.1 only, inside a network namespace of its own holding nothing but a
// loopback interface when the system lets it.
//
// It prints the viewer's status whenever it changes and its statistics line at every tick, and writes a
// received frame as PNG. With a display (DISPLAY set, for example an Xvfb) it shows the video in a window.
//
// Usage: tarvo-viewer-demo [--png FILE] [--size WxH] [--seconds N] [--no-window]
//   --png        where a received frame goes (default: tarvo-viewer-frame.png in the working folder)
//   --size       the shared screen's size (default 640x360)
//   --seconds    how long the video runs once connected (default 6)
//   --no-window  paints offscreen even when a display is there

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QWidget>

#include <openssl/crypto.h>

#include "testing/ca/test_authority.hpp"
#include "tools/video/demo_arguments.hpp"
#include "tools/video/watch_demo.hpp"

// GLib keeps some of its blocks for the whole run on purpose, as does D-Bus under a windowed Qt; the sanitizer
// build should not call them leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libdbus-1.so\n"; }

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

struct DemoOptions {
  std::string png = "tarvo-viewer-frame.png";
  CaptureSize size{640, 360};
  int seconds = 6;
  bool window = true;
};

std::optional<DemoOptions> parseDemoOptions(int argc, char** argv) {
  DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-window") {
      options.window = false;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--png") {
      options.png = value;
    } else if (arg == "--size") {
      if (!tools::readDemoSize(value, options.size)) return std::nullopt;
    } else if (arg == "--seconds") {
      if (!tools::readDemoSeconds(value, options.seconds)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The renderer's consumer on screen: paints the newest frame, scaled to the window, and keeps it for repaints.
class VideoWindow : public QWidget {
 public:
  explicit VideoWindow(gst::AppsinkRenderer& renderer) : renderer_(renderer) {
    setWindowTitle("tarvo-viewer-demo");
    renderer_.setFrameReadyHandler([this] { update(); });
  }
  ~VideoWindow() override { renderer_.setFrameReadyHandler({}); }
  const QImage& shown() const { return shown_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QImage frame = renderer_.takeFrame();
    // The frame's buffer goes back to the decoder once painted; the copy stays for repaints.
    if (!frame.isNull()) shown_ = frame.copy();
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (shown_.isNull()) return;
    const QSize size = shown_.size().scaled(this->size(), Qt::KeepAspectRatio);
    painter.drawImage(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size), shown_);
    if (!frame.isNull()) renderer_.framePainted();
  }

 private:
  gst::AppsinkRenderer& renderer_;
  QImage shown_;
};

int runDemo(const DemoOptions& options, const std::optional<std::string>& noPrivateNetwork, bool windowed) {
  tools::StampedConsole console{6};
  if (!tools::announceWatchDemo(console, noPrivateNetwork)) return 1;
  korvel::testing::TestAuthority authority("tarvo-viewer-demo CA");
  testing::WatchLoopbackOptions loopback;
  loopback.display = options.size;
  loopback.offscreenPainter = !windowed;
  testing::WatchLoopback world(authority, loopback);
  console.print("relay", world.relay().signalUrl() + " on 127.0.0.1:" + std::to_string(world.relay().port()));

  std::unique_ptr<VideoWindow> window;
  if (windowed) {
    window = std::make_unique<VideoWindow>(world.renderer());
    window->resize(options.size.width, options.size.height);
    window->show();
  }
  Viewer& viewer = world.viewer();
  const tools::ViewerLinePrinter printer(viewer, console);
  if (!tools::runWatchDemoSession(world, console, options.seconds)) return 1;
  const QImage frame = window ? window->shown() : world.painter()->image();
  int code = 0;
  if (frame.isNull()) {
    console.print("demo", "no frame was painted");
    code = 1;
  } else if (!frame.save(QString::fromStdString(options.png), "PNG")) {
    console.print("demo", "cannot write " + options.png);
    code = 1;
  } else {
    console.print("viewer", "received frame written to " + options.png);
  }
  world.disconnect();
  console.print("demo", "disconnected: " + viewer.status());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const auto options = parseDemoOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: tarvo-viewer-demo [--png FILE] [--size WxH] [--seconds N] [--no-window]\n";
    return 2;
  }
  // The network namespace is entered while the process has one thread.
  const auto noPrivateNetwork = tarvo::testing::enterPrivateLoopbackNetwork();
  const char* display = std::getenv("DISPLAY");
  const bool windowed = options->window && display != nullptr && *display != '\0';
  if (windowed) {
    QApplication app(argc, argv);
    return runDemo(*options, noPrivateNetwork, true);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return runDemo(*options, noPrivateNetwork, false);
}
