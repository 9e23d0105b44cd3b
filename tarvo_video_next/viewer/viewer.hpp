#pragma once

// Viewer: the watching side of a video session. One attempt at a time opens a signalling connection in the
// role "viewer", waits for `paired`, answers the sharing side's offer, takes its control and file channels
// and its video track, runs the set-up envelopes, sends input, samples statistics, follows target switches,
// and ends as usable or as a failure that goes to one recovery procedure (ICE restart, a renewed route on the
// other relay, reconnects with back-off, giving up).
//
// Everything runs on the Qt thread. `run` numbers the attempts: every await, callback and timer captures it
// and does nothing once it has moved on. The session screen reads the public getters and rebuilds on
// `changed()`. The implementation is split by concern: viewer.cpp (attempt, signalling, peer connection),
// viewer_control.cpp, viewer_input.cpp, viewer_stats.cpp, viewer_recovery.cpp, viewer_targets.cpp.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"
#include "tarvo_video_next/rtc/session_access.hpp"
#include "tarvo_video_next/rtc/signal.hpp"
#include "tarvo_video_next/session/session_coordinator.hpp"
#include "tarvo_video_next/viewer/input_block_sequence.hpp"
#include "tarvo_video_next/viewer/v2_route.hpp"
#include "tarvo_video_next/viewer/viewer_stats.hpp"

namespace tarvo {

class DataChannel;
class PhaseRecorder;
class VideoRenderer;
class WireEnvelope;

inline constexpr Duration kViewerConnectTimeout{20000};
inline constexpr Duration kViewerKeepalive{2000};
inline constexpr Duration kViewerStatsInterval{2000};
inline constexpr Duration kViewerIceWatchdog{4000};
inline constexpr Duration kViewerUsableAfter{30000};
inline constexpr Duration kViewerListingTimeout{8000};
inline constexpr Duration kViewerSwitchTimeout{35000};
inline constexpr Duration kViewerInputAckTimeout{5000};
inline constexpr Duration kViewerClipboardDelay{400};
inline constexpr int kViewerRetryLimit = 6;
inline constexpr int kViewerMaxInFlight = 32;
inline constexpr std::size_t kViewerMaxUnacknowledged = 120;
inline constexpr std::size_t kViewerMaxTargets = 2000;

// The failure word sent with a route renewal: "timeout", "network_changed" or "unreachable".
std::string viewerWireFailure(const std::string& reason);
// The pause before the next attempt after `retries` failures in a row.
Duration viewerRetryDelay(int retries);

// How a session ended without the user: the status it ended with and, when an error caused its last
// failure (an offer the stack refused, a signalling connection that did not open), that error.
struct ViewerSessionEnd {
  std::string status;
  std::exception_ptr cause;
};

struct ViewerDependencies {
  const Clock* clock = nullptr;
  TimerSource* timers = nullptr;
  WebSocketChannelFactory connect;  // the signalling sockets
  std::shared_ptr<PeerConnectionFactory> peers;
  std::shared_ptr<VideoRenderer> renderer;
  FileTransferChannel::Dependencies files;
  // The statistics tick (tests on a live stack shorten it).
  Duration statsInterval = kViewerStatsInterval;
};

class Viewer : public QObject {
  Q_OBJECT

 public:
  // Asks the session's other relay for a new route after a failure ("timeout", "network_changed",
  // "unreachable"); nothing when there is none.
  using RouteRenewer = std::function<Task<std::optional<V2Route>>(V2Route failed, std::string failure)>;

  explicit Viewer(ViewerDependencies dependencies, QObject* parent = nullptr);
  ~Viewer() override;

  Task<void> initialize();
  // Ends any earlier session and starts attempts on `route` in `mode`.
  Task<void> connectV2(V2Route route, SessionAccessMode mode, RouteRenewer renewer);
  // Ends the session at the user's request.
  Task<void> disconnect();

  // ---- control operations ----
  void clipboardToMac(const std::string& text);
  void clipboardToPhone();
  void copySelectionToPhone();
  void setQuality(std::optional<int> maxFps, std::optional<int> scalePct);
  void reportNow();

  // ---- input: results are ready at once unless they wait for the acknowledgement ----
  void move(double x, double y);
  Completion<bool> button(const std::string& name, bool pressed);
  void click(bool right);
  Completion<bool> scroll(std::int64_t dx, std::int64_t dy);
  void key(std::int64_t code);
  void keyWithModifiers(std::int64_t code, const std::vector<std::string>& modifiers);
  Completion<bool> keyApplied(std::int64_t code);
  Completion<bool> text(const std::string& text);
  Completion<bool> release();
  // One input action map {"kind", ...}; the session screen's mouse handling sends buttons through it.
  Completion<bool> sendInputAction(Json action, bool awaitApplied = false, bool force = false);

  // ---- targets ----
  void listTargets();
  void switchTarget(const std::string& id, const std::string& kind);
  void showDesktop();

  // ---- what the screens read ----
  const std::string& status() const { return status_; }
  const std::string& statsLine() const { return statsLine_; }
  const std::string& inputNotice() const { return inputNotice_; }
  const std::string& codec() const { return codec_; }
  const std::string& candidateType() const { return candidateType_; }
  std::int64_t framesDecoded() const { return framesDecoded_; }
  std::int64_t frameWidth() const { return frameWidth_; }
  std::int64_t frameHeight() const { return frameHeight_; }
  std::int64_t framesDropped() const { return framesDropped_; }
  std::optional<double> fps() const { return fps_; }
  std::optional<double> bitrateBps() const { return bitrateBps_; }
  std::optional<double> rttMs() const { return rttMs_; }
  std::optional<double> queueMs() const { return queueMs_; }
  std::optional<double> lossRatio() const { return lossRatio_; }
  bool connecting() const { return connecting_; }
  bool connected() const { return connected_; }
  bool inputAvailable() const { return inputAvailable_; }
  const std::string& mediaState() const { return mediaState_; }
  double cursorX() const { return cursorX_; }
  double cursorY() const { return cursorY_; }
  FileTransferChannel& fileChannel() const { return *fileChannel_; }
  const std::optional<V2Route>& route() const { return route_; }
  SessionAccessMode requestedMode() const { return requestedMode_; }
  const std::optional<SessionAccess>& access() const { return access_; }
  bool switchingTarget() const { return switchingTarget_; }
  bool listingTargets() const { return listingTargets_; }
  const std::string& targetsError() const { return targetsError_; }
  const std::vector<Json>& targets() const { return targets_; }
  std::int64_t inputAcks() const { return inputAcks_; }
  const std::string& targetId() const { return targetId_; }
  const std::string& clipboardStatus() const { return clipboardStatus_; }
  const std::string& clipboardText() const { return clipboardText_; }
  const std::shared_ptr<VideoRenderer>& renderer() const { return renderer_; }
  const SessionCoordinator& coordinator() const { return coordinator_; }

  const std::optional<StreamIdentity>& stream() const { return coordinator_.stream(); }
  bool controllable() const;
  bool clipboardAllowed() const;
  bool fileTransferAllowed() const;
  // True from `connectV2` until `disconnect`, a terminal failure or giving up.
  bool sessionActive() const { return wanted_; }
  // Why the last session ended on its own (giving up after the last retry, or a terminal failure); nothing
  // while a session is wanted and after `disconnect`.
  const std::optional<ViewerSessionEnd>& sessionEnd() const { return sessionEnd_; }

  // Bookkeeping the diagnostics panel and the tests look at.
  int retries() const { return retries_; }
  bool waitingToRetry() const { return retryTimer_.has_value(); }
  int iceAttempt() const { return iceAttempt_; }
  std::optional<std::int64_t> generation() const { return generation_; }

 signals:
  void changed();

 private:
  struct Awaiting {
    Completion<bool> done;
    TimerId timer = 0;
  };

  // viewer.cpp
  Task<void> start();
  void update(const std::string& status);
  void notify() { emit changed(); }
  Task<void> terminal(std::string text);
  Task<void> cleanup();
  void checkFrame();
  void recordEvent(const std::string& name, const Json& data = Json());
  void mark(const std::string& phase);
  std::int64_t attemptMs() const;
  void cancelTimer(std::optional<TimerId>& timer);
  Task<void> onSignal(std::uint64_t run, Json message);
  Task<void> handleSignal(std::uint64_t run, const Json& message);
  void handlePaired(std::uint64_t run, const Json& message);
  Task<void> handleOffer(std::uint64_t run, const Json& message);
  Task<void> sendAnswer(std::uint64_t run);
  void installPeerCallbacks(std::uint64_t run, const std::shared_ptr<PeerConnection>& peer);
  void onPeerState(std::uint64_t run, int state);
  void onFirstFrame(std::uint64_t run);
  void sendSignal(Json message);
  // A coordinator call that was refused because the attempt's deadline ran out recovers with "连接超时".
  void coordinatorRefused(std::uint64_t run);
  void terminalLater(std::string text);

  // viewer_control.cpp
  void bindControl(std::uint64_t run, std::shared_ptr<DataChannel> channel);
  void readControl(std::uint64_t run, const std::string& text);
  void handleEnvelope(std::uint64_t run, const WireEnvelope& envelope);
  void handleNativeTarget(std::uint64_t run, const Json& message);
  void send(const std::string& type, const Json& body, std::optional<std::string> id = std::nullopt);
  std::string nextId();
  void sendPlain(const Json& message);

  // viewer_input.cpp
  Completion<bool> input(Json action, bool awaitApplied, bool force);
  void resetInput();
  void failAwaiting();
  void inputApplied(std::uint64_t run, const Json& message);
  void inputFailed(std::uint64_t run, const Json& message);

  // viewer_stats.cpp
  void startStats(std::uint64_t run, std::shared_ptr<PeerConnection> peer);
  Task<void> statsTick(std::uint64_t run, std::shared_ptr<PeerConnection> peer, std::shared_ptr<bool> busy);
  void sendQualityFeedback(std::int64_t bitrate, std::int64_t height, std::int64_t width, double drop, double fps,
                           double loss, double queue, double rtt);

  // viewer_recovery.cpp
  // `cause`: the error behind the failure, when there is one.
  void recover(std::uint64_t run, const std::string& reason, std::exception_ptr cause = nullptr);
  Task<void> recovery(std::uint64_t run, std::string reason);
  void armRetry(std::uint64_t run);
  void requestIceRestart(bool automatic);
  void mediaDisconnected(std::uint64_t run);

  // viewer_targets.cpp
  void targetsBatch(const Json& message);
  void switchReply(const std::string& type, const Json& message);
  void switchedTarget(std::uint64_t run, const Json& target);
  void beginTargetSwitch();
  void finishTargetSwitch();
  bool switchToDesktopFromTargets();
  void checkSwitchFrame();

  ViewerDependencies deps_;
  const Clock& clock_;
  TimerSource& timers_;
  std::shared_ptr<VideoRenderer> renderer_;
  SessionCoordinator coordinator_;
  std::unique_ptr<FileTransferChannel> fileChannel_;

  std::string status_ = "登录并选择设备后连接";
  std::string statsLine_;
  std::string inputNotice_;
  std::string codec_;
  std::string candidateType_;
  std::int64_t framesDecoded_ = 0, frameWidth_ = 0, frameHeight_ = 0, framesDropped_ = 0;
  std::optional<double> fps_, bitrateBps_, rttMs_, queueMs_, lossRatio_;
  bool connecting_ = false, connected_ = false, inputAvailable_ = false;
  std::string mediaState_ = "unknown";
  double cursorX_ = 0.5, cursorY_ = 0.5;
  std::optional<V2Route> route_;
  SessionAccessMode requestedMode_ = SessionAccessMode::control;
  std::optional<SessionAccess> access_;
  bool switchingTarget_ = false, listingTargets_ = false;
  std::string targetsError_;
  std::vector<Json> targets_;
  std::int64_t inputAcks_ = 0;
  std::string targetId_;
  std::string clipboardStatus_;
  std::string clipboardText_;

  bool wanted_ = false;
  std::optional<ViewerSessionEnd> sessionEnd_;
  std::exception_ptr failureCause_;  // the error behind the last failure, if any
  std::uint64_t run_ = 0;
  std::uint64_t intent_ = 0;
  RouteRenewer routeRenewer_;
  std::shared_ptr<Signal> signal_;
  std::shared_ptr<PeerConnection> peer_;
  std::shared_ptr<DataChannel> control_;
  Json iceServers_ = Json::array();
  std::optional<std::int64_t> generation_;
  std::int64_t routeEpoch_ = 1;
  std::optional<std::string> sessionId_;
  bool remoteDescriptionSet_ = false;
  std::vector<IceCandidate> pendingRemoteCandidates_;
  int retries_ = 0;
  int candidatesSent_ = 0, candidatesReceived_ = 0;
  std::unique_ptr<PhaseRecorder> phases_;
  MonoTime attemptStart_{};
  int iceAttempt_ = 0;
  bool iceRestartPending_ = false;
  std::int64_t requestCounter_ = 0;

  std::int64_t inputSeq_ = 0;
  int inFlight_ = 0;
  std::map<std::int64_t, MonoTime> unacknowledged_;
  std::map<std::int64_t, Awaiting> awaiting_;
  std::map<std::int64_t, bool> pressFlags_;
  InputBlockSequence blockSequence_;
  std::int64_t inputReadyEpoch_ = 0;

  ViewerStatsCounters lastSample_;
  std::int64_t statsTicks_ = 0, stallTicks_ = 0, decodedAtLastTick_ = -1, feedbackSeq_ = 0;
  std::optional<MonoTime> lastStallAt_;

  bool desktopAfterListing_ = false, awaitingSwitchFrame_ = false;
  std::int64_t decodedAtSwitch_ = 0;

  std::optional<TimerId> connectTimer_, keepaliveTimer_, statsTimer_, iceWatchdog_, usableTimer_, listingTimer_,
      switchTimer_, retryTimer_, clipboardTimer_;
  bool usableArmed_ = false;

  SerialChain sendTail_;
  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
