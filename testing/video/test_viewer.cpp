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
  if (json::find(message, "protocol") != nullptr) {
    try {
      const WireEnvelope envelope = WireEnvelope::decode(text);
      if (const auto it = replies_.find(envelope.requestId()); it != replies_.end()) {
        auto done = it->second;
        replies_.erase(it);
        done.set(envelope);
      }
      // An input the bridge did not accept is answered by an envelope with its request id.
      if (const auto it = inputRequests_.find(envelope.requestId()); it != inputRequests_.end()) {
        const std::int64_t seq = it->second;
        inputRequests_.erase(it);
        if (const auto waiting = inputs_.find(seq); waiting != inputs_.end()) {
          auto done = waiting->second;
          inputs_.erase(waiting);
          done.set(message);
        }
      }
    } catch (const std::exception&) {
    }
    return;
  }
  const std::string type = json::textOrAbsent(message, "type").value_or("");
  if (type == "input_applied" || type == "input_failed") {
    const Json* seq = json::find(message, "seq");
    if (seq != nullptr && seq->is_number_integer()) {
      if (const auto it = inputs_.find(seq->get<std::int64_t>()); it != inputs_.end()) {
        auto done = it->second;
        inputs_.erase(it);
        done.set(message);
      }
    }
  }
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
  Json full = Json::object();
  full["session_id"] = sessionId_;
  full["generation"] = generation_;
  full["route_epoch"] = routeEpoch_;
  for (auto& [key, value] : body.items()) full[key] = value;
  const std::string id = "viewer-" + std::to_string(nextRequest_++);
  const WireEnvelope envelope(id, std::move(type), std::move(full));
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
  return request("commit", parseJson(R"({"attempt_id":"attempt-1","attempt_seq":1,"path_id":"path-1",)"
                                     R"("commit_id":"commit-1","expected_owner_epoch":1})"));
}

Task<WireEnvelope> TestViewer::selectTarget(std::string targetId) {
  Json body = Json::object();
  body["owner_epoch"] = 1;
  body["target_id"] = std::move(targetId);
  return request("select_target", std::move(body));
}

Task<Json> TestViewer::input(Json action) {
  const std::int64_t seq = nextSeq_++;
  Json full = Json::object();
  full["session_id"] = sessionId_;
  full["generation"] = generation_;
  full["route_epoch"] = routeEpoch_;
  full["owner_epoch"] = 1;
  full["target_id"] = "display-1";
  full["stream_epoch"] = 1;
  full["geometry_version"] = 1;
  full["seq"] = seq;
  full["action"] = std::move(action);
  const std::string id = "viewer-" + std::to_string(nextRequest_++);
  const WireEnvelope envelope(id, "input", std::move(full));
  Completion<Json> answer;
  inputs_[seq] = answer;
  inputRequests_[id] = seq;
  sendText(envelope.encode());
  Json result = co_await answer;
  co_return result;
}

ReceivedVideo TestViewer::video() const { return peer_ ? peer_->receivedVideo() : ReceivedVideo{}; }

std::optional<VideoFrameImage> TestViewer::lastFrame() const {
  return peer_ ? peer_->lastReceivedFrame() : std::nullopt;
}

}  // namespace tarvo::testing
