#pragma once

// The world of the agent's hub and pages in a test: the fake account service over HTTPS on loopback, two
// fake signalling relays ("relay.tarvo.test" as the first route, "standby.tarvo.test" as the second), the
// real client, credential store and device identity over an in-memory keychain (platform sign-in supported,
// Google configured), the real publisher with the scripted desktop runner and scripted pickers, and the hub
// over all of them, its timers and the publisher's on virtual time.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/auth/auth_api_client.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/scripted_pickers.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo::testing {

inline constexpr const char* kPrimaryRelayHost = "relay.tarvo.test";
inline constexpr const char* kStandbyRelayHost = "standby.tarvo.test";

class AgentWorld {
 public:
  AgentWorld();
  ~AgentWorld();
  AgentWorld(const AgentWorld&) = delete;
  AgentWorld& operator=(const AgentWorld&) = delete;

  AccountHarness account;  // virtual time, the fake service, the keychain
  std::unique_ptr<AuthApiClient> client;
  std::shared_ptr<SecureCredentialStore> store;
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<FakeDesktopChannel> desktop;
  std::shared_ptr<ScriptedFilePicker> filePicker = std::make_shared<ScriptedFilePicker>();
  std::shared_ptr<ScriptedFolderPicker> folderPicker = std::make_shared<ScriptedFolderPicker>();
  TempFolder folder;
  FakeRelayNetwork network;
  std::map<std::string, std::unique_ptr<FakeSignalRelay>> relays;  // by host
  std::unique_ptr<Publisher> publisher;
  std::unique_ptr<AgentServices> hub;

  VirtualTime& time() { return account.time; }
  FakeAccountService& fake() { return account.fake; }
  FakeSignalRelay& relay(const std::string& host) { return *relays.at(host); }

  // The service lists these relays, in order: "relay-a" on the first host, "relay-b" on the second, and any
  // further as given ({relay id, signal URL}).
  void listRoutes(const std::vector<std::pair<std::string, std::string>>& routes);
  void listBothRoutes();

  // An account with this e-mail whose login session a previous run left in the keychain; its id.
  std::string storeSession(const std::string& email = "ann@example.com");
  // Signs in now through the client's e-mail login (the client caches and stores the session); the id.
  std::string loginNow(const std::string& email = "ann@example.com");
  // This Mac enrolled for `accountId`: the device (with its public key) at the service and the relays, the
  // credentials in the keychain.
  DeviceCredentials enrol(const std::string& accountId, const std::string& deviceId = "dev-mac");
  // The device's public key (base64url).
  std::string publicKey();

  // Runs the hub's bootstrap and the event loop until it ends.
  void bootstrap();
  // Waits (real time, the loop running) until `n` route connections have authenticated at the relays.
  bool waitAuthenticated(std::size_t n);
  // The publisher's routes as "host,host".
  std::string publisherRoutes() const;
};

// Waits for a hub operation in a test; rethrows its error.
void awaitDone(const Completion<void>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarvo::testing
