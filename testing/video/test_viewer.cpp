#include "testing/video/test_viewer.hpp"

#include <utility>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/rtc/control_message.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"

namespace tarvo::testing {

TestViewer::TestViewer(TestViewerOptions options) : options_(std::move(options)) {
  if (options_.clock != nullptr) {
    clock_ = options_.clock;
  } else {
    ownClock_ = std::make_unique<SystemClock>();
    clock_ = ownClock_.get();
  }
  if (options_.timers != nullptr) {
    timers_ = options_.timers;
  } else {
    ownTimers_ = std::make_unique<QtTimerSource>();
    timers_ = ownTimers_.get();
  }
  auto files = options_.files;
  if (files.clock == nullptr) files.clock = clock_;
  if (files.timers == nullptr) files.timers = timers_;
  files_ = std::make_unique<FileTransferChannel>(std::move(files));
  sessionId_ = options_.sessionId;
  generation_ = options_.generation;
  routeEpoch_ = options_.routeEpoch;
}

TestViewer::~TestViewer() {
  *alive_ = false;
  if (keepalive_) timers_->cancel(*keepalive_);
  files_->unbind();
  if (peer_) {
    auto closing = peer_->close();
    closing.start();
  }
  if (signal_) {
    auto closing = signal_->close();
    closing.start();
  }
}

Task<std::unique_ptr<TestViewer>> TestViewer::open(TestViewerOptions options) {
  std::unique_ptr<TestViewer> viewer(new TestViewer(std::move(options)));
  Json authentication = Json::object();
  authentication["ticket"] = "ticket-test";
  authentication["account_id"] = "acct-1";
  authentication["device_id"] = "dev-1";
  authentication["session_id"] = viewer->sessionId_;
  SignalEnvironment environment;
  environment.clock = viewer->clock_;
  environment.timers = viewer->timers_;
  environment.connect = viewer->options_.connect;
  TestViewer* self = viewer.get();
  const std::weak_ptr<bool> alive = viewer->alive_;
  auto onMessage = [self, alive](Json message) -> Task<void> {
    if (alive.expired()) return []() -> Task<void> { co_return; }();
    return self->handle(std::move(message));
  };
  auto opening = Signal::open(viewer->options_.signalUrl, std::move(authentication), [] {}, std::move(onMessage),
                              "viewer", {}, std::move(environment));
  viewer->signal_ = co_await std::move(opening);
  SessionLease lease;
  lease.sessionId = viewer->sessionId_;
  lease.generation = viewer->options_.generation;
  lease.routeEpoch = viewer->options_.routeEpoch;
  lease.onLeaseLost = [] {};
  viewer->signal_->trackSession(std::move(lease));
  co_return viewer;
}

void TestViewer::send(Json message) {
  if (!signal_) return;
  SignalSendScope scope;
  scope.sessionId = sessionId_;
  scope.generation = generation_;
  scope.routeEpoch = routeEpoch_;
  signal_->send(std::move(message), std::move(scope));
}

Task<void> TestViewer::handle(Json message) {
  const std::string type = json::textOrAbsent(message, "type").value_or("");
  if (type == "offer") {
    try {
      auto answering = answer(std::move(message));
      co_await std::move(answering);
    } catch (const std::exception& e) {
      failure_ = e.what();
      throw;
    }
  } else if (type == "candidate" && peer_) {
    const Json* value = json::find(message, "candidate");
    IceCandidate candidate = readSignalCandidate(value != nullptr ? *value : Json());
    if (!answered_) {
      held_.push_back(std::move(candidate));
    } else {
      auto adding = peer_->addIceCandidate(std::move(candidate));
      co_await std::move(adding);
    }
  }
}

Task<void> TestViewer::answer(Json offer) {
  sessionId_ = json::textOrAbsent(offer, "session_id").value_or(sessionId_);
  generation_ = json::numberOrAbsent(offer, "generation").value_or(0);
  routeEpoch_ = json::numberOrAbsent(offer, "route_epoch").value_or(0);
  if (!peer_) {
    auto creating = options_.peers->create(PeerConfiguration{});
    peer_ = co_await std::move(creating);
    const std::weak_ptr<bool> alive = alive_;
    peer_->setIceCandidateHandler([this, alive](IceCandidate candidate) {
      if (alive.expired()) return;
      Json message = Json::object();
      message["type"] = "candidate";
      message["generation"] = generation_;
      message["candidate"] = signalCandidate(candidate);
      send(std::move(message));
    });
    peer_->setDataChannelHandler([this, alive](std::shared_ptr<DataChannel> channel) {
      if (!alive.expired()) this->channel(std::move(channel));
    });
  }
  SessionDescription remote;
  remote.type = "offer";
  remote.sdp = json::text(offer, "sdp");
  auto applying = peer_->setRemoteDescription(std::move(remote));
  co_await std::move(applying);
  auto answering = peer_->createAnswer();
  SessionDescription local = co_await std::move(answering);
  const std::string sdp = local.sdp;
  auto setting = peer_->setLocalDescription(std::move(local));
  co_await std::move(setting);
  Json message = Json::object();
  message["type"] = "answer";
  message["generation"] = generation_;
  message["sdp"] = sdp;
  send(std::move(message));
  answered_ = true;
  auto held = std::move(held_);
  held_.clear();
  for (auto& candidate : held) {
    auto adding = peer_->addIceCandidate(std::move(candidate));
    co_await std::move(adding);
  }
}

void TestViewer::channel(std::shared_ptr<DataChannel> channel) {
  labels_.push_back(channel->label());
  if (channel->label() == kFileChannelLabel) {
    files_->bind(std::move(channel), true);
    return;
  }
  if (channel->label() != kControlChannelLabel) return;
  control_ = channel;
  const std::weak_ptr<bool> alive = alive_;
  control_->setMessageHandler([this, alive](DataChannelMessage message) {
    if (!alive.expired() && !message.binary) controlText(message.text);
  });
  if (keepalive_) timers_->cancel(*keepalive_);
  keepalive_ = timers_->periodic(options_.keepalive, [this] {
    if (control_ && control_->state() == DataChannelState::open) {
      try {
        control_->sendText(std::string(kKeepaliveText));
      } catch (const std::exception&) {
      }
    }
  });
}

void TestViewer::controlText(const std::string& text) {
  Json message;
  try {
    message = parseJson(text);
  } catch (const std::exception&) {
  }
  received_.push_back(message);
  if (!message.is_object()) return;
  // The answer to an input of this viewer, plain or an envelope.
  const auto answered = [this](std::int64_t seq, const Json& answer) {
    if (const auto it = releaseSeqs_.find(seq); it != releaseSeqs_.end()) {
      releases_[it->second] = answer;
      releaseSeqs_.erase(it);
    }
    if (const auto it = inputs_.find(seq); it != inputs_.end()) {
      auto done = it->second;
      inputs_.erase(it);
      done.set(answer);
    }
  };
  if (json::find(message, "protocol") != nullptr) {
    try {
      const WireEnvelope envelope = WireEnvelope::decode(text);
      envelopeReceived(envelope);
      if (const auto it = replies_.find(envelope.requestId()); it != replies_.end()) {
        auto done = it->second;
        replies_.erase(it);
        done.set(envelope);
      }
      // An input the bridge did not accept is answered by an envelope with its request id.
      if (const auto it = inputRequests_.find(envelope.requestId()); it != inputRequests_.end()) {
        const std::int64_t seq = it->second;
        inputRequests_.erase(it);
        answered(seq, message);
      }
    } catch (const std::exception&) {
    }
    return;
  }
  const std::string type = json::textOrAbsent(message, "type").value_or("");
  if (type == "native_target" && options_.followStreams && json::isTrue(message, "switched")) follow(message);
  if (type == "input_applied" || type == "input_failed") {
    const Json* seq = json::find(message, "seq");
    if (seq != nullptr && seq->is_number_integer()) answered(seq->get<std::int64_t>(), message);
  }
}

// What the bridge's replies say of the owner and the stream.
void TestViewer::envelopeReceived(const WireEnvelope& envelope) {
  const Json& body = envelope.body();
  if (envelope.type() == "candidate_ready") currentOwner_ = body.at("current_owner_epoch").get<std::int64_t>();
  if (envelope.type() == "committed") ownerEpoch_ = body.at("owner_epoch").get<std::int64_t>();
  if (envelope.type() == "stream_configured") {
    const Json& stream = body.at("stream");
    if (!stream_ || stream.at("stream_epoch").get<std::int64_t>() > stream_->at("stream_epoch").get<std::int64_t>()) {
      stream_ = stream;
      streams_.push_back(stream);
      nextSeq_ = 1;
      auto waiting = std::move(inputs_);
      inputs_.clear();
      inputRequests_.clear();
      releaseSeqs_.clear();
      for (auto& [seq, done] : waiting) done.set(Json{{"type", "superseded"}});
      if (options_.followStreams) {
        releases_.emplace_back();
        try {
          releaseSeqs_[sendInput(Json{{"kind", "release_all"}})] = releases_.size() - 1;
        } catch (const std::exception&) {
        }
      }
    }
  }
  if (!retargetId_.empty() && envelope.requestId() == retargetId_) {
    retargetId_.clear();
    if (settled_) settled_->set(true);
  }
}

// A switch the sharing side announced: the new target's stream, as the phone asks for it.
void TestViewer::follow(const Json& nativeTarget) {
  settled_ = Completion<bool>();
  try {
    const Json& target = nativeTarget.at("target");
    Json body = Json::object();
    body["owner_epoch"] = ownerEpoch_;
    body["target_id"] = target.at("id");
    body["width"] = target.at("width");
    body["height"] = target.at("height");
    body["geometry_version"] = target.at("geometry_version");
    const std::string id = "viewer-" + std::to_string(nextRequest_++);
    const WireEnvelope envelope(id, "retarget", stamped(std::move(body)));
    retargetId_ = id;
    sendText(envelope.encode());
  } catch (const std::exception&) {
    retargetId_.clear();
    settled_->set(false);
  }
}

Json TestViewer::stamped(Json fields) const {
  Json full = Json::object();
  full["session_id"] = sessionId_;
  full["generation"] = generation_;
  full["route_epoch"] = routeEpoch_;
  for (auto& [key, value] : fields.items()) full[key] = value;
  return full;
}

bool TestViewer::controlOpen() const { return control_ && control_->state() == DataChannelState::open; }

std::optional<Json> TestViewer::nativeTarget() const {
  for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
    if (it->is_object() && it->value("type", "") == "native_target") return *it;
  }
  return std::nullopt;
}

void TestViewer::sendText(const std::string& text) {
  if (!control_) throw StateError("no control channel");
  control_->sendText(text);
}

Task<WireEnvelope> TestViewer::request(std::string type, Json body) {
  const std::string id = "viewer-" + std::to_string(nextRequest_++);
  const WireEnvelope envelope(id, std::move(type), stamped(std::move(body)));
  Completion<WireEnvelope> reply;
  replies_[id] = reply;
  sendText(envelope.encode());
  WireEnvelope answer = co_await reply;
  co_return answer;
}

Task<WireEnvelope> TestViewer::prepare() {
  return request("prepare", parseJson(R"({"attempt_id":"attempt-1","attempt_seq":1,"path_id":"path-1"})"));
}

Task<WireEnvelope> TestViewer::commit() {
  Json body = parseJson(R"({"attempt_id":"attempt-1","attempt_seq":1,"path_id":"path-1","commit_id":"commit-1"})");
  body["expected_owner_epoch"] = currentOwner_;
  return request("commit", std::move(body));
}

Task<WireEnvelope> TestViewer::selectTarget(std::string targetId) {
  Json body = Json::object();
  body["owner_epoch"] = ownerEpoch_;
  body["target_id"] = std::move(targetId);
  return request("select_target", std::move(body));
}

// Sends one input stamped with the newest stream; its sequence number.
std::int64_t TestViewer::sendInput(Json action) {
  const std::int64_t seq = nextSeq_++;
  Json body = Json::object();
  body["owner_epoch"] = ownerEpoch_;
  body["target_id"] = stream_ ? stream_->at("target_id") : Json("display-1");
  body["stream_epoch"] = stream_ ? stream_->at("stream_epoch") : Json(1);
  body["geometry_version"] = stream_ ? stream_->at("geometry_version") : Json(1);
  body["seq"] = seq;
  body["action"] = std::move(action);
  const std::string id = "viewer-" + std::to_string(nextRequest_++);
  const WireEnvelope envelope(id, "input", stamped(std::move(body)));
  inputRequests_[id] = seq;
  sendText(envelope.encode());
  return seq;
}

Task<Json> TestViewer::input(Json action) {
  if (settled_ && !settled_->done()) {
    const Completion<bool> settling = *settled_;
    co_await settling;
  }
  Completion<Json> answer;
  inputs_[sendInput(std::move(action))] = answer;
  Json result = co_await answer;
  co_return result;
}

ReceivedVideo TestViewer::video() const { return peer_ ? peer_->receivedVideo() : ReceivedVideo{}; }

std::optional<VideoFrameImage> TestViewer::lastFrame() const {
  return peer_ ? peer_->lastReceivedFrame() : std::nullopt;
}

}  // namespace tarvo::testing
