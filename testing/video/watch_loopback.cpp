#include "testing/video/watch_loopback.hpp"

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/recording_peers.hpp"
#include "testing/video/relay_session_broker.hpp"
#include "testing/video/watched_mac.hpp"

namespace tarvo::testing {

struct WatchLoopback::Parts {
  SystemClock clock;
  QtTimerSource timers;
  std::shared_ptr<RecordingPeerFactory> viewerPeers;
  std::shared_ptr<RecordingPeerFactory> publisherPeers;
};

WatchLoopback::WatchLoopback(const korvel::testing::TestAuthority& authority, WatchLoopbackOptions options)
    : parts_(std::make_unique<Parts>()),
      options_(std::move(options)),
      keychain_(std::make_shared<InMemorySecureStore>()),
      credentials_(std::make_shared<SecureCredentialStore>(keychain_)),
      identity_(std::make_shared<DeviceIdentity>(keychain_)),
      desktop_(std::make_shared<FakeDesktopChannel>()) {
  auto preferences = std::make_shared<InMemoryPreferences>();
  Parts* parts = parts_.get();
  Diag::setHookForTesting([preferences, parts] {
    Diag::Environment e;
    e.preferences = preferences;
    e.clock = &parts->clock;
    e.timers = &parts->timers;
    return e;
  });
  (void)Diag::instance();

  runNow(credentials_->writeDeviceCredentials({"acct-1", "dev-1", "dt-loopback"}));
  relay_ = std::make_unique<FakeSignalRelay>(authority);
  relay_->registerDevice({"acct-1", "dev-1", "dt-loopback", runNow(identity_->publicKeyBase64())});
  broker_ = std::make_unique<RelaySessionBroker>(*relay_);

  if (options_.media.localAddresses.empty()) options_.media.localAddresses = {"127.0.0.1"};
  Json scene = options_.scene;
  if (scene.is_null()) {
    scene = Json{{"screens", Json::array({Json{{"id", "1"},
                                               {"name", "Built-in Display"},
                                               {"is_main", true},
                                               {"width", options_.display.width},
                                               {"height", options_.display.height}}})},
                 {"windows", Json::array()}};
    for (const auto& [id, size] : options_.windows) {
      scene["windows"].push_back(Json{{"id", id}, {"name", "Window " + id}, {"owner", "Notes"}, {"pid", 500}});
    }
  }
  desktop_->answer("windowsList", FakeDesktopChannel::Answer::of(scene));
  // The main display's target has its test pattern's size (the picture has the size of the stream it configures).
  desktop_->answer("target", FakeDesktopChannel::Answer::of(Json{{"id", "display-1"},
                                                                 {"kind", "screen"},
                                                                 {"width", options_.display.width},
                                                                 {"height", options_.display.height}}));

  CaptureProviderOptions capture;
  capture.defaultSize = options_.display;
  capture.frameRate = options_.frameRate;
  for (const auto& [id, size] : options_.windows) capture.sizes[id] = size;
  PublisherEnvironment env;
  env.desktop = desktop_;
  env.connect = relay_->channelFactory();
  env.diagnosticFolder = options_.publisherDiagFolder;
  env.fileTransfer.secureStore = keychain_;
  parts_->publisherPeers = std::make_shared<RecordingPeerFactory>(gst::makeGstPeerConnectionFactory(options_.media));
  env.peers = parts_->publisherPeers;
  env.capture = std::make_shared<CaptureProvider>(capture);
  publisher_ = std::make_unique<Publisher>(std::move(env));
  publisher_->bindDeviceAuth(identity_, credentials_);

  renderer_ = std::make_shared<gst::AppsinkRenderer>();
  if (options_.offscreenPainter) painter_ = std::make_unique<gst::OffscreenVideoPainter>(*renderer_);
  parts_->viewerPeers = std::make_shared<RecordingPeerFactory>(gst::makeGstPeerConnectionFactory(options_.media));
  ViewerDependencies deps;
  deps.clock = &parts_->clock;
  deps.timers = &parts_->timers;
  deps.connect = relay_->channelFactory();
  deps.peers = parts_->viewerPeers;
  deps.renderer = renderer_;
  deps.files.secureStore = keychain_;
  deps.files.history = std::make_shared<FileTransferHistoryModel>(
      std::make_shared<SecureFileTransferHistoryStore>(keychain_, "viewer.file_transfer_history"), &parts_->clock);
  deps.statsInterval = options_.statsInterval;
  viewer_ = std::make_unique<Viewer>(std::move(deps));
  await(viewer_->initialize());
}

WatchLoopback::~WatchLoopback() {
  if (viewer_) await(viewer_->disconnect());
  if (publisher_) await(publisher_->stop());
  tasks_.clear();
  viewer_.reset();
  painter_.reset();
  publisher_.reset();
  broker_.reset();
  relay_.reset();
  flushDeferredDeletes();
  Diag::setHookForTesting({});
}

bool WatchLoopback::startPublisher(std::chrono::milliseconds limit) {
  tasks_.start(publisher_->startV2(relay_->signalUrl(), std::nullopt));
  return spinUntil([&] { return publisher_->status() == "在线，等待手机连接"; }, limit);
}

V2Route WatchLoopback::route() const {
  V2Route r;
  r.signalUrl = relay_->signalUrl();
  r.ticket = "ticket-loopback";
  r.accountId = "acct-1";
  r.deviceId = "dev-1";
  r.sessionId = "sess-1";
  r.relayId = "relay-test";
  r.routeEpoch = 1;
  return r;
}

void WatchLoopback::startViewer(SessionAccessMode mode) { tasks_.start(viewer_->connectV2(route(), mode, nullptr)); }

int WatchLoopback::newestConnection(const std::string& role) const { return newestRelayConnection(*relay_, role); }

bool WatchLoopback::connect(SessionAccessMode mode, Json scopes, std::chrono::milliseconds limit) {
  startViewer(mode);
  return pairNewest(mode == SessionAccessMode::view ? "view" : "control", scopes, limit);
}

bool WatchLoopback::pairNewest(const std::string& mode, const Json& scopes, std::chrono::milliseconds limit) {
  int publisherConnection = 0;
  int viewerConnection = 0;
  const bool ready = spinUntil(
      [&] {
        publisherConnection = newestRelayConnection(*relay_, "agent");
        viewerConnection = newestRelayConnection(*relay_, "viewer");
        return publisherConnection != 0 && viewerConnection != 0 && publisher_->status() == "在线，等待手机连接" &&
               viewer_->status() == "认证成功，等待 Mac 在线";
      },
      limit);
  if (!ready) return false;
  broker_->attachPublisher(publisherConnection);
  broker_->attachViewer(viewerConnection);
  broker_->pair(mode, scopes, ++generation_);
  return true;
}

void WatchLoopback::disconnect() { await(viewer_->disconnect()); }

bool WatchLoopback::waitStatus(const std::string& status, std::chrono::milliseconds limit) {
  return spinUntil([&] { return viewer_->status() == status; }, limit);
}

std::vector<Json> WatchLoopback::diag(const std::string& named) const {
  std::vector<Json> out;
  for (const auto& line : Diag::instance().events()) {
    Json event = parseJson(line);
    if (named.empty() || event.value("event", "") == named) out.push_back(std::move(event));
  }
  return out;
}

const std::vector<std::weak_ptr<PeerConnection>>& WatchLoopback::viewerPeers() const { return parts_->viewerPeers->made; }

const std::vector<SentText>& WatchLoopback::viewerSent() const { return *parts_->viewerPeers->sent; }

const std::vector<std::vector<Json>>& WatchLoopback::viewerStatsReadings() const {
  return *parts_->viewerPeers->statsReadings;
}

const std::vector<std::weak_ptr<PeerConnection>>& WatchLoopback::publisherPeers() const {
  return parts_->publisherPeers->made;
}

}  // namespace tarvo::testing
