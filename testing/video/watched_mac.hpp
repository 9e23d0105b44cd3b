#pragma once

// A Mac of the account to watch, in a test or a demo: its own keychain, device key and credentials, a real
// publisher on the scripted desktop runner, the test-pattern capture and the native bridge program, online on
// the relays it is given. `MacViewerPairing` plays the relay's part of a session the account service created:
// each viewer that authenticates is paired with the Mac's newest connection on that relay.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/signal.hpp"
#include "testing/video/fake_signal_relay.hpp"

namespace tarvo {
class DeviceIdentity;
class InMemorySecureStore;
class PeerConnectionFactory;
class Publisher;
class SecureCredentialStore;
}  // namespace tarvo

namespace tarvo::testing {

class FakeDesktopChannel;
class RelaySessionBroker;

struct WatchedMacOptions {
  std::string accountId;
  std::string deviceId;
  std::string deviceToken;
  CaptureProviderOptions capture;
  // The runner's answer to "windowsList"; null: the runner's own.
  Json scene;
};

class WatchedMac {
 public:
  WatchedMac(WebSocketChannelFactory connect, std::shared_ptr<PeerConnectionFactory> peers, WatchedMacOptions options);
  ~WatchedMac();
  WatchedMac(const WatchedMac&) = delete;
  WatchedMac& operator=(const WatchedMac&) = delete;

  // Its relay identity; the credentials are in its keychain from then on.
  RelayDevice enrol();
  void start(const std::string& primaryUrl, const std::optional<std::string>& standbyUrl);
  bool online() const;
  Publisher& publisher() { return *publisher_; }
  FakeDesktopChannel& desktop() { return *desktop_; }

 private:
  WatchedMacOptions options_;
  std::shared_ptr<InMemorySecureStore> keychain_;
  std::shared_ptr<SecureCredentialStore> credentials_;
  std::shared_ptr<DeviceIdentity> identity_;
  std::shared_ptr<FakeDesktopChannel> desktop_;
  std::unique_ptr<Publisher> publisher_;
  TaskSet tasks_;
};

class MacViewerPairing {
 public:
  MacViewerPairing(FakeSignalRelay& relay, std::string deviceId);
  ~MacViewerPairing();

  // Pairs a viewer that authenticated since the last pairing with the Mac's newest connection in session
  // `generation` (the caller counts them across relays); the two connections (viewer, Mac), or nothing when
  // there is no new viewer or no Mac.
  std::optional<std::pair<int, int>> pairNewViewer(const std::string& mode, const Json& scopes, int generation);

 private:
  FakeSignalRelay& relay_;
  std::string deviceId_;
  std::unique_ptr<RelaySessionBroker> broker_;
  int pairedViewer_ = 0;
};

// The newest connection on `relay` whose authentication asked for `role` (and named `deviceId`, when given).
int newestRelayConnection(const FakeSignalRelay& relay, const std::string& role, const std::string& deviceId = "");

}  // namespace tarvo::testing
