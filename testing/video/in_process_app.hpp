#pragma once

// The app's program options against fakes in this process: the account service at `baseUrl`, trusted through
// the run's certificate authority `caPem`; secrets, the login and the device key in `keychain`; signalling
// through `connect`; preferences in memory; this Mac on the scripted desktop runner and the test-pattern capture.

#include <memory>
#include <string>

#include "tarvo_video_next/agent/agent_program.hpp"
#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "testing/video/fake_desktop_channel.hpp"

namespace tarvo::testing {

inline AgentProgramOptions inProcessAppOptions(const std::string& baseUrl, const std::string& caPem,
                                               const std::shared_ptr<SecureStore>& keychain, Clock& clock,
                                               TimerSource& timers, WebSocketChannelFactory connect,
                                               std::shared_ptr<PeerConnectionFactory> peers) {
  AgentProgramOptions options;
  options.baseUrl = baseUrl;
  AuthApiClient::Dependencies client;
  client.credentials = std::make_shared<SecureCredentialStore>(keychain);
  client.identity = std::make_shared<DeviceIdentity>(keychain);
  client.clock = &clock;
  client.timers = &timers;
  client.trustedCaPem = caPem;
  options.client = client;
  options.secureStore = keychain;
  options.connect = std::move(connect);
  options.preferences = std::make_shared<InMemoryPreferences>();
  options.desktop = std::make_shared<FakeDesktopChannel>();
  options.capture = std::make_shared<CaptureProvider>();
  options.peers = std::move(peers);
  options.ui.hostName = [] { return std::string("studio-mac.local"); };
  return options;
}

}  // namespace tarvo::testing
