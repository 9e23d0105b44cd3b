#pragma once

// What the watching demos share on a loopback world: where they run, the viewer's lines as they change, and the
// session from the publisher coming online to the video running for a while.

#include <chrono>
#include <optional>
#include <string>

#include <QObject>

#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/watch_loopback.hpp"
#include "tools/video/stamped_console.hpp"

namespace tarvo::tools {

// Prints the network the demo runs in; false (printed) when the WebRTC stack cannot start.
inline bool announceWatchDemo(StampedConsole& console, const std::optional<std::string>& noPrivateNetwork) {
  if (noPrivateNetwork) {
    console.print("demo", "no private network (" + *noPrivateNetwork + "); ICE stays on 127.0.0.1");
  } else {
    console.print("demo", "in a private network holding: " + testing::networkInterfaceNames());
  }
  if (const auto why = gst::gstMediaUnavailable()) {
    console.print("demo", "no WebRTC stack: " + *why);
    return false;
  }
  return true;
}

// Prints the viewer's status whenever it changes and its statistics line at every tick, while it lives.
class ViewerLinePrinter {
 public:
  ViewerLinePrinter(Viewer& viewer, StampedConsole& console) {
    QObject::connect(&viewer, &Viewer::changed, &context_, [this, &viewer, &console] {
      if (viewer.status() != lastStatus_) console.print("status", viewer.status());
      if (!viewer.statsLine().empty() && viewer.statsLine() != lastLine_) console.print("stats", viewer.statsLine());
      lastStatus_ = viewer.status();
      lastLine_ = viewer.statsLine();
    });
  }

 private:
  std::string lastStatus_;
  std::string lastLine_;
  QObject context_;  // last: the connection goes before the texts it writes
};

// The publisher online, the viewer paired and connected, `seconds` of video, then a line of what the viewer
// received. False (printed) when a step did not happen.
inline bool runWatchDemoSession(testing::WatchLoopback& world, StampedConsole& console, int seconds) {
  using namespace std::chrono_literals;
  Viewer& viewer = world.viewer();
  if (!world.startPublisher()) {
    console.print("demo", "the publisher did not come online: " + world.publisher().status());
    return false;
  }
  console.print("demo", "publisher online; the viewer connects (control)");
  if (!world.connect()) {
    console.print("demo", "the session was not paired: " + viewer.status());
    return false;
  }
  // The viewer reports itself connected once the renderer's consumer has painted the first frame.
  if (!world.waitStatus("已连接 · 可操作", 30s)) {
    console.print("demo", "not connected: " + viewer.status());
    return false;
  }
  testing::spinFor(std::chrono::seconds(seconds));
  console.print("viewer", "codec " + viewer.codec() + ", candidate " + viewer.candidateType() + ", frames decoded " +
                              std::to_string(viewer.framesDecoded()) + ", " + std::to_string(viewer.frameWidth()) + "x" +
                              std::to_string(viewer.frameHeight()));
  return true;
}

}  // namespace tarvo::tools
