#pragma once

// The sharing side as the viewer meets it, scripted: its signalling part is a relay script (`paired`, the
// offer, an answer to ICE restarts, and any further messages), and its control part plays the far ends of
// the in-memory control and file channels of a fake peer connection with real "tarvo.video" envelopes
// (candidate_ready, committed, stream_configured) and plain replies (native_target, input_applied,
// targets, switches).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "testing/video/fake_peer_connection.hpp"
#include "testing/video/fake_signal_relay.hpp"

namespace tarvo::testing {

struct SharingSignalPlan {
  std::string sessionId = "sess-1";
  std::optional<std::int64_t> generation = 7;
  std::int64_t routeEpoch = 3;
  std::string mode = "control";
  Json scopes = Json::array({"view", "control", "clipboard", "file"});
  bool pair = true;
  bool offer = true;
  std::vector<Json> beforeOffer;  // after `paired`
  std::vector<Json> afterOffer;
  bool answerIceRestart = true;  // a new offer of the same generation
};

// The messages of `plan`.
Json pairedMessage(const SharingSignalPlan& plan);
Json offerMessage(const SharingSignalPlan& plan, const std::string& sdp = "v=0 sharing offer");
// A trickled candidate of `generation` (the plan's when not given).
Json candidateMessage(const SharingSignalPlan& plan, const std::string& candidate,
                      std::optional<std::int64_t> generation);
// A relay script for viewer connections that plays `plan`.
RelayScript sharingRelayScript(const SharingSignalPlan& plan);

class ScriptedSharingSide {
 public:
  explicit ScriptedSharingSide(TimerSource& timers) : timers_(timers) {}
  ~ScriptedSharingSide();

  // ---- behaviour ----
  bool autoStart = true;        // channels, track, state "connected" and the first native_target
  bool inputAvailable = true;   // as native_target reports it
  bool answerInput = true;      // input_applied for each input
  std::optional<std::string> inputFailure;  // else input_failed with this code
  std::int64_t ownerEpoch = 2;
  int width = 1920;
  int height = 1080;
  std::vector<Json> targets;  // the list for list_targets, in batches of 40
  bool answerListing = true;

  // Plays the far side of `peer`'s channels (automatically with `autoStart`).
  void attach(const std::shared_ptr<FakePeerConnection>& peer);

  // ---- acting ----
  void sendText(const std::string& text);
  void sendPlain(const Json& message);
  void sendNativeTarget(const Json& target, bool switched);

  // ---- what it saw ----
  std::shared_ptr<InMemoryDataChannel> control;
  std::shared_ptr<InMemoryDataChannel> files;
  std::shared_ptr<FakePeerConnection> peer;
  std::vector<std::string> received;  // every text on the control channel, keepalives included
  std::vector<std::string> receivedTypes() const;  // envelope types and plain types, keepalives left out
  std::int64_t streamEpoch = 0;

 private:
  void onText(const std::string& text);
  void configured(const Json& session, const std::string& targetId, std::int64_t width, std::int64_t height,
                  std::int64_t geometry);

  TimerSource& timers_;
  std::vector<TimerId> pending_;
};

}  // namespace tarvo::testing
