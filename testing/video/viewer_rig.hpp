#pragma once

// The watching side's test world: the real `Viewer`, `Signal` over TLS to fake relays on 127.0.0.1, the real
// `AuthApiClient` and `PhoneSessionServices` against the fake account service, the scripted sharing side on
// fake peer connections, a fake renderer and fake statistics, and `Diag` over in-memory preferences. Timers
// run on one virtual clock; sockets on the real event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_video_next/ui/phone_services.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/fake_video.hpp"
#include "testing/video/scripted_sharing_side.hpp"

namespace tarvo::testing {

class ViewerRig {
 public:
  // Relays on "relay.tarvo.test" (relay-a) and "standby.tarvo.test" (relay-b), each playing `plan`.
  explicit ViewerRig(int relayCount = 1, SharingSignalPlan plan = {});
  ~ViewerRig();
  ViewerRig(const ViewerRig&) = delete;
  ViewerRig& operator=(const ViewerRig&) = delete;

  AccountHarness account;
  VirtualTime& time;
  std::vector<std::unique_ptr<FakeSignalRelay>> relays;
  FakeRelayNetwork network;
  std::shared_ptr<FakePeerConnectionFactory> peers;
  std::shared_ptr<FakeVideoRenderer> renderer;
  std::shared_ptr<FakeStatsSource> stats;
  ScriptedSharingSide sharing;
  std::unique_ptr<AuthApiClient> client;
  std::unique_ptr<PhoneSessionServices> services;
  std::unique_ptr<Viewer> viewer;
  // Every status the viewer showed, with the virtual milliseconds since the rig started.
  std::vector<std::pair<std::int64_t, std::string>> statuses;
  // Called with each new status.
  std::function<void(std::int64_t, const std::string&)> onStatus;

  // The route of relay `index` for session "sess-1" of "acct-1" on "mac-1".
  V2Route route(int index = 0) const;
  // Starts a session on `route` without route renewal.
  void connect(V2Route route, SessionAccessMode mode = SessionAccessMode::control);
  // Signs "acct-1" in at the fake service, lists every relay there, then opens a session to "mac-1" through
  // the phone-session services (which renew routes); returns what `connect` returned.
  std::optional<std::string> connectThroughServices();

  // Runs the event loop (and timers due now) until `until` holds; false after `limit` of real time.
  bool pump(const std::function<bool()>& until, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Moves virtual time in small steps, letting the event loop run between them.
  void advance(Duration d, Duration step = Duration{50});
  // Runs the loop until the viewer shows `status` (exactly); false when it does not in time.
  bool waitStatus(const std::string& status, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::int64_t nowMs() const;

  // The diagnostic events so far, parsed; `named` keeps those of one name.
  std::vector<Json> diag() const;
  std::vector<Json> named(const std::string& event) const;

 private:
  MonoTime started_;
};

}  // namespace tarvo::testing
