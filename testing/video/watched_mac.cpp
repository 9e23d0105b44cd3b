#include "testing/video/watched_mac.hpp"

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/relay_session_broker.hpp"

namespace tarvo::testing {

WatchedMac::WatchedMac(WebSocketChannelFactory connect, std::shared_ptr<PeerConnectionFactory> peers,
                       WatchedMacOptions options)
    : options_(std::move(options)),
      keychain_(std::make_shared<InMemorySecureStore>()),
      credentials_(std::make_shared<SecureCredentialStore>(keychain_)),
      identity_(std::make_shared<DeviceIdentity>(keychain_)),
      desktop_(std::make_shared<FakeDesktopChannel>()) {
  if (!options_.scene.is_null()) desktop_->answer("windowsList", FakeDesktopChannel::Answer::of(options_.scene));
  PublisherEnvironment env;
  env.desktop = desktop_;
  env.connect = std::move(connect);
  env.fileTransfer.secureStore = keychain_;
  env.peers = std::move(peers);
  env.capture = std::make_shared<CaptureProvider>(options_.capture);
  publisher_ = std::make_unique<Publisher>(std::move(env));
  publisher_->bindDeviceAuth(identity_, credentials_);
}

WatchedMac::~WatchedMac() { tasks_.clear(); }

RelayDevice WatchedMac::enrol() {
  runNow(credentials_->writeDeviceCredentials({options_.accountId, options_.deviceId, options_.deviceToken}));
  return {options_.accountId, options_.deviceId, options_.deviceToken, runNow(identity_->publicKeyBase64())};
}

void WatchedMac::start(const std::string& primaryUrl, const std::optional<std::string>& standbyUrl) {
  tasks_.start(publisher_->startV2(primaryUrl, standbyUrl));
}

bool WatchedMac::online() const { return publisher_->status() == "在线，等待手机连接"; }

MacViewerPairing::MacViewerPairing(FakeSignalRelay& relay, std::string deviceId)
    : relay_(relay), deviceId_(std::move(deviceId)) {}

MacViewerPairing::~MacViewerPairing() = default;

std::optional<std::pair<int, int>> MacViewerPairing::pairNewViewer(const std::string& mode, const Json& scopes,
                                                                     int generation) {
  const int viewer = newestRelayConnection(relay_, "viewer");
  if (viewer == 0 || viewer <= pairedViewer_) return std::nullopt;
  const int mac = newestRelayConnection(relay_, "agent", deviceId_);
  if (mac == 0) return std::nullopt;
  pairedViewer_ = viewer;
  if (!broker_) broker_ = std::make_unique<RelaySessionBroker>(relay_);
  broker_->attachPublisher(mac);
  broker_->attachViewer(viewer);
  broker_->pair(mode, scopes, generation);
  return std::make_pair(viewer, mac);
}

int newestRelayConnection(const FakeSignalRelay& relay, const std::string& role, const std::string& deviceId) {
  int newest = 0;
  for (const auto& frame : relay.framesOf("auth")) {
    const Json auth = frame.json();
    if (auth.value("role", "") != role) continue;
    if (!deviceId.empty() && auth.value("device_id", "") != deviceId) continue;
    newest = std::max(newest, frame.connection);
  }
  return newest;
}

}  // namespace tarvo::testing
