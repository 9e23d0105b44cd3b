#include "testing/video/recording_peers.hpp"

#include "tarvo_video_next/rtc/data_channel.hpp"

namespace tarvo::testing {

namespace {

using StatsReadings = std::vector<std::vector<Json>>;

// A data channel that notes every text sent and received on it.
class TextRecordingChannel : public DataChannel {
 public:
  TextRecordingChannel(std::shared_ptr<DataChannel> inner, std::shared_ptr<std::vector<SentText>> sent,
                       std::shared_ptr<std::vector<SentText>> received, std::shared_ptr<const StatsReadings> readings)
      : inner_(std::move(inner)), sent_(std::move(sent)), received_(std::move(received)), readings_(std::move(readings)) {}
  std::string label() const override { return inner_->label(); }
  DataChannelState state() const override { return inner_->state(); }
  void sendText(const std::string& text) override {
    inner_->sendText(text);
    sent_->push_back({std::chrono::steady_clock::now(), label(), text, readings_->size()});
  }
  void sendBinary(std::vector<std::uint8_t> bytes) override { inner_->sendBinary(std::move(bytes)); }
  std::uint64_t bufferedAmount() override { return inner_->bufferedAmount(); }
  void close() override { inner_->close(); }
  std::optional<std::uint64_t> maxMessageSize() const override { return inner_->maxMessageSize(); }
  void setStateHandler(std::function<void(DataChannelState)> handler) override { inner_->setStateHandler(std::move(handler)); }
  void setMessageHandler(std::function<void(DataChannelMessage)> handler) override {
    if (!handler) {
      inner_->setMessageHandler({});
      return;
    }
    inner_->setMessageHandler([handler = std::move(handler), received = received_, label = label()](DataChannelMessage m) {
      if (!m.binary) received->push_back({std::chrono::steady_clock::now(), label, m.text, 0});
      handler(std::move(m));
    });
  }

 private:
  std::shared_ptr<DataChannel> inner_;
  std::shared_ptr<std::vector<SentText>> sent_;
  std::shared_ptr<std::vector<SentText>> received_;
  std::shared_ptr<const StatsReadings> readings_;
};

// A peer whose incoming data channels note what is sent on them and whose statistics are noted as they are
// handed out; everything else goes to the peer inside.
class TextRecordingPeer : public PeerConnection {
 public:
  TextRecordingPeer(std::shared_ptr<PeerConnection> inner, std::shared_ptr<std::vector<SentText>> sent,
                    std::shared_ptr<std::vector<SentText>> received, std::shared_ptr<StatsReadings> readings)
      : inner_(std::move(inner)), sent_(std::move(sent)), received_(std::move(received)), readings_(std::move(readings)) {}
  Task<std::vector<Json>> getStats() override {
    auto readings = readings_;
    auto reading = inner_->getStats();
    std::vector<Json> reports = co_await std::move(reading);
    readings->push_back(reports);
    co_return reports;
  }
  Task<std::shared_ptr<VideoTransceiver>> addVideoTransceiver(VideoTransceiverInit init) override {
    return inner_->addVideoTransceiver(std::move(init));
  }
  std::vector<RtpCodecCapability> videoSenderCapabilities() const override { return inner_->videoSenderCapabilities(); }
  Task<std::shared_ptr<DataChannel>> createDataChannel(std::string label, DataChannelInit init) override {
    return inner_->createDataChannel(std::move(label), std::move(init));
  }
  Task<SessionDescription> createOffer() override { return inner_->createOffer(); }
  Task<SessionDescription> createAnswer() override { return inner_->createAnswer(); }
  Task<void> setLocalDescription(SessionDescription d) override { return inner_->setLocalDescription(std::move(d)); }
  Task<void> setRemoteDescription(SessionDescription d) override { return inner_->setRemoteDescription(std::move(d)); }
  Task<void> addIceCandidate(IceCandidate candidate) override { return inner_->addIceCandidate(std::move(candidate)); }
  Task<void> restartIce() override { return inner_->restartIce(); }
  Task<void> close() override { return inner_->close(); }
  PeerConnectionState connectionState() const override { return inner_->connectionState(); }
  ReceivedVideo receivedVideo() const override { return inner_->receivedVideo(); }
  std::optional<VideoFrameImage> lastReceivedFrame() const override { return inner_->lastReceivedFrame(); }
  void setIceCandidateHandler(std::function<void(IceCandidate)> h) override { inner_->setIceCandidateHandler(std::move(h)); }
  void setConnectionStateHandler(std::function<void(PeerConnectionState)> h) override {
    inner_->setConnectionStateHandler(std::move(h));
  }
  void setDataChannelHandler(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    if (!handler) {
      inner_->setDataChannelHandler({});
      return;
    }
    inner_->setDataChannelHandler([handler = std::move(handler), sent = sent_, received = received_,
                                   readings = readings_](std::shared_ptr<DataChannel> channel) {
      handler(channel ? std::make_shared<TextRecordingChannel>(std::move(channel), sent, received, readings) : nullptr);
    });
  }
  void setTrackHandler(std::function<void(RemoteTrackEvent)> h) override { inner_->setTrackHandler(std::move(h)); }
  void setMediaErrorHandler(std::function<void(std::string)> h) override { inner_->setMediaErrorHandler(std::move(h)); }

 private:
  std::shared_ptr<PeerConnection> inner_;
  std::shared_ptr<std::vector<SentText>> sent_;
  std::shared_ptr<std::vector<SentText>> received_;
  std::shared_ptr<StatsReadings> readings_;
};

}  // namespace

RecordingPeerFactory::RecordingPeerFactory(std::shared_ptr<PeerConnectionFactory> inner) : inner_(std::move(inner)) {}

Task<std::shared_ptr<PeerConnection>> RecordingPeerFactory::create(PeerConfiguration configuration) {
  auto creating = inner_->create(std::move(configuration));
  auto peer = co_await std::move(creating);
  made.push_back(peer);
  std::shared_ptr<PeerConnection> recording = std::make_shared<TextRecordingPeer>(std::move(peer), sent, received, statsReadings);
  co_return recording;
}

}  // namespace tarvo::testing
