#include "testing/video/viewer_rig.hpp"

#include <QObject>

#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"

namespace tarvo::testing {

namespace {

const char* const kHosts[] = {"relay.tarvo.test", "standby.tarvo.test"};
const char* const kRelayIds[] = {"relay-a", "relay-b"};

}  // namespace

ViewerRig::ViewerRig(int relayCount, SharingSignalPlan plan)
    : time(account.time),
      peers(std::make_shared<FakePeerConnectionFactory>(account.time)),
      renderer(std::make_shared<FakeVideoRenderer>(account.time)),
      stats(std::make_shared<FakeStatsSource>()),
      sharing(account.time),
      started_(account.time.monotonic()) {
  diagOnTestClock(time);
  (void)Diag::instance();
  for (int i = 0; i < relayCount && i < 2; ++i) {
    relays.push_back(std::make_unique<FakeSignalRelay>(testAuthority(), kHosts[i]));
    RelayScript script = sharingRelayScript(plan);
    script.relayId = kRelayIds[i];
    relays.back()->setScript(script);
    network.attach(*relays.back());
  }
  peers->onCreate = [this](const std::shared_ptr<FakePeerConnection>& peer) {
    peer->statsSource = stats;
    if (sharing.autoStart) sharing.attach(peer);
  };
  ViewerDependencies deps;
  deps.clock = &time;
  deps.timers = &time;
  deps.connect = network.factory();
  deps.peers = peers;
  deps.renderer = renderer;
  auto keychain = std::make_shared<InMemorySecureStore>();
  deps.files.history = std::make_shared<FileTransferHistoryModel>(
      std::make_shared<SecureFileTransferHistoryStore>(keychain), &time);
  deps.files.secureStore = keychain;
  viewer = std::make_unique<Viewer>(std::move(deps));
  QObject::connect(viewer.get(), &Viewer::changed, [this] {
    if (!statuses.empty() && statuses.back().second == viewer->status()) return;
    statuses.emplace_back(nowMs(), viewer->status());
    if (onStatus) onStatus(nowMs(), viewer->status());
  });
}

ViewerRig::~ViewerRig() {
  viewer.reset();
  services.reset();
  client.reset();
  flushDeferredDeletes();
  Diag::setHookForTesting({});
}

std::int64_t ViewerRig::nowMs() const {
  return std::chrono::duration_cast<Duration>(time.monotonic() - started_).count();
}

V2Route ViewerRig::route(int index) const {
  V2Route r;
  r.signalUrl = relays.at(static_cast<std::size_t>(index))->signalUrl();
  r.ticket = "tk-" + std::string(kRelayIds[index]);
  r.accountId = "acct-1";
  r.deviceId = "mac-1";
  r.sessionId = "sess-1";
  r.relayId = kRelayIds[index];
  r.routeEpoch = 1;
  return r;
}

void ViewerRig::connect(V2Route r, SessionAccessMode mode) {
  auto connecting = viewer->connectV2(std::move(r), mode, nullptr);
  connecting.start();
  pump([&] { return connecting.done(); });
}

std::optional<std::string> ViewerRig::connectThroughServices() {
  account.fake.addAccount("acct-1", "owner@tarvo.test");
  account.fake.withState([this](FakeState& s) {
    s.relays.clear();
    for (std::size_t i = 0; i < relays.size(); ++i) {
      s.relays.push_back(Json{{"relay_id", kRelayIds[i]},
                              {"signal_url", relays[i]->signalUrl()},
                              {"route_epoch", static_cast<int>(i) + 1},
                              {"viewer_ticket", "tk-" + std::string(kRelayIds[i])}});
    }
    return 0;
  });
  client = account.makeClient();
  const auto challenge = await(client->startEmailLogin("owner@tarvo.test"));
  (void)await(client->verifyEmail(challenge.challengeId, "246810"));
  services = std::make_unique<PhoneSessionServices>(*client, [this](V2Route r, SessionAccessMode mode) {
    auto* s = services.get();
    return viewer->connectV2(std::move(r), mode,
                             [s](V2Route failed, std::string failure) { return s->renewRoute(std::move(failed), std::move(failure)); });
  });
  Device device;
  device.deviceId = "mac-1";
  device.name = "Mac";
  return await(services->connect(device));
}

bool ViewerRig::pump(const std::function<bool()>& until, std::chrono::milliseconds limit) {
  return spinUntil(
      [&] {
        time.runDue();
        return until();
      },
      limit);
}

void ViewerRig::advance(Duration d, Duration step) {
  // The relays answer over the network in real time (a session's lease is renewed by the relay's pong): each
  // step gives them at least a fiftieth of its length, so that a busy machine's relay keeps up.
  const auto spin = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(step) / 50);
  Duration left = d;
  while (left.count() > 0) {
    const Duration now = std::min(step, left);
    time.advance(now);
    left -= now;
    spinFor(spin);
  }
  time.runDue();
}

bool ViewerRig::waitStatus(const std::string& status, std::chrono::milliseconds limit) {
  return pump([&] { return viewer->status() == status; }, limit);
}

std::vector<Json> ViewerRig::diag() const {
  std::vector<Json> out;
  for (const auto& line : Diag::instance().events()) out.push_back(parseJson(line));
  return out;
}

std::vector<Json> ViewerRig::named(const std::string& event) const {
  std::vector<Json> out;
  for (auto& e : diag()) {
    if (e.value("event", "") == event) out.push_back(e);
  }
  return out;
}

}  // namespace tarvo::testing
