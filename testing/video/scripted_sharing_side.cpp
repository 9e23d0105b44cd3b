#include "testing/video/scripted_sharing_side.hpp"

#include "tarvo_video_next/protocol/wire.hpp"
#include "testing/video/fake_video.hpp"

namespace tarvo::testing {

Json pairedMessage(const SharingSignalPlan& plan) {
  Json m{{"type", "paired"}, {"session_id", plan.sessionId}};
  if (plan.generation) m["generation"] = *plan.generation;
  m["route_epoch"] = plan.routeEpoch;
  m["mode"] = plan.mode;
  m["scopes"] = plan.scopes;
  m["ice_servers"] = Json::array();
  return m;
}

Json offerMessage(const SharingSignalPlan& plan, const std::string& sdp) {
  Json m{{"type", "offer"}, {"session_id", plan.sessionId}};
  if (plan.generation) m["generation"] = *plan.generation;
  m["route_epoch"] = plan.routeEpoch;
  m["sdp"] = sdp;
  return m;
}

Json candidateMessage(const SharingSignalPlan& plan, const std::string& candidate, std::optional<std::int64_t> generation) {
  Json m{{"type", "candidate"}, {"session_id", plan.sessionId}};
  if (generation) m["generation"] = *generation;
  m["route_epoch"] = plan.routeEpoch;
  m["candidate"] = Json{{"candidate", candidate}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  return m;
}

RelayScript sharingRelayScript(const SharingSignalPlan& plan) {
  RelayScript script;
  script.sendChallenge = false;
  if (plan.pair) script.afterAuth.push_back(pairedMessage(plan));
  for (const auto& m : plan.beforeOffer) script.afterAuth.push_back(m);
  if (plan.offer) script.afterAuth.push_back(offerMessage(plan));
  for (const auto& m : plan.afterOffer) script.afterAuth.push_back(m);
  const bool answer = plan.answerIceRestart;
  const Json restart = offerMessage(plan, "v=0 sharing offer (ice restart)");
  script.onMessage = [answer, restart](const Json& message) {
    std::vector<Json> out;
    if (answer && message.value("type", "") == "ice_restart") out.push_back(restart);
    return out;
  };
  return script;
}

ScriptedSharingSide::~ScriptedSharingSide() {
  for (const TimerId id : pending_) timers_.cancel(id);
  if (control) control->setMessageHandler({});
  if (control) control->setStateHandler({});
}

void ScriptedSharingSide::attach(const std::shared_ptr<FakePeerConnection>& p) {
  peer = p;
  received.clear();
  streamEpoch = 0;
  control = p->announceChannel("tarvo-control-v2");
  files = p->announceChannel("tarvo-files-v2");
  p->announceTrack({std::make_shared<FakeRemoteStream>("sharing-stream")});
  control->setMessageHandler([this](DataChannelMessage message) {
    if (!message.binary) onText(message.text);
  });
  const std::weak_ptr<FakePeerConnection> weak = p;
  control->setStateHandler([this](DataChannelState state) {
    if (state != DataChannelState::open) return;
    Json target{{"id", "display-1"}, {"kind", "screen"}, {"width", width}, {"height", height},
                {"geometry_version", 1}};
    sendNativeTarget(target, false);
  });
  pending_.push_back(timers_.singleShot(Duration{0}, [weak] {
    if (const auto peer = weak.lock()) {
      peer->openChannels();
      peer->changeState(PeerConnectionState::connected);
    }
  }));
}

std::vector<std::string> ScriptedSharingSide::receivedTypes() const {
  std::vector<std::string> out;
  for (const auto& text : received) {
    const Json m = Json::parse(text, nullptr, false);
    if (!m.is_object()) continue;
    if (m.contains("message")) {
      out.push_back(m["message"].value("type", ""));
    } else if (m.value("type", "") != "keepalive") {
      out.push_back(m.value("type", ""));
    }
  }
  return out;
}

void ScriptedSharingSide::sendText(const std::string& text) {
  if (control && control->state() == DataChannelState::open) control->sendText(text);
}

void ScriptedSharingSide::sendPlain(const Json& message) { sendText(dumpJson(message)); }

void ScriptedSharingSide::sendNativeTarget(const Json& target, bool switched) {
  Json m{{"type", "native_target"}, {"target", target}, {"input_available", inputAvailable}, {"switched", switched}};
  sendPlain(m);
}

void ScriptedSharingSide::configured(const Json& session, const std::string& targetId, std::int64_t w,
                                     std::int64_t h, std::int64_t geometry) {
  ++streamEpoch;
  Json body{{"session_id", session.at("session_id")},
            {"generation", session.at("generation")},
            {"route_epoch", session.at("route_epoch")},
            {"owner_epoch", ownerEpoch},
            {"stream", Json{{"target_id", targetId}, {"stream_epoch", streamEpoch}, {"geometry_version", geometry},
                            {"width", w}, {"height", h}, {"codec", "h264"}}}};
  sendText(WireEnvelope("sc-" + std::to_string(streamEpoch), "stream_configured", std::move(body)).encode());
}

void ScriptedSharingSide::onText(const std::string& text) {
  received.push_back(text);
  const Json m = Json::parse(text, nullptr, false);
  if (!m.is_object()) return;
  if (!m.contains("message")) {
    const std::string type = m.value("type", "");
    if (type == "list_targets" && answerListing) {
      for (std::size_t i = 0; i < targets.size() || i == 0; i += 40) {
        Json batch = Json::array();
        for (std::size_t j = i; j < targets.size() && j < i + 40; ++j) batch.push_back(targets[j]);
        sendPlain(Json{{"type", "targets"}, {"batch", batch}, {"index", i}, {"more", i + 40 < targets.size()}});
      }
    } else if (type == "switch_target") {
      const std::string id = m.value("id", "");
      Json target{{"id", id}, {"kind", m.value("kind", "screen")}, {"width", 1280}, {"height", 800},
                  {"geometry_version", 2}};
      sendNativeTarget(target, true);
    }
    return;
  }
  const WireEnvelope envelope = WireEnvelope::decode(text);
  const Json& body = envelope.body();
  const std::string& type = envelope.type();
  if (type == "prepare") {
    Json reply{{"session_id", body.at("session_id")}, {"generation", body.at("generation")},
               {"route_epoch", body.at("route_epoch")}, {"attempt_id", "attempt-1"}, {"path_id", "rtc-1"},
               {"current_owner_epoch", ownerEpoch - 1}};
    sendText(WireEnvelope("cr-1", "candidate_ready", std::move(reply)).encode());
  } else if (type == "commit") {
    Json reply{{"generation", body.at("generation")}, {"route_epoch", body.at("route_epoch")},
               {"agent_boot_id", "boot-1"}, {"session_id", body.at("session_id")}, {"owner_epoch", ownerEpoch},
               {"path_id", "rtc-1"}};
    sendText(WireEnvelope(envelope.requestId(), "committed", std::move(reply)).encode());
  } else if (type == "select_target") {
    configured(body, body.at("target_id").get<std::string>(), width, height, 1);
  } else if (type == "retarget") {
    configured(body, body.at("target_id").get<std::string>(), body.at("width").get<std::int64_t>(),
               body.at("height").get<std::int64_t>(), body.at("geometry_version").get<std::int64_t>());
  } else if (type == "input") {
    const auto seq = body.at("seq").get<std::int64_t>();
    if (inputFailure) {
      sendPlain(Json{{"type", "input_failed"}, {"seq", seq}, {"code", *inputFailure}});
    } else if (answerInput) {
      sendPlain(Json{{"type", "input_applied"}, {"seq", seq}});
    }
  }
}

}  // namespace tarvo::testing
