#include "testing/video/agent_world.hpp"

#include <stdexcept>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "testing/video/event_loop.hpp"

namespace tarvo::testing {

AgentWorld::AgentWorld() {
  account.signInConfig.googleClientId = "desktop.apps.example";
  account.signInConfig.googleServerClientId = "server.apps.example";
  account.signInConfig.googleRedirectUri = "com.example.tarvo:/oauth";
  client = account.makeClient();
  store = account.credentialStore();
  identity = std::make_shared<DeviceIdentity>(account.keychain);
  desktop = std::make_shared<FakeDesktopChannel>(&account.time);
  for (const char* host : {kPrimaryRelayHost, kStandbyRelayHost}) {
    auto& relay = relays[host];
    relay = std::make_unique<FakeSignalRelay>(testAuthority(), host);
    network.attach(*relay);
  }
  PublisherEnvironment env;
  env.desktop = desktop;
  env.clock = &account.time;
  env.timers = &account.time;
  env.random = [](int) { return 0; };
  env.connect = network.factory();
  env.diagnosticFolder = folder.path();
  env.fileTransfer.secureStore = account.keychain;
  env.fileTransfer.tempFolder = folder.path();
  env.fileTransfer.filePicker = filePicker;
  env.fileTransfer.folderPicker = folderPicker;
  env.fileTransfer.clock = &account.time;
  env.fileTransfer.timers = &account.time;
  publisher = std::make_unique<Publisher>(std::move(env));
  AgentServices::Environment hubEnv;
  hubEnv.clock = &account.time;
  hubEnv.timers = &account.time;
  hub = std::make_unique<AgentServices>(*client, store, identity, *publisher, client->baseUrl(), hubEnv);
}

AgentWorld::~AgentWorld() {
  hub.reset();
  publisher.reset();
  flushDeferredDeletes();
}

void AgentWorld::listRoutes(const std::vector<std::pair<std::string, std::string>>& routes) {
  fake().withState([&](FakeState& s) {
    s.relays.clear();
    for (const auto& [id, url] : routes) s.relays.push_back(Json{{"relay_id", id}, {"signal_url", url}, {"route_epoch", 1}});
    return 0;
  });
}

void AgentWorld::listBothRoutes() {
  listRoutes({{"relay-a", std::string("wss://") + kPrimaryRelayHost + "/v2/signal"},
              {"relay-b", std::string("wss://") + kStandbyRelayHost + "/v2/signal"}});
}

std::string AgentWorld::storeSession(const std::string& email) {
  const std::string accountId = "acct-" + email.substr(0, email.find('@'));
  fake().addAccount(accountId, email);
  const Json login = fake().withState([&](FakeState& s) { return s.issueLogin(accountId); });
  runNow(store->writeAuthSession(AuthSession::fromApi(login, time().now())));
  return accountId;
}

std::string AgentWorld::loginNow(const std::string& email) {
  const std::string accountId = "acct-" + email.substr(0, email.find('@'));
  fake().addAccount(accountId, email);
  const auto challenge = await(client->startEmailLogin(email));
  const auto signedIn = await(client->verifyEmail(challenge.challengeId, "246810"));
  return signedIn.accountId;
}

std::string AgentWorld::publicKey() { return runNow(identity->publicKeyBase64()); }

DeviceCredentials AgentWorld::enrol(const std::string& accountId, const std::string& deviceId) {
  const std::string key = publicKey();
  const std::string token = "dt-" + deviceId;
  fake().withState([&](FakeState& s) {
    s.devices.push_back(Json{{"device_id", deviceId},
                             {"name", "Mac-test"},
                             {"platform", "macos"},
                             {"fingerprint", "fp-" + key.substr(0, 8)},
                             {"capabilities", Json::object()},
                             {"status", "offline"},
                             {"owner", true},
                             {"favorite", false},
                             {"account_id", accountId},
                             {"device_token", token},
                             {"public_key", key}});
    return 0;
  });
  for (auto& [host, relay] : relays) relay->registerDevice({accountId, deviceId, token, key});
  const DeviceCredentials credentials{accountId, deviceId, token};
  runNow(store->writeDeviceCredentials(credentials));
  return credentials;
}

void AgentWorld::bootstrap() { awaitDone(hub->bootstrap()); }

bool AgentWorld::waitAuthenticated(std::size_t n) {
  return spinUntil([&] {
    std::size_t authenticated = 0;
    for (const auto& [host, relay] : relays) authenticated += static_cast<std::size_t>(relay->proofsVerified());
    return authenticated >= n;
  });
}

std::string AgentWorld::publisherRoutes() const {
  std::string out;
  for (const auto& route : publisher->routes()) out += (out.empty() ? "" : ",") + route->uri;
  return out;
}

void awaitDone(const Completion<void>& done, std::chrono::milliseconds limit) {
  if (!spinUntil([&] { return done.done(); }, limit)) throw std::runtime_error("the hub's operation did not end in time");
  auto check = [](Completion<void> c) -> Task<void> { co_await c; }(done);
  check.start();
  check.result();
}

}  // namespace tarvo::testing
