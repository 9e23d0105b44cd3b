// The publisher's session: pairing, the offer, the answer and candidates, ICE restarts, losing and closing
// a session.

#include <utility>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/publisher/desktop_channel.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/publisher/publisher_detail.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/control_message.hpp"
#include "tarvo_video_next/rtc/ice_servers.hpp"

namespace tarvo {

using namespace publisher_detail;

namespace {

// A message field that must be a number when present (TypeError otherwise).
const Json* numberField(const Json& message, std::string_view key) {
  const Json* v = json::find(message, key);
  if (v != nullptr && !v->is_number()) throw TypeError(std::string(key) + " is not a number");
  return v;
}

void stopStream(CaptureStream& stream) {
  for (const auto& track : stream.tracks()) track->stop();
  stream.dispose();
}

// Runs a display-media request into `outcome`. A stream that comes when nobody waits for it any more (the
// wait timed out) is stopped at once, so that no capture outlives its request.
Task<void> captureInto(Task<std::shared_ptr<CaptureStream>> request,
                       Completion<std::shared_ptr<CaptureStream>> outcome) {
  try {
    auto stream = co_await std::move(request);
    if (outcome.done()) {
      if (stream) stopStream(*stream);
    } else {
      outcome.set(std::move(stream));
    }
  } catch (...) {
    outcome.fail(std::current_exception());
  }
}

}  // namespace

// What one offer has made and not yet handed to the session's fields.
struct Publisher::Made {
  std::shared_ptr<NativeGate> gate;
  std::shared_ptr<CaptureStream> capture;
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<DataChannel> control;
  std::shared_ptr<DataChannel> files;
};

// ---- pairing ----

Task<void> Publisher::handlePaired(SourcePtr source, std::uint64_t epoch, Json message) {
  const Json* sessionValue = json::find(message, "session_id");
  if (sessionValue != nullptr && !sessionValue->is_string()) throw TypeError("session_id is not a text");
  const Json* generationValue = numberField(message, "generation");
  const Json* routeEpochValue = numberField(message, "route_epoch");
  const bool valid = sessionValue != nullptr && !sessionValue->get_ref<const std::string&>().empty() &&
                     generationValue != nullptr && json::truncate(*generationValue) >= 1 &&
                     routeEpochValue != nullptr && json::truncate(*routeEpochValue) >= 1 && source->link;
  if (!valid) {
    diagEvent("paired_invalid_route", data({{"presence_role", source->presenceRole}}));
    co_return;
  }
  const std::string sessionId = sessionValue->get<std::string>();
  const std::int64_t generation = json::truncate(*generationValue);
  const std::int64_t routeEpoch = json::truncate(*routeEpochValue);

  auto closing = closePeer();
  co_await std::move(closing);
  if (stopped_ || source->epoch != epoch || !source->link) co_return;

  generation_ = generation;
  routeEpoch_ = routeEpoch;
  if (const Json* servers = json::find(message, "ice_servers"); servers != nullptr && servers->is_array()) {
    source->iceServers = *servers;
  }
  iceServers_ = source->iceServers ? *source->iceServers : Json::array();
  const std::uint64_t sessionEpoch = ++peerEpoch_;
  const SourcePtr demote = source == router_.standby ? router_.primary : nullptr;

  const std::weak_ptr<Life> life = life_;
  auto onLeaseLost = [this, life, sessionEpoch] {
    if (!life.expired()) lost(sessionEpoch, "lease_lost");
  };
  router_.activateSession(generation, std::move(onLeaseLost), routeEpoch, sessionId, source);
  if (demote) retireRoute(demote, demote->epoch, "presence_role_demoted");

  cancelTimer(iceRefreshTimer_);
  const std::weak_ptr<AgentSignalSource> weakSource = source;
  iceRefreshTimer_ = timers_->periodic(kIceRefreshInterval, [this, sessionEpoch, weakSource] {
    if (peerEpoch_ != sessionEpoch || !router_.active || router_.active != weakSource.lock()) return;
    const auto link = router_.active->link ? router_.active->link : (router_.primary ? router_.primary->link : nullptr);
    if (!link) return;
    Json refresh = Json::object();
    refresh["type"] = "refresh_ice";
    link->send(std::move(refresh));
  });

  const Json* mode = json::find(message, "mode");
  const Json* scopes = json::find(message, "scopes");
  auto access = SessionAccess::fromWire(mode != nullptr ? *mode : Json(), scopes != nullptr ? *scopes : Json());
  if (!access) {
    diagEvent("paired_invalid_access");
    if (const auto link = signal()) {
      Json end = Json::object();
      end["type"] = "end";
      end["generation"] = generation;
      link->send(std::move(end));
    }
    auto refusing = closePeer();
    co_await std::move(refusing);
    update(kStatusInvalidAccess);
    co_return;
  }
  access_ = access;
  diagEvent("paired", data({{"generation", generation},
                            {"access", wireName(access->mode())},
                            {"scopes", sortedScopes(access->scopes())},
                            {"presence_role", source->presenceRole},
                            {"route_epoch", routeEpoch}}));
  const Json* peer = json::find(message, "peer_id");
  std::string peerId = peer != nullptr && peer->is_string() ? peer->get<std::string>() : "viewer";
  auto offering = offer(std::move(peerId), sessionId, generation);
  co_await std::move(offering);
}

// ---- the offer ----

Task<void> Publisher::offer(std::string peerId, std::string sessionId, std::int64_t generation) {
  const std::uint64_t sessionEpoch = peerEpoch_;
  const auto made = std::make_shared<Made>();
  // After every wait: the publisher still runs and this is still the session. When it is not, whatever this
  // offer made and did not yet hand over is closed, and the offer ends quietly.
  const auto current = [this, sessionEpoch, generation] {
    return !stopped_ && peerEpoch_ == sessionEpoch && isCurrentGeneration(generation);
  };

  auto reading = env_.desktop->permissions();
  const auto answer = co_await std::move(reading);
  if (!current()) co_return;
  permissions_ = answer ? *answer : Json::object();
  if (!json::isTrue(permissions_, "screen")) {
    update(kStatusNeedsScreenPermission);
    if (const auto link = signal()) {
      Json end = Json::object();
      end["type"] = "end";
      end["generation"] = generation;
      link->send(std::move(end), sessionId);
    }
    co_return;
  }
  if (!env_.peers || !env_.capture) throw StateError("no media stack");

  lastControlAt_ = clock_->monotonic();
  cancelTimer(peerDeadline_);
  peerDeadline_ = timers_->singleShot(kPeerDeadline, [this, generation] {
    peerDeadline_.reset();
    if (isCurrentGeneration(generation)) lost(peerEpoch_, "peer_deadline");
  });

  auto targeting = env_.desktop->defaultTarget();
  Json target = co_await std::move(targeting);
  if (!current()) co_return;
  if (target.is_null()) target = Json::object();
  if (!target.is_object()) throw TypeError("the default target is not a map");
  sourceWidth_ = json::numberOrAbsent(target, "width").value_or(0);
  sourceHeight_ = json::numberOrAbsent(target, "height").value_or(0);
  resetQualityController();
  const Json* idValue = json::find(target, "id");
  const std::string targetId = idValue != nullptr && idValue->is_string() ? idValue->get<std::string>() : "";
  bootstrapTargetId_ = targetId;
  CaptureTarget current_target;
  current_target.kind = "screen";
  current_target.rawId = targetId.rfind("display-", 0) == 0 ? targetId.substr(8) : targetId;
  currentTarget_ = current_target;

  NativeGateEnvironment gateEnvironment = env_.gate;
  if (gateEnvironment.timers == nullptr) gateEnvironment.timers = timers_;
  auto starting = NativeGate::start(peerId, target, sessionId, generation, routeEpoch_, std::move(gateEnvironment));
  made->gate = co_await std::move(starting);
  if (!current()) {
    auto closing = closeMade(made);
    co_await std::move(closing);
    co_return;
  }
  gate_ = std::move(made->gate);
  cancelTimer(leaseTimer_);
  leaseTimer_ = timers_->periodic(kLeaseRefreshInterval, [this, sessionId] { leaseTick(sessionId); });

  try {
    auto capturing = openCapture(std::nullopt, "screen");
    made->capture = co_await std::move(capturing);
  } catch (const std::exception&) {
    const auto error = std::current_exception();
    if (!current()) co_return;
    diagEvent("capture_error", data({{"error", errorTypeName(error)}}));
    throw;
  }
  if (!current()) {
    auto closing = closeMade(made);
    co_await std::move(closing);
    co_return;
  }
  captureStream_ = std::move(made->capture);
  captureGeometry(*captureStream_, target);

  PeerConfiguration configuration;
  configuration.iceServers = readIceServers(iceServers_);
  auto creating = env_.peers->create(std::move(configuration));
  made->peer = co_await std::move(creating);
  if (!current()) {
    auto closing = closeMade(made);
    co_await std::move(closing);
    co_return;
  }
  peer_ = made->peer;
  made->peer.reset();
  const auto peer = peer_;
  const std::weak_ptr<Life> life = life_;
  peer->setIceCandidateHandler([this, life, generation](IceCandidate candidate) {
    if (life.expired() || !isCurrentGeneration(generation)) return;
    const auto link = signal();
    if (!link) return;
    Json message = Json::object();
    message["type"] = "candidate";
    message["generation"] = generation;
    message["candidate"] = signalCandidate(candidate);
    link->send(std::move(message));
  });
  peer->setConnectionStateHandler([this, life, generation](PeerConnectionState state) {
    if (life.expired() || !isCurrentGeneration(generation) || state != PeerConnectionState::failed) return;
    lost(peerEpoch_, "pc_failed");
  });
  peer->setMediaErrorHandler([this, life, generation](const std::string& error) {
    if (!life.expired()) mediaError(generation, error);
  });

  VideoTransceiverInit init;
  init.direction = TransceiverDirection::sendOnly;
  init.streamIds.push_back(captureStream_->id());
  RtpEncodingParameters encoding;
  encoding.active = true;
  encoding.maxFramerate = 60;
  encoding.numTemporalLayers = 1;
  encoding.scaleResolutionDownBy = 1.0;
  encoding.priority = "low";
  init.sendEncodings.push_back(encoding);
  auto adding = peer->addVideoTransceiver(std::move(init));
  const std::shared_ptr<VideoTransceiver> transceiver = co_await std::move(adding);
  if (!current()) co_return;

  std::vector<RtpCodecCapability> h264;
  for (const auto& codec : peer->videoSenderCapabilities()) {
    std::string mime = codec.mimeType;
    for (char& c : mime) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (mime == "video/h264") h264.push_back(codec);
  }
  if (h264.empty()) throw StateError("H264 unavailable");
  auto preferring = transceiver->setCodecPreferences(std::move(h264));
  co_await std::move(preferring);
  if (!current()) co_return;

  DataChannelInit channelInit;
  channelInit.ordered = true;
  channelInit.protocol = "sctp";
  channelInit.negotiated = false;
  auto opening = peer->createDataChannel(kControlChannelLabel, channelInit);
  made->control = co_await std::move(opening);
  if (!current()) {
    auto closing = closeMade(made);
    co_await std::move(closing);
    co_return;
  }
  control_ = std::move(made->control);
  const Json sessionTarget = target;
  control_->setStateHandler([this, life, generation, sessionTarget](DataChannelState state) {
    if (!life.expired()) controlStateChanged(generation, sessionTarget, state);
  });

  if (access_ && access_->hasScope("file")) {
    auto openingFiles = peer->createDataChannel(kFileChannelLabel, channelInit);
    made->files = co_await std::move(openingFiles);
    if (!current()) {
      auto closing = closeMade(made);
      co_await std::move(closing);
      co_return;
    }
    fileTransfer_->bind(std::move(made->files), true);
  }

  control_->setMessageHandler([this, life, generation, sessionId, transceiver](DataChannelMessage message) {
    if (!life.expired()) controlMessage(generation, sessionId, transceiver, std::move(message));
  });
  cancelTimer(inputIdleTimer_);
  inputIdleTimer_ = timers_->periodic(kInputIdleTick, [this, generation] { idleTick(generation); });

  auto offering = peer->createOffer();
  SessionDescription description = co_await std::move(offering);
  if (!current()) co_return;
  const std::string sdp = description.sdp;
  auto setting = peer->setLocalDescription(std::move(description));
  co_await std::move(setting);
  if (!current()) co_return;
  if (const auto link = signal()) {
    Json message = Json::object();
    message["type"] = "offer";
    message["generation"] = generation;
    message["sdp"] = sdp;
    link->send(std::move(message));
  }
  update(kStatusOffered);
  cancelTimer(statsTimer_);
  const auto statsBusy = std::make_shared<bool>(false);
  statsTimer_ = timers_->periodic(kStatsInterval, [this, generation, statsBusy] {
    tasks_.start(statsTick(generation, statsBusy));
  });
}

Task<void> Publisher::closeMade(std::shared_ptr<Made> made) {
  if (made->control) made->control->close();
  if (made->files) made->files->close();
  if (made->peer) {
    auto closing = made->peer->close();
    co_await std::move(closing);
  }
  if (made->gate) {
    auto closing = made->gate->close();
    co_await std::move(closing);
  }
  if (made->capture) stopStream(*made->capture);
  *made = Made{};
}

// ---- answer, candidates, ICE restart ----

Task<void> Publisher::handleAnswer(Json message) {
  SessionDescription answer;
  answer.type = "answer";
  answer.sdp = json::text(message, "sdp");
  if (const auto peer = peer_) {
    auto applying = peer->setRemoteDescription(std::move(answer));
    co_await std::move(applying);
  }
  remoteDescriptionSet_ = true;
  auto held = std::move(pendingCandidates_);
  pendingCandidates_.clear();
  for (auto& candidate : held) {
    if (const auto peer = peer_) {
      auto adding = peer->addIceCandidate(std::move(candidate));
      co_await std::move(adding);
    }
  }
}

Task<void> Publisher::handleCandidate(Json message) {
  const Json* value = json::find(message, "candidate");
  IceCandidate candidate = readSignalCandidate(value != nullptr ? *value : Json());
  if (!remoteDescriptionSet_) {
    pendingCandidates_.push_back(std::move(candidate));
    co_return;
  }
  if (const auto peer = peer_) {
    auto adding = peer->addIceCandidate(std::move(candidate));
    co_await std::move(adding);
  }
}

Task<void> Publisher::restartIce() {
  const auto peer = peer_;
  if (!peer) co_return;
  diagEvent("ice_restart");
  std::exception_ptr failure;
  try {
    auto restarting = peer->restartIce();
    co_await std::move(restarting);
    auto offering = peer->createOffer();
    SessionDescription description = co_await std::move(offering);
    const std::string sdp = description.sdp;
    auto setting = peer->setLocalDescription(std::move(description));
    co_await std::move(setting);
    if (const auto link = signal(); link && generation_) {
      Json message = Json::object();
      message["type"] = "offer";
      message["generation"] = *generation_;
      message["sdp"] = sdp;
      link->send(std::move(message));
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  diagEvent("ice_restart_failed", data({{"error", errorTypeName(failure)}}));
  lost(peerEpoch_, "ice_restart_failed");
}

// ---- losing and closing ----

void Publisher::lost(std::uint64_t sessionEpoch, const std::string& reason) {
  if (stopped_ || sessionEpoch != peerEpoch_) return;
  const SourcePtr owner = router_.active ? router_.active : router_.primary;
  if (owner) retireRoute(owner, owner->epoch, reason);
}

// A phone that closes its side breaks the media before the relay says it left: the error counts as a failed
// connection, and is logged and recorded, only when no `peer_left` (or any other end of the session) follows
// within the grace. Later errors of the same session wait for the first one's grace.
void Publisher::mediaError(std::int64_t generation, const std::string& error) {
  if (!isCurrentGeneration(generation) || mediaErrorTimer_) return;
  const std::uint64_t epoch = peerEpoch_;
  const std::weak_ptr<Life> life = life_;
  mediaErrorTimer_ = timers_->singleShot(kMediaErrorGrace, [this, life, generation, epoch, error] {
    if (life.expired()) return;
    mediaErrorTimer_.reset();
    if (!isCurrentGeneration(generation)) return;
    qCWarning(lcPublisher, "media pipeline failed: %s", error.c_str());
    diagEvent("media_error");
    lost(epoch, "pc_failed");
  });
}

// The media objects are taken at once, before the runner is asked to release input: a session paired
// while that call waits keeps its own. Whatever the runner answers, they are all closed.
Task<void> Publisher::closePeer() {
  cancelTimer(iceRefreshTimer_);
  router_.retireSession();
  generation_.reset();
  access_.reset();
  setupComplete_ = false;
  bootstrapTargetId_.reset();
  listDeferred_ = false;
  currentTarget_.reset();
  cancelTimer(statsTimer_);
  cancelTimer(windowWatchdog_);
  videoSender_.reset();
  mediaStill_ = false;
  lastFramesEncoded_ = -1;
  cancelTimer(inputIdleTimer_);
  cancelTimer(leaseTimer_);
  cancelTimer(peerDeadline_);
  cancelTimer(mediaErrorTimer_);
  pendingCandidates_.clear();
  remoteDescriptionSet_ = false;
  auto made = std::make_shared<Made>();
  made->peer = std::move(peer_);
  made->control = std::move(control_);
  made->capture = std::move(captureStream_);
  made->gate = std::move(gate_);
  peer_.reset();
  control_.reset();
  captureStream_.reset();
  gate_.reset();
  fileTransfer_->unbind();

  try {
    auto releasing = env_.desktop->releaseAll();
    co_await std::move(releasing);
  } catch (const std::exception&) {
    diagEvent("release_all_failed", data({{"error", errorTypeName(std::current_exception())}}));
  }
  auto closing = closeMade(std::move(made));
  co_await std::move(closing);
}

Task<void> Publisher::releaseAllQuietly() {
  try {
    auto releasing = env_.desktop->releaseAll();
    co_await std::move(releasing);
  } catch (const std::exception&) {
    diagEvent("release_all_failed", data({{"error", errorTypeName(std::current_exception())}}));
  }
}

// ---- capture ----

Task<std::shared_ptr<CaptureStream>> Publisher::openCapture(std::optional<std::string> sourceId, std::string kind) {
  const bool explicitSource = sourceId && !sourceId->empty();
  if (explicitSource && kind != "screen" && kind != "window") {
    throw ArgumentError("kind", kind, "explicit capture needs a type");
  }
  Json video = Json::object();
  video["mandatory"] = Json::object();
  video["mandatory"]["frameRate"] = 60.0;
  if (explicitSource) {
    video["deviceId"] = Json::object();
    video["deviceId"]["exact"] = *sourceId;
    video["deviceId"]["kind"] = kind;
  }
  Json constraints = Json::object();
  constraints["audio"] = false;
  constraints["video"] = std::move(video);

  Completion<std::shared_ptr<CaptureStream>> outcome;
  tasks_.start(captureInto(env_.capture->getDisplayMedia(std::move(constraints)), outcome));
  auto expire = [outcome]() mutable {
    outcome.fail(std::make_exception_ptr(TimeoutException("display capture did not start", kCaptureTimeout)));
  };
  const TimerGuard guard(*timers_, timers_->singleShot(kCaptureTimeout, std::move(expire)));
  auto stream = co_await outcome;
  co_return stream;
}

void Publisher::captureGeometry(const CaptureStream& stream, const Json& target) {
  int width = 0;
  int height = 0;
  if (!stream.tracks().empty()) {
    width = stream.tracks().front()->settings().width;
    height = stream.tracks().front()->settings().height;
  }
  if (width >= 1 && height >= 1) {
    sourceWidth_ = width;
    sourceHeight_ = height;
  } else if (json::textOrAbsent(target, "kind").value_or("") == "screen") {
    sourceWidth_ = json::numberOrAbsent(target, "width").value_or(0);
    sourceHeight_ = json::numberOrAbsent(target, "height").value_or(0);
  } else {
    sourceWidth_ = 0;
    sourceHeight_ = 0;
  }
  resetQualityController();
}

// ---- the session's timers ----

void Publisher::leaseTick(const std::string& sessionId) {
  const auto gate = gate_;
  if (!gate || !generation_) return;
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
  Json body = Json::object();
  body["session_id"] = sessionId;
  body["generation"] = *generation_;
  body["route_epoch"] = routeEpoch_;
  body["lease_ttl_s"] = kBridgeLeaseTtlSeconds;
  auto refresh = [](Publisher& self, std::shared_ptr<NativeGate> g, std::string id, Json b) -> Task<void> {
    try {
      WireEnvelope envelope(std::move(id), "lease_refresh", std::move(b));
      auto asking = g->request(std::move(envelope));
      co_await std::move(asking);
    } catch (const std::exception&) {
      self.diagEvent("gate_lease_refresh_failed", data({{"error", errorTypeName(std::current_exception())}}));
    }
  };
  tasks_.start(refresh(*this, gate, "lease-" + std::to_string(millis), std::move(body)));
}

void Publisher::idleTick(std::int64_t generation) {
  if (!isCurrentGeneration(generation) || !control_ || control_->state() != DataChannelState::open) return;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock_->monotonic() - lastControlAt_).count();
  if (idle <= kInputIdleLimitSeconds) return;
  tasks_.start(releaseAllQuietly());
  lost(peerEpoch_, "input_idle_lease");
}

}  // namespace tarvo
