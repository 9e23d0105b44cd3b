#pragma once

// Publisher: the sharing side of the video app, one per app run. It keeps the Mac online on a primary and
// at most one standby signalling route (each a `Signal` in the role "agent", reached through a
// `PublisherSignalLink`), reconnects a lost route with a growing, jittered delay, answers valid session
// requests with `session_accept`, pushes a status record to the native runner at every status change and
// appends its diagnostic events to a private line file. The pages observe it through `listen`.
//
// A paired session gets its rights, a native bridge (`NativeGate`) with a lease refreshed every 2 s, a
// screen capture, and a peer connection with a send-only H.264 transceiver that carries no track until the
// bridge confirms `stream_configured`, the control channel "tarvo-control-v2" and, with the scope "file",
// the file channel. The control channel's plain messages are checked against the rights; its envelopes are
// relayed to the bridge one at a time, and accepted input is injected through the desktop channel.
//
// Everything runs on the app's event loop. Every route callback carries the epoch of its connect attempt,
// and a callback whose epoch is no longer the route's does nothing, so a late message, close or timer of an
// old connection never acts on the new one. Session callbacks carry the session's generation and epoch in
// the same way, and a session set-up that finds itself superseded after a wait closes what it made.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/publisher/diag_line_file.hpp"
#include "tarvo_video_next/publisher/native_gate.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"
#include "tarvo_video_next/rtc/session_access.hpp"
#include "tarvo_video_next/rtc/signal.hpp"

namespace tarvo {

class CredentialStore;
class DesktopChannel;
class DeviceIdentity;
class CaptureProvider;
class CaptureStream;
class AdaptiveQualityController;
struct QualityDecision;

inline constexpr int kRouteAttemptCap = 30;
inline constexpr Duration kRouteRetryBase{500};
inline constexpr Duration kRouteRetryCap{30000};
inline constexpr int kRouteRetryJitterMs = 350;  // a whole number of milliseconds in [0, 350)

// A session's timers.
inline constexpr Duration kPeerDeadline{25000};
inline constexpr Duration kInputIdleTick{2000};
inline constexpr int kInputIdleLimitSeconds = 8;  // whole seconds without a control message
inline constexpr Duration kLeaseRefreshInterval{2000};
inline constexpr int kBridgeLeaseTtlSeconds = 5;
inline constexpr Duration kIceRefreshInterval{1800000};
inline constexpr Duration kStatsInterval{2000};
inline constexpr Duration kCaptureTimeout{12000};
inline constexpr Duration kWindowsListTimeout{6000};
inline constexpr Duration kCaptureStopTimeout{5000};
inline constexpr Duration kWindowWatchdogInterval{3000};
// A media error gives the relay this long to say that the phone left before it counts as a failed connection.
inline constexpr Duration kMediaErrorGrace{3000};
// A `targets` message, wrapper included, never exceeds this many UTF-8 bytes (nor the channel's own limit).
inline constexpr std::size_t kTargetsMessageLimit = 65536;
// A large send on the control channel (the catalogue) waits while this much is queued on it, looking again
// every `kControlDrainPoll`.
inline constexpr std::uint64_t kControlHighWaterBytes = 262144;
inline constexpr Duration kControlDrainPoll{10};
// Envelopes that may wait on the control chain; one more loses the session.
inline constexpr int kMaxPendingEnvelopes = 48;

// One signalling connection as the publisher uses it.
class PublisherSignalLink {
 public:
  virtual ~PublisherSignalLink() = default;
  virtual void send(Json message, std::optional<std::string> sessionId = std::nullopt) = 0;
  virtual void trackSession(SessionLease lease) = 0;
  virtual void untrackSession(const std::string& sessionId) = 0;
  virtual std::optional<std::string> sessionId() const = 0;
  virtual void setSessionId(std::optional<std::string> id) = 0;
  // Never fails.
  virtual Task<void> close() = 0;
};

// What opening one link takes.
struct LinkOpenRequest {
  std::string endpoint;
  Json authentication;  // {account_id, device_id, device_token, presence_role}
  Signal::ChallengeSigner signDeviceChallenge;
  Signal::MessageHandler onMessage;
  std::function<void()> onClosed;
};
using LinkOpener = std::function<Task<std::shared_ptr<PublisherSignalLink>>(LinkOpenRequest request)>;

// One signalling route.
struct AgentSignalSource {
  std::string uri;           // the endpoint, as parsed
  std::string presenceRole;  // as authenticated, and as the relay last confirmed it
  std::optional<Json> iceServers;
  std::shared_ptr<PublisherSignalLink> link;
  std::optional<TimerId> retryTimer;
  std::uint64_t epoch = 0;  // raised at every connect attempt, failed attempt and retirement
  int attempt = 0;          // consecutive failures, at most 30; reset by a successful authentication
  bool connecting = false;
  bool reconnectPending = false;  // lost while connecting: retry when the attempt ends
};

using SourcePtr = std::shared_ptr<AgentSignalSource>;

// The primary and standby routes, and the route that owns the paired session.
class AgentSignalRouter {
 public:
  SourcePtr primary;
  SourcePtr standby;
  SourcePtr active;

  // Makes `source` own the session (a standby becomes primary) and tracks the session's lease on its link.
  // StateError "paired route is no longer connected" without a link, "paired route is not configured for
  // this device" for a source that is neither primary nor standby.
  void activateSession(std::int64_t generation, std::function<void()> onLeaseLost, std::int64_t routeEpoch,
                       const std::string& sessionId, const SourcePtr& source);
  // Sends {"type":"session_accept","session_id"} when the source has a link and the message a non-empty
  // text `session_id`; true then.
  bool acceptSessionRequest(const SourcePtr& source, const Json& message);
  // "primary" or "standby" as the relay confirmed it; a role that moves swaps the two routes.
  void applyEffectivePresenceRole(const SourcePtr& source, const std::string& role);
  void retireSession();
  void detach(const SourcePtr& source);
};

// The screen or window being captured.
struct CaptureTarget {
  std::optional<std::string> bundleId;
  std::string id;
  std::string kind;  // "screen" or "window"
  std::optional<std::int64_t> pid;
  std::string rawId;
};

struct PublisherEnvironment {
  std::shared_ptr<DesktopChannel> desktop;  // required
  const Clock* clock = nullptr;             // none: the system clock
  TimerSource* timers = nullptr;            // none: timers on the Qt event loop
  // A whole number in [0, bound); none: the system's generator.
  std::function<int(int bound)> random;
  // How the default link opener connects; none: the app's WebSocket with the system's trust store.
  WebSocketChannelFactory connect;
  // Where the diagnostic file lives; empty: the private runtime folder.
  std::string diagnosticFolder;
  FileTransferChannel::Dependencies fileTransfer;
  // The media of a session: peer connections and the screen capture. Without them a session cannot set up.
  std::shared_ptr<PeerConnectionFactory> peers;
  std::shared_ptr<CaptureProvider> capture;
  // How each session's native bridge starts (its timers default to the publisher's).
  NativeGateEnvironment gate;
};

class Publisher {
 public:
  explicit Publisher(PublisherEnvironment environment);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The device key and the store of the device credentials used by every route's authentication.
  void bindDeviceAuth(std::shared_ptr<DeviceIdentity> identity, std::shared_ptr<CredentialStore> store);
  // Builds the routes and connects them; completes when the first attempt of each has ended. FormatException
  // for a primary URL that does not parse. A standby equal to the primary, empty or unparsable is left out.
  Task<void> startV2(std::string primaryUrl, std::optional<std::string> standbyUrl);
  // Takes the Mac offline: timers, links and routes go; callbacks of old epochs are ignored.
  Task<void> stop();
  // Asks the runner for the system permissions, then reads them again. The runner's errors pass through.
  Task<void> requestPermissions();

  const std::string& status() const { return status_; }
  const Json& permissions() const { return permissions_; }
  const Json& metrics() const { return metrics_; }
  FileTransferChannel& fileTransfer() { return *fileTransfer_; }
  // Hears every status change and every change of the file channel.
  Subscription listen(std::function<void()> listener);

  // The seam that opens a route's link (the default opens a `Signal` in the role "agent").
  void setLinkOpener(LinkOpener opener) { linkOpener_ = std::move(opener); }

  // For the tools and tests.
  const AgentSignalRouter& router() const { return router_; }
  const std::vector<SourcePtr>& routes() const { return routes_; }
  const Json& iceServers() const { return iceServers_; }
  bool stopped() const { return stopped_; }
  const std::string& diagnosticFile() const { return diag_.path(); }
  std::optional<std::int64_t> generation() const { return generation_; }
  const std::optional<SessionAccess>& access() const { return access_; }
  bool setupComplete() const { return setupComplete_; }
  int pendingEnvelopes() const { return pendingEnvelopes_; }
  std::int64_t sourceWidth() const { return sourceWidth_; }
  std::int64_t sourceHeight() const { return sourceHeight_; }
  const std::optional<CaptureTarget>& currentTarget() const { return currentTarget_; }
  const std::shared_ptr<PeerConnection>& peer() const { return peer_; }
  const std::shared_ptr<NativeGate>& gate() const { return gate_; }
  const std::shared_ptr<CaptureStream>& captureStream() const { return captureStream_; }
  const std::vector<Json>& targetCatalog() const { return targetCatalog_; }
  const std::string& switchState() const { return switchState_; }
  std::int64_t geometryVersion() const { return geometryVersion_; }
  bool switching() const { return switching_; }
  int maxFps() const { return maxFps_; }
  std::optional<std::int64_t> targetHeight() const { return targetHeight_; }
  const std::shared_ptr<AdaptiveQualityController>& quality() const { return quality_; }

  // A target switch runs: input other than "release_all" is refused meanwhile. The switch raises it.
  void setSwitching(bool switching) { switching_ = switching; }

 private:
  struct Changed {};
  struct Life {};

  void update(std::string status);
  Task<void> sendStatusRecords(std::string record);
  void diagEvent(const std::string& event, const Json& data = Json());
  Task<void> connectRoute(SourcePtr source);
  void scheduleRouteRetry(const SourcePtr& source);
  void retireRoute(const SourcePtr& source, std::uint64_t epoch, const std::string& reason);
  void routeClosed(const SourcePtr& source, std::uint64_t epoch);
  Task<void> routeMessage(SourcePtr source, std::uint64_t epoch, Json message);
  Task<void> handleMessage(SourcePtr source, std::uint64_t epoch, Json message);
  void recordIceServers(const SourcePtr& source, const Json* value);
  Task<void> closeRouteConnections();
  Task<void> closeLinksAndRoutes();
  Task<void> closeSignalLinks(std::vector<std::shared_ptr<PublisherSignalLink>> links);
  Task<std::shared_ptr<PublisherSignalLink>> openSignal(LinkOpenRequest request);

  // ---- the session (publisher_session.cpp) ----
  struct Made;
  Task<void> handlePaired(SourcePtr source, std::uint64_t epoch, Json message);
  Task<void> handleAnswer(Json message);
  Task<void> handleCandidate(Json message);
  Task<void> offer(std::string peerId, std::string sessionId, std::int64_t generation);
  Task<void> closeMade(std::shared_ptr<Made> made);
  Task<void> restartIce();
  void lost(std::uint64_t sessionEpoch, const std::string& reason);
  void mediaError(std::int64_t generation, const std::string& error);
  Task<void> closePeer();
  Task<std::shared_ptr<CaptureStream>> openCapture(std::optional<std::string> sourceId, std::string kind);
  void captureGeometry(const CaptureStream& stream, const Json& target);
  void leaseTick(const std::string& sessionId);
  void idleTick(std::int64_t generation);
  Task<void> releaseAllQuietly();
  bool isCurrentGeneration(std::int64_t generation) const { return generation_ && *generation_ == generation; }

  // ---- the control channel (publisher_control.cpp) ----
  bool inputAvailable() const;
  void controlStateChanged(std::int64_t generation, const Json& target, DataChannelState state);
  void controlMessage(std::int64_t generation, const std::string& sessionId,
                      std::shared_ptr<VideoTransceiver> transceiver, DataChannelMessage message);
  void plainMessage(const std::string& type, const Json& message);
  Task<void> relayQueued(std::int64_t generation, std::string sessionId, std::shared_ptr<VideoTransceiver> transceiver,
                         std::string text);
  Task<void> relayEnvelope(std::int64_t generation, std::shared_ptr<VideoTransceiver> transceiver, std::string text);
  void denySwitchingInput(DataChannel& channel, const WireEnvelope& envelope);
  void sendControl(DataChannel& channel, const Json& message);
  // ---- capture targets (publisher_targets.cpp) ----
  Task<void> listTargets();
  Task<bool> controlDrained(std::shared_ptr<DataChannel> channel, std::optional<std::int64_t> generation);
  Task<void> switchTarget(std::string id, std::string kind);
  Task<bool> restoreCapture(std::optional<CaptureTarget> previous, std::shared_ptr<VideoSender> sender,
                            std::int64_t generation);
  void startWindowWatchdog(const std::string& kind, const std::string& rawId);
  Task<void> checkWindowAlive(std::string rawId);
  Task<void> stopCapture(std::shared_ptr<CaptureStream> stream);
  Task<void> stopCaptureQuietly(std::shared_ptr<CaptureStream> stream);
  void sendSwitchFailure(const std::string& id, const std::string& kind, bool recovered);
  void sendNativeTarget(Json geometry);
  void sendEnd(std::int64_t generation);
  // Sends on the control channel when there is one; a refused send is only logged.
  void sendIfOpen(const Json& message);
  // ---- clipboard, quality and statistics (publisher_quality.cpp) ----
  Task<void> handleClipboard(Json message);
  Task<void> applyQuality(std::optional<std::int64_t> targetHeight, std::optional<std::int64_t> maxFps);
  void recordQualityFeedback(const Json& message);
  Task<void> applyQualityDecision(QualityDecision decision);
  void resetQualityController();
  void startFpsPolicy();
  Task<void> statsTick(std::int64_t generation, std::shared_ptr<bool> statsBusy);
  void sendMediaStatus(double encodedFps);
  // The link of the active route, else of the primary.
  std::shared_ptr<PublisherSignalLink> signal() const;
  bool isRoute(const SourcePtr& source) const;
  void cancelTimer(std::optional<TimerId>& timer);

  // ---- environment ----
  PublisherEnvironment env_;
  std::unique_ptr<Clock> ownClock_;
  std::unique_ptr<TimerSource> ownTimers_;
  const Clock* clock_ = nullptr;
  TimerSource* timers_ = nullptr;
  DiagLineFile diag_;

  // ---- the publisher's fields ----
  LinkOpener linkOpener_;
  std::unique_ptr<FileTransferChannel> fileTransfer_;
  std::string status_ = "启动中";
  // One status record at a time goes to the runner; the newest one made meanwhile waits behind it.
  bool statusInFlight_ = false;
  std::optional<std::string> statusWaiting_;
  std::string signalUrl_;
  Json permissions_ = Json::object();
  Json metrics_ = Json::object();
  std::shared_ptr<DeviceIdentity> identity_;
  std::shared_ptr<CredentialStore> credentialStore_;
  AgentSignalRouter router_;
  std::vector<SourcePtr> routes_;
  // The session (idle until sessions are set up).
  std::shared_ptr<PeerConnection> peer_;
  std::shared_ptr<DataChannel> control_;
  std::shared_ptr<CaptureStream> captureStream_;
  std::shared_ptr<NativeGate> gate_;
  std::optional<TimerId> statsTimer_;
  std::optional<TimerId> inputIdleTimer_;
  std::optional<TimerId> peerDeadline_;
  std::optional<TimerId> mediaErrorTimer_;
  std::optional<TimerId> iceRefreshTimer_;
  std::optional<TimerId> windowWatchdog_;
  std::shared_ptr<VideoSender> videoSender_;
  bool mediaStill_ = false;
  std::int64_t lastFramesEncoded_ = -1;
  std::int64_t encodedDelta_ = 0;
  std::int64_t lastBytesSent_ = -1;
  std::int64_t lastFramesDropped_ = -1;
  double lastEncodeTime_ = -1;
  std::optional<MonoTime> lastStatsAt_;
  std::optional<MonoTime> lastMediaStatusAt_;
  int maxFps_ = 30;
  std::int64_t sourceWidth_ = 0;
  std::int64_t sourceHeight_ = 0;
  std::optional<std::int64_t> targetHeight_;
  MonoTime lastInputAt_{};
  double feedbackQueueMs_ = 0;
  double feedbackDropRatio_ = 0;
  double feedbackLossRatio_ = 0;
  std::int64_t feedbackBitrate_ = 0;
  std::optional<MonoTime> feedbackAt_;
  std::int64_t feedbackSeq_ = 0;
  std::shared_ptr<AdaptiveQualityController> quality_;
  std::optional<TimerId> leaseTimer_;
  std::int64_t geometryVersion_ = 1;
  bool switching_ = false;
  bool listDeferred_ = false;
  std::string switchState_ = "idle";
  std::optional<std::int64_t> generation_;
  std::int64_t routeEpoch_ = 1;
  std::optional<SessionAccess> access_;
  bool setupComplete_ = false;
  std::optional<std::string> bootstrapTargetId_;
  Json iceServers_ = Json::array();
  std::vector<IceCandidate> pendingCandidates_;
  bool remoteDescriptionSet_ = false;
  bool stopped_ = false;
  std::uint64_t peerEpoch_ = 0;
  int pendingEnvelopes_ = 0;
  SerialChain envelopeChain_;
  MonoTime lastControlAt_{};
  std::optional<CaptureTarget> currentTarget_;
  std::vector<Json> targetCatalog_;

  Broadcast<Changed> changed_;
  Subscription fileTransferChanges_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();  // callbacks hold it weakly
  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
