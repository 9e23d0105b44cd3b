#pragma once

// The WebRTC peer connection as the app uses it: a send-only H.264 video transceiver whose sender can swap
// its track and change its encoding, data channels, offer and answer, trickled ICE candidates, the
// connection state, statistics reports, and on the receiving side a count of decoded frames with the last
// one as a picture. The app's implementation is GStreamer's webrtcbin (rtc/gst/); tests use the scripted
// fake of testing/video. Every handler runs on the app's event loop, never inside a call of this interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

class DataChannel;
class MediaTrack;

enum class PeerConnectionState { initial, connecting, connected, disconnected, failed, closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* toString(PeerConnectionState state);

// One ICE server as the relay lists it.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct PeerConfiguration {
  std::vector<IceServer> iceServers;
  std::string iceTransportPolicy = "all";
  std::string sdpSemantics = "unified-plan";
  std::string bundlePolicy = "max-bundle";
};

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct IceCandidate {
  std::optional<std::string> candidate;  // "candidate:..."; nothing or empty: the end of the candidates
  std::optional<std::string> sdpMid;
  std::optional<std::int64_t> sdpMLineIndex;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmits;     // nothing: no limit (reliable)
  std::optional<int> maxPacketLifeTime;  // nothing: no limit (reliable)
  std::string protocol;
  bool negotiated = false;
};

struct RtpCodecCapability {
  std::string mimeType;  // "video/H264"
  int clockRate = 0;
  std::string sdpFmtpLine;  // "packetization-mode=1;profile-level-id=42e01f"
};

struct RtpEncodingParameters {
  bool active = true;
  std::optional<double> maxFramerate;
  int numTemporalLayers = 1;
  double scaleResolutionDownBy = 1.0;
  std::string priority = "low";
  std::optional<std::int64_t> maxBitrate;
  std::optional<std::int64_t> minBitrate;
};

struct RtpSendParameters {
  std::vector<RtpEncodingParameters> encodings;
  std::string degradationPreference;  // "maintain-resolution", ...; empty: the stack's default
};

enum class TransceiverDirection { sendOnly, receiveOnly, sendReceive, inactive };

struct VideoTransceiverInit {
  TransceiverDirection direction = TransceiverDirection::sendOnly;
  std::vector<std::string> streamIds;
  std::vector<RtpEncodingParameters> sendEncodings;
};

// The sending half of the video transceiver.
class VideoSender {
 public:
  virtual ~VideoSender() = default;
  // The track being sent; nothing until one is set.
  virtual std::shared_ptr<MediaTrack> track() const = 0;
  // Puts `track` in front of the encoder (nothing: stops sending); the transceiver and the SDP stay.
  virtual Task<void> replaceTrack(std::shared_ptr<MediaTrack> track) = 0;
  virtual RtpSendParameters getParameters() const = 0;
  // Applies the first encoding's activity, frame-rate ceiling and down-scaling.
  virtual Task<void> setParameters(RtpSendParameters parameters) = 0;
};

class VideoTransceiver {
 public:
  virtual ~VideoTransceiver() = default;
  virtual std::optional<std::string> mid() const = 0;
  virtual std::shared_ptr<VideoSender> sender() = 0;
  // Limits the offer to these codecs, in this order.
  virtual Task<void> setCodecPreferences(std::vector<RtpCodecCapability> codecs) = 0;
};

class StatsSource {
 public:
  virtual ~StatsSource() = default;
  // The statistics reports: maps with "type" ("outbound-rtp", "candidate-pair", ...), "id" and the
  // standard keys of that type.
  virtual Task<std::vector<Json>> getStats() = 0;
};

// What a receiving peer decoded so far.
struct ReceivedVideo {
  std::int64_t framesDecoded = 0;
  int width = 0;
  int height = 0;
};

// One decoded picture, packed RGB, rows of width * 3 bytes.
struct VideoFrameImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// A media stream the other side sends, as a renderer takes it.
class RemoteStream {
 public:
  virtual ~RemoteStream() = default;
  virtual std::string id() const = 0;
};

// A track the other side added, with the streams it belongs to (possibly none).
struct RemoteTrackEvent {
  std::string kind;  // "video" or "audio"
  std::vector<std::shared_ptr<RemoteStream>> streams;
};

class PeerConnection : public StatsSource {
 public:
  virtual Task<std::shared_ptr<VideoTransceiver>> addVideoTransceiver(VideoTransceiverInit init) = 0;
  // The codecs a video sender can send.
  virtual std::vector<RtpCodecCapability> videoSenderCapabilities() const = 0;
  virtual Task<std::shared_ptr<DataChannel>> createDataChannel(std::string label, DataChannelInit init) = 0;
  virtual Task<SessionDescription> createOffer() = 0;
  virtual Task<SessionDescription> createAnswer() = 0;
  virtual Task<void> setLocalDescription(SessionDescription description) = 0;
  virtual Task<void> setRemoteDescription(SessionDescription description) = 0;
  virtual Task<void> addIceCandidate(IceCandidate candidate) = 0;
  // Prepares new ICE credentials for the next offer; StateError where the stack cannot.
  virtual Task<void> restartIce() = 0;
  // Closes the channels and the connection; never fails.
  virtual Task<void> close() = 0;

  virtual PeerConnectionState connectionState() const = 0;
  virtual ReceivedVideo receivedVideo() const = 0;
  virtual std::optional<VideoFrameImage> lastReceivedFrame() const = 0;

  // An empty function detaches.
  virtual void setIceCandidateHandler(std::function<void(IceCandidate)> handler) = 0;
  virtual void setConnectionStateHandler(std::function<void(PeerConnectionState)> handler) = 0;
  // An error of the media underneath that is not the connection's own state (a write towards the other side
  // failed, an element broke), with its text. The handler reports it as it sees fit; without a handler the
  // stack logs it and reports it as the failed state.
  virtual void setMediaErrorHandler(std::function<void(std::string)> handler) { (void)handler; }
  // A channel the other side created.
  virtual void setDataChannelHandler(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
  // A track the other side sends; a stack that only sends never calls it.
  virtual void setTrackHandler(std::function<void(RemoteTrackEvent)> handler) { (void)handler; }
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  virtual Task<std::shared_ptr<PeerConnection>> create(PeerConfiguration configuration) = 0;
};

}  // namespace tarvo
