#pragma once

// A whole watching session in one process on the real WebRTC stack: a fake relay on 127.0.0.1 (TLS with
// the run's test authority), the real `Publisher` (scripted desktop runner, native bridge program, test-pattern
// capture) and the real `Viewer` with the appsink renderer, the relay broker pairing the two, and an
// offscreen painter as the renderer's consumer unless the caller paints. ICE on 127.0.0.1 only. Everything
// runs on the Qt event loop in real time. The viewer's diagnostic events go to an in-memory log.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/appsink_renderer.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"
#include "testing/video/recording_peers.hpp"

namespace korvel::testing {
class TestAuthority;
}

namespace tarvo {
class DeviceIdentity;
class InMemorySecureStore;
class SecureCredentialStore;
}  // namespace tarvo

namespace tarvo::testing {

class FakeDesktopChannel;
class FakeSignalRelay;
class RelaySessionBroker;

struct WatchLoopbackOptions {
  CaptureSize display{640, 360};                // the main display's test pattern
  std::map<std::string, CaptureSize> windows;  // window id -> its picture's size
  int frameRate = 15;
  Duration statsInterval = kViewerStatsInterval;
  std::string publisherDiagFolder;  // empty: the private runtime folder
  bool offscreenPainter = true;     // false: the caller is the renderer's consumer
  gst::GstPeerOptions media;        // local addresses default to 127.0.0.1
  // The runner's answer to "windowsList"; null: the main display and the windows of `windows`.
  Json scene;
};

class WatchLoopback {
 public:
  // `authority`: the run's test authority (the relay's certificate comes from it).
  WatchLoopback(const korvel::testing::TestAuthority& authority, WatchLoopbackOptions options = {});
  ~WatchLoopback();
  WatchLoopback(const WatchLoopback&) = delete;
  WatchLoopback& operator=(const WatchLoopback&) = delete;

  // The publisher online on the relay; false when it did not come online in time.
  bool startPublisher(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Starts the viewer's session: `connectV2` on the relay's route.
  void startViewer(SessionAccessMode mode = SessionAccessMode::control);
  // The newest relay connection authenticated in `role` ("agent", "viewer"); 0 when none.
  int newestConnection(const std::string& role) const;
  // Starts the viewer's session and pairs it with the publisher's newest connection. False when the two
  // could not be paired in time.
  bool connect(SessionAccessMode mode = SessionAccessMode::control, Json scopes = Json::array({"view", "control"}),
               std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Pairs the newest publisher and viewer connections once both are authenticated (a new generation each
  // time), as the relay does after a recovery. False when they were not there in time.
  bool pairNewest(const std::string& mode, const Json& scopes, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void disconnect();
  // Runs the loop until the viewer shows `status`; false when it does not in time.
  bool waitStatus(const std::string& status, std::chrono::milliseconds limit = std::chrono::seconds(20));

  V2Route route() const;
  // The viewer's diagnostic events so far (the newest of the in-memory log), `named` keeps those of one name.
  std::vector<Json> diag(const std::string& named = "") const;

  FakeSignalRelay& relay() { return *relay_; }
  RelaySessionBroker& broker() { return *broker_; }
  FakeDesktopChannel& desktop() { return *desktop_; }
  Publisher& publisher() { return *publisher_; }
  Viewer& viewer() { return *viewer_; }
  gst::AppsinkRenderer& renderer() { return *renderer_; }
  // Null when the caller paints.
  gst::OffscreenVideoPainter* painter() { return painter_.get(); }
  // The viewer's peer connections as the stack made them, newest last.
  const std::vector<std::weak_ptr<PeerConnection>>& viewerPeers() const;
  // Every text the viewer sent on its data channels, in order.
  const std::vector<SentText>& viewerSent() const;
  // The statistics the viewer's peers handed out, in order.
  const std::vector<std::vector<Json>>& viewerStatsReadings() const;
  // The publisher's peer connections as the stack made them, newest last.
  const std::vector<std::weak_ptr<PeerConnection>>& publisherPeers() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  WatchLoopbackOptions options_;
  std::shared_ptr<InMemorySecureStore> keychain_;
  std::shared_ptr<SecureCredentialStore> credentials_;
  std::shared_ptr<DeviceIdentity> identity_;
  std::unique_ptr<FakeSignalRelay> relay_;
  std::unique_ptr<RelaySessionBroker> broker_;
  std::shared_ptr<FakeDesktopChannel> desktop_;
  std::unique_ptr<Publisher> publisher_;
  std::shared_ptr<gst::AppsinkRenderer> renderer_;
  std::unique_ptr<gst::OffscreenVideoPainter> painter_;
  std::unique_ptr<Viewer> viewer_;
  int generation_ = 0;
  TaskSet tasks_;
};

}  // namespace tarvo::testing
