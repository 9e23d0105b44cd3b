#pragma once

// A scripted peer connection for the publisher's tests: it records every call (configuration, transceiver,
// codec preferences, channels, descriptions, candidates, track swaps, closing), answers at once or fails or
// never answers per method, and plays events (local candidates, connection states) on a later turn of the
// timer source. Its data channels are in-memory pairs: the publisher gets one end, the test plays the phone
// on the other.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"
#include "testing/video/data_channel_pair.hpp"

namespace tarvo::testing {

struct FakePeerScript {
  // What videoSenderCapabilities lists.
  std::vector<RtpCodecCapability> capabilities = {
      {"video/VP8", 90000, ""}, {"video/H264", 90000, "packetization-mode=1;profile-level-id=42e01f"}};
  // Methods that fail with StateError("<method> failed"), and methods that never answer, by name:
  // "create", "addVideoTransceiver", "setCodecPreferences", "createDataChannel", "createOffer",
  // "setLocalDescription", "setRemoteDescription", "addIceCandidate", "restartIce", "replaceTrack",
  // "setParameters", "getStats".
  std::set<std::string> failing;
  std::set<std::string> hanging;
  // Methods that answer only after this long (on the timer source).
  std::map<std::string, Duration> delays;
};

// What a connection shares with its transceiver and sender, which may outlive it.
struct FakePeerContext {
  explicit FakePeerContext(TimerSource& t, FakePeerScript s) : timers(t), script(std::move(s)) {}
  TimerSource& timers;
  FakePeerScript script;
  std::vector<std::string> calls;  // method names, in order
  // Runs the script's behaviour for `method` (records the call first).
  Task<void> step(std::string method);
};

class FakeVideoSender : public VideoSender {
 public:
  explicit FakeVideoSender(std::shared_ptr<FakePeerContext> context) : context_(std::move(context)) {}
  std::shared_ptr<MediaTrack> track() const override { return track_; }
  Task<void> replaceTrack(std::shared_ptr<MediaTrack> track) override;
  RtpSendParameters getParameters() const override { return parameters_; }
  Task<void> setParameters(RtpSendParameters parameters) override;

  // Every track handed to replaceTrack, in order, and how many parameter writes took.
  std::vector<std::shared_ptr<MediaTrack>> replaced;
  int parameterWrites = 0;

 private:
  friend class FakePeerConnection;
  std::shared_ptr<FakePeerContext> context_;
  std::shared_ptr<MediaTrack> track_;
  RtpSendParameters parameters_;
};

class FakeVideoTransceiver : public VideoTransceiver {
 public:
  FakeVideoTransceiver(VideoTransceiverInit init, std::shared_ptr<FakeVideoSender> sender,
                       std::shared_ptr<FakePeerContext> context);
  std::optional<std::string> mid() const override { return "video0"; }
  std::shared_ptr<VideoSender> sender() override { return sender_; }
  Task<void> setCodecPreferences(std::vector<RtpCodecCapability> codecs) override;

  VideoTransceiverInit init;
  std::vector<RtpCodecCapability> codecPreferences;
  const std::shared_ptr<FakeVideoSender>& fakeSender() const { return sender_; }

 private:
  std::shared_ptr<FakeVideoSender> sender_;
  std::shared_ptr<FakePeerContext> context_;
};

class FakePeerConnection : public PeerConnection, public std::enable_shared_from_this<FakePeerConnection> {
 public:
  FakePeerConnection(TimerSource& timers, PeerConfiguration configuration, FakePeerScript script);
  ~FakePeerConnection() override;

  Task<std::shared_ptr<VideoTransceiver>> addVideoTransceiver(VideoTransceiverInit init) override;
  std::vector<RtpCodecCapability> videoSenderCapabilities() const override { return context_->script.capabilities; }
  Task<std::shared_ptr<DataChannel>> createDataChannel(std::string label, DataChannelInit init) override;
  Task<SessionDescription> createOffer() override;
  Task<SessionDescription> createAnswer() override;
  Task<void> setLocalDescription(SessionDescription description) override;
  Task<void> setRemoteDescription(SessionDescription description) override;
  Task<void> addIceCandidate(IceCandidate candidate) override;
  Task<void> restartIce() override;
  Task<void> close() override;
  Task<std::vector<Json>> getStats() override;
  PeerConnectionState connectionState() const override { return state_; }
  ReceivedVideo receivedVideo() const override { return {}; }
  std::optional<VideoFrameImage> lastReceivedFrame() const override { return std::nullopt; }
  void setIceCandidateHandler(std::function<void(IceCandidate)> handler) override { onCandidate_ = std::move(handler); }
  void setConnectionStateHandler(std::function<void(PeerConnectionState)> handler) override {
    onState_ = std::move(handler);
  }
  void setDataChannelHandler(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    onChannel_ = std::move(handler);
  }
  void setTrackHandler(std::function<void(RemoteTrackEvent)> handler) override { onTrack_ = std::move(handler); }
  void setMediaErrorHandler(std::function<void(std::string)> handler) override { onMediaError_ = std::move(handler); }

  // ---- playing events (delivered on the next turn of the timer source) ----
  void emitCandidate(IceCandidate candidate);
  void changeState(PeerConnectionState state);
  // The media underneath fails (a write towards the other side, say); without a media error handler that is
  // the failed state, as the stack reports it.
  void failMedia(std::string text);
  // The other side opens a channel: its end here goes to the data channel handler on the next turn; the
  // returned far end is the other side's (both connecting until `openChannels`).
  std::shared_ptr<InMemoryDataChannel> announceChannel(const std::string& label);
  // The other side adds a video track in `streams` (on the next turn).
  void announceTrack(std::vector<std::shared_ptr<RemoteStream>> streams);

  // When set, getStats reads its reports (otherwise it answers `stats`). "getStats" in the script fails or
  // hangs it too.
  std::shared_ptr<StatsSource> statsSource;

  // ---- what happened ----
 private:
  std::shared_ptr<FakePeerContext> context_;

 public:
  PeerConfiguration configuration;
  FakePeerScript& script;
  std::vector<std::string>& calls;  // method names, in order
  std::vector<std::shared_ptr<FakeVideoTransceiver>> transceivers;
  std::vector<std::pair<std::string, DataChannelInit>> channelsCreated;
  std::optional<SessionDescription> localDescription;
  std::optional<SessionDescription> remoteDescription;
  std::vector<IceCandidate> candidatesAdded;
  int closeCalls = 0;
  // What getStats answers without a statsSource.
  std::vector<Json> stats;
  // The phone's end of a channel the publisher created, by label (nothing when there is none).
  std::shared_ptr<InMemoryDataChannel> phoneEnd(const std::string& label) const;
  // The publisher's end of it.
  std::shared_ptr<InMemoryDataChannel> ownEnd(const std::string& label) const;
  // Opens (or closes) both ends of every channel, as the connection coming up (or going) would.
  void openChannels();
  void closeChannels();

 private:
  TimerSource& timers_;
  PeerConnectionState state_ = PeerConnectionState::initial;
  int offers_ = 0;
  std::map<std::string, std::shared_ptr<DataChannelPair>> pairs_;
  std::function<void(IceCandidate)> onCandidate_;
  std::function<void(PeerConnectionState)> onState_;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
  std::function<void(RemoteTrackEvent)> onTrack_;
  std::function<void(std::string)> onMediaError_;
  std::vector<TimerId> pendingEvents_;
};

class FakePeerConnectionFactory : public PeerConnectionFactory {
 public:
  explicit FakePeerConnectionFactory(TimerSource& timers) : timers_(timers) {}
  Task<std::shared_ptr<PeerConnection>> create(PeerConfiguration configuration) override;

  // The script of the peers created from now on.
  FakePeerScript script;
  std::vector<std::shared_ptr<FakePeerConnection>> peers;
  // Runs for each peer right after it is made.
  std::function<void(const std::shared_ptr<FakePeerConnection>&)> onCreate;
  const std::shared_ptr<FakePeerConnection>& last() const { return peers.back(); }

 private:
  TimerSource& timers_;
};

}  // namespace tarvo::testing
