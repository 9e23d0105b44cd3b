#pragma once

// A receive-only watching side for the publisher's tests and the share demo: it signals through a relay
// connection in the role "viewer", answers the publisher's offer, decodes the H.264 video (frames counted,
// the last one kept as a picture), and speaks on the control channel (a keepalive every 2 s, `prepare`,
// `commit`, `select_target`, `input`) and, when offered, on the file channel with a `FileTransferChannel`.
// Its requests carry what the bridge's replies said: the current owner epoch to `commit`, the committed one
// after it, and each input the identity of the newest stream configured (sequence numbers start again at 1
// with each). With `followStreams` it also follows a switch as a phone does: a switched `native_target` is
// answered with `retarget`, and each newer stream with a forced `release_all`. Everything runs on the app's
// event loop.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/protocol/wire.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"
#include "tarvo_video_next/rtc/signal.hpp"

namespace tarvo::testing {

struct TestViewerOptions {
  std::shared_ptr<PeerConnectionFactory> peers;
  WebSocketChannelFactory connect;  // reaches the relay
  std::string signalUrl;
  // The session the relay pairs: the viewer's connection takes only its messages.
  std::string sessionId = "sess-1";
  std::int64_t generation = 1;
  std::int64_t routeEpoch = 1;
  const Clock* clock = nullptr;   // none: the system clock
  TimerSource* timers = nullptr;  // none: Qt timers
  Duration keepalive{2000};
  FileTransferChannel::Dependencies files;
  bool followStreams = false;
};

class TestViewer {
 public:
  // Connects to the relay as a viewer; the session comes when the relay hands over the offer.
  static Task<std::unique_ptr<TestViewer>> open(TestViewerOptions options);
  ~TestViewer();
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // ---- the session ----
  bool answered() const { return answered_; }
  // Why the last offer could not be answered.
  const std::string& failure() const { return failure_; }
  PeerConnection* peer() const { return peer_.get(); }
  std::vector<std::string> channelLabels() const { return labels_; }

  // ---- the control channel ----
  bool controlOpen() const;
  // Every text received, parsed (null for one that does not parse), in order.
  const std::vector<Json>& controlReceived() const { return received_; }
  // The last `native_target` message.
  std::optional<Json> nativeTarget() const;
  void sendText(const std::string& text);
  // Sends an envelope of this session (its session fields filled in) and waits for the reply with its id.
  Task<WireEnvelope> request(std::string type, Json body);
  Task<WireEnvelope> prepare();
  Task<WireEnvelope> commit();
  Task<WireEnvelope> selectTarget(std::string targetId);
  // Sends an `input` envelope and waits for the plain answer with its seq (`input_applied`, `input_failed`),
  // or an envelope reply with its request id. While a `retarget` of its own waits for its reply, it waits
  // first. An input still unanswered when a newer stream is configured ends with {"type":"superseded"}.
  Task<Json> input(Json action);
  // The stream descriptors of the `stream_configured` replies taken, oldest first.
  const std::vector<Json>& streams() const { return streams_; }
  // With `followStreams`: for each stream taken, the answer to its forced `release_all` once it came (null
  // until then).
  const std::vector<Json>& releases() const { return releases_; }

  // ---- media and files ----
  ReceivedVideo video() const;
  std::optional<VideoFrameImage> lastFrame() const;
  FileTransferChannel& files() { return *files_; }

 private:
  explicit TestViewer(TestViewerOptions options);
  Task<void> handle(Json message);
  Task<void> answer(Json offer);
  void send(Json message);
  void channel(std::shared_ptr<DataChannel> channel);
  void controlText(const std::string& text);
  void envelopeReceived(const WireEnvelope& envelope);
  void follow(const Json& nativeTarget);
  Json stamped(Json fields) const;
  std::int64_t sendInput(Json action);

  TestViewerOptions options_;
  std::unique_ptr<Clock> ownClock_;
  std::unique_ptr<TimerSource> ownTimers_;
  const Clock* clock_ = nullptr;
  TimerSource* timers_ = nullptr;
  std::shared_ptr<Signal> signal_;
  std::shared_ptr<PeerConnection> peer_;
  std::shared_ptr<DataChannel> control_;
  std::unique_ptr<FileTransferChannel> files_;
  std::optional<TimerId> keepalive_;
  std::vector<std::string> labels_;
  std::vector<Json> received_;
  std::vector<IceCandidate> held_;
  bool answered_ = false;
  std::string failure_;
  std::string sessionId_;
  std::int64_t generation_ = 0;
  std::int64_t routeEpoch_ = 0;
  int nextRequest_ = 1;
  std::int64_t nextSeq_ = 1;
  // What the bridge's replies said; before any, what a bridge without its own ideas answers.
  std::int64_t currentOwner_ = 1;
  std::int64_t ownerEpoch_ = 1;
  std::optional<Json> stream_;
  std::vector<Json> streams_;
  std::vector<Json> releases_;
  std::map<std::int64_t, std::size_t> releaseSeqs_;  // the seq of a forced release_all, to its stream's index
  std::string retargetId_;
  std::optional<Completion<bool>> settled_;  // the own retarget's reply has come
  std::map<std::string, Completion<WireEnvelope>> replies_;
  std::map<std::int64_t, Completion<Json>> inputs_;
  std::map<std::string, std::int64_t> inputRequests_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvo::testing
