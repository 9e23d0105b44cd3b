#include "testing/video/fake_peer_connection.hpp"

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo::testing {

namespace {

Task<void> never() {
  Completion<void> forever;
  co_await forever;
}

}  // namespace

Task<void> FakePeerContext::step(std::string method) {
  calls.push_back(method);
  if (script.hanging.count(method) != 0) {
    auto waiting = never();
    co_await std::move(waiting);
  }
  if (const auto delay = script.delays.find(method); delay != script.delays.end()) {
    co_await sleepFor(timers, delay->second);
  }
  if (script.failing.count(method) != 0) throw StateError(method + " failed");
}

Task<void> FakeVideoSender::replaceTrack(std::shared_ptr<MediaTrack> track) {
  auto step = context_->step("replaceTrack");
  co_await std::move(step);
  replaced.push_back(track);
  track_ = std::move(track);
}

Task<void> FakeVideoSender::setParameters(RtpSendParameters parameters) {
  auto step = context_->step("setParameters");
  co_await std::move(step);
  parameters_ = std::move(parameters);
  ++parameterWrites;
}

FakeVideoTransceiver::FakeVideoTransceiver(VideoTransceiverInit initial, std::shared_ptr<FakeVideoSender> sender,
                                           std::shared_ptr<FakePeerContext> context)
    : init(std::move(initial)), sender_(std::move(sender)), context_(std::move(context)) {}

Task<void> FakeVideoTransceiver::setCodecPreferences(std::vector<RtpCodecCapability> codecs) {
  auto step = context_->step("setCodecPreferences");
  co_await std::move(step);
  codecPreferences = std::move(codecs);
}

FakePeerConnection::FakePeerConnection(TimerSource& timers, PeerConfiguration config, FakePeerScript s)
    : context_(std::make_shared<FakePeerContext>(timers, std::move(s))),
      configuration(std::move(config)),
      script(context_->script),
      calls(context_->calls),
      timers_(timers) {}

FakePeerConnection::~FakePeerConnection() {
  for (const TimerId id : pendingEvents_) timers_.cancel(id);
}

Task<std::shared_ptr<VideoTransceiver>> FakePeerConnection::addVideoTransceiver(VideoTransceiverInit init) {
  auto s = context_->step("addVideoTransceiver");
  co_await std::move(s);
  auto sender = std::make_shared<FakeVideoSender>(context_);
  sender->parameters_.encodings = init.sendEncodings;
  auto transceiver = std::make_shared<FakeVideoTransceiver>(std::move(init), std::move(sender), context_);
  transceivers.push_back(transceiver);
  co_return transceiver;
}

Task<std::shared_ptr<DataChannel>> FakePeerConnection::createDataChannel(std::string label, DataChannelInit init) {
  auto s = context_->step("createDataChannel");
  co_await std::move(s);
  channelsCreated.emplace_back(label, init);
  auto pair = std::make_shared<DataChannelPair>(timers_, label, DataChannelState::connecting);
  pairs_[label] = pair;
  co_return pair->a();
}

Task<SessionDescription> FakePeerConnection::createOffer() {
  auto s = context_->step("createOffer");
  co_await std::move(s);
  co_return SessionDescription{"offer", "v=0 fake offer " + std::to_string(++offers_)};
}

Task<SessionDescription> FakePeerConnection::createAnswer() {
  auto s = context_->step("createAnswer");
  co_await std::move(s);
  co_return SessionDescription{"answer", "v=0 fake answer"};
}

Task<void> FakePeerConnection::setLocalDescription(SessionDescription description) {
  auto s = context_->step("setLocalDescription");
  co_await std::move(s);
  localDescription = std::move(description);
}

Task<void> FakePeerConnection::setRemoteDescription(SessionDescription description) {
  auto s = context_->step("setRemoteDescription");
  co_await std::move(s);
  remoteDescription = std::move(description);
}

Task<void> FakePeerConnection::addIceCandidate(IceCandidate candidate) {
  auto s = context_->step("addIceCandidate");
  co_await std::move(s);
  candidatesAdded.push_back(std::move(candidate));
}

Task<void> FakePeerConnection::restartIce() {
  auto s = context_->step("restartIce");
  co_await std::move(s);
}

Task<void> FakePeerConnection::close() {
  calls.push_back("close");
  ++closeCalls;
  state_ = PeerConnectionState::closed;
  closeChannels();
  co_return;
}

Task<std::vector<Json>> FakePeerConnection::getStats() {
  auto s = context_->step("getStats");
  co_await std::move(s);
  if (!statsSource) co_return stats;
  const auto source = statsSource;
  auto reading = source->getStats();
  co_return co_await std::move(reading);
}

std::shared_ptr<InMemoryDataChannel> FakePeerConnection::announceChannel(const std::string& label) {
  auto pair = std::make_shared<DataChannelPair>(timers_, label, DataChannelState::connecting);
  pairs_[label] = pair;
  auto own = pair->a();
  pendingEvents_.push_back(timers_.singleShot(Duration{0}, [this, own] {
    if (onChannel_) onChannel_(own);
  }));
  return pair->b();
}

void FakePeerConnection::announceTrack(std::vector<std::shared_ptr<RemoteStream>> streams) {
  pendingEvents_.push_back(timers_.singleShot(Duration{0}, [this, streams] {
    if (onTrack_) onTrack_(RemoteTrackEvent{"video", streams});
  }));
}

void FakePeerConnection::emitCandidate(IceCandidate candidate) {
  pendingEvents_.push_back(timers_.singleShot(Duration{0}, [this, candidate] {
    if (onCandidate_) onCandidate_(candidate);
  }));
}

void FakePeerConnection::failMedia(std::string text) {
  pendingEvents_.push_back(timers_.singleShot(Duration{0}, [this, text] {
    if (onMediaError_) {
      onMediaError_(text);
      return;
    }
    state_ = PeerConnectionState::failed;
    if (onState_) onState_(state_);
  }));
}

void FakePeerConnection::changeState(PeerConnectionState state) {
  pendingEvents_.push_back(timers_.singleShot(Duration{0}, [this, state] {
    state_ = state;
    if (onState_) onState_(state);
  }));
}

std::shared_ptr<InMemoryDataChannel> FakePeerConnection::phoneEnd(const std::string& label) const {
  const auto it = pairs_.find(label);
  return it == pairs_.end() ? nullptr : it->second->b();
}

std::shared_ptr<InMemoryDataChannel> FakePeerConnection::ownEnd(const std::string& label) const {
  const auto it = pairs_.find(label);
  return it == pairs_.end() ? nullptr : it->second->a();
}

void FakePeerConnection::openChannels() {
  for (const auto& [label, pair] : pairs_) pair->open();
}

void FakePeerConnection::closeChannels() {
  for (const auto& [label, pair] : pairs_) {
    if (pair->a()->state() != DataChannelState::closed) pair->close();
  }
}

Task<std::shared_ptr<PeerConnection>> FakePeerConnectionFactory::create(PeerConfiguration configuration) {
  FakePeerContext context(timers_, script);
  auto s = context.step("create");
  co_await std::move(s);
  auto peer = std::make_shared<FakePeerConnection>(timers_, std::move(configuration), script);
  peers.push_back(peer);
  if (onCreate) onCreate(peer);
  co_return peer;
}

}  // namespace tarvo::testing
