// The attempt, the signalling messages, the peer connection and its callbacks, readiness, disconnecting.

#include "tarvo_video_next/viewer/viewer.hpp"

#include "tarvo_video_next/diagnostics/phases.hpp"
#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/rtc/control_message.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/rtc/ice_servers.hpp"
#include "tarvo_video_next/rtc/video_renderer.hpp"

namespace tarvo {

namespace {

std::optional<std::int64_t> generationOf(const Json& message) { return json::numberOrAbsent(message, "generation"); }

Json nullable(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }

void detach(PeerConnection& peer) {
  peer.setIceCandidateHandler({});
  peer.setConnectionStateHandler({});
  peer.setDataChannelHandler({});
  peer.setTrackHandler({});
}

void detach(DataChannel& channel) {
  channel.setStateHandler({});
  channel.setMessageHandler({});
}

}  // namespace

Viewer::Viewer(ViewerDependencies dependencies, QObject* parent)
    : QObject(parent),
      deps_(std::move(dependencies)),
      clock_(*deps_.clock),
      timers_(*deps_.timers),
      renderer_(deps_.renderer),
      coordinator_(*deps_.clock) {
  auto files = deps_.files;
  if (!files.clock) files.clock = deps_.clock;
  if (!files.timers) files.timers = deps_.timers;
  fileChannel_ = std::make_unique<FileTransferChannel>(std::move(files));
}

Viewer::~Viewer() {
  tasks_.clear();
  ++run_;
  wanted_ = false;
  for (auto* timer : {&connectTimer_, &keepaliveTimer_, &statsTimer_, &iceWatchdog_, &usableTimer_, &listingTimer_,
                      &switchTimer_, &retryTimer_, &clipboardTimer_}) {
    cancelTimer(*timer);
  }
  for (auto& [seq, waiting] : awaiting_) timers_.cancel(waiting.timer);
  if (peer_) detach(*peer_);
  if (control_) detach(*control_);
  if (renderer_) renderer_->setFirstFrameHandler({});
  fileChannel_->unbind();
}

Task<void> Viewer::initialize() {
  if (renderer_) {
    auto init = renderer_->initialize();
    co_await std::move(init);
  }
}

bool Viewer::controllable() const {
  return requestedMode_ == SessionAccessMode::control && inputAvailable_ && coordinator_.inputReady() && connected_;
}
bool Viewer::clipboardAllowed() const { return access_ && access_->canUseClipboard(); }
bool Viewer::fileTransferAllowed() const { return access_ && access_->canTransferFiles(); }

// ---- small helpers ----

void Viewer::update(const std::string& status) {
  status_ = status;
  notify();
}

void Viewer::recordEvent(const std::string& name, const Json& data) {
  try {
    Diag::instance().event(name, data);
  } catch (const std::exception&) {
    // Data that cannot be encoded is not recorded.
  }
}

void Viewer::mark(const std::string& phase) {
  if (phases_) phases_->mark(phase);
}

std::int64_t Viewer::attemptMs() const {
  return std::chrono::duration_cast<Duration>(clock_.monotonic() - attemptStart_).count();
}

void Viewer::cancelTimer(std::optional<TimerId>& timer) {
  if (timer) timers_.cancel(*timer);
  timer.reset();
}

void Viewer::sendSignal(Json message) {
  if (!signal_) return;
  SignalSendScope scope;
  scope.sessionId = sessionId_;
  scope.generation = generation_;
  scope.routeEpoch = routeEpoch_;
  signal_->send(std::move(message), scope);
}

void Viewer::coordinatorRefused(std::uint64_t run) {
  if (run == run_ && coordinator_.intent() == intent_ && coordinator_.phase() == SessionPhase::failed) {
    recover(run, "连接超时");
  }
}

void Viewer::terminalLater(std::string text) {
  auto ending = terminal(std::move(text));
  tasks_.start(std::move(ending));
}

// ---- public operations ----

Task<void> Viewer::connectV2(V2Route route, SessionAccessMode mode, RouteRenewer renewer) {
  auto ending = disconnect();
  co_await std::move(ending);
  route_ = std::move(route);
  requestedMode_ = mode;
  access_.reset();
  routeRenewer_ = std::move(renewer);
  wanted_ = true;
  retries_ = 0;
  tasks_.start(start());
}

Task<void> Viewer::disconnect() {
  wanted_ = false;
  sessionEnd_.reset();
  failureCause_ = nullptr;
  ++run_;
  route_.reset();
  access_.reset();
  routeRenewer_ = nullptr;
  cancelTimer(retryTimer_);
  if (phases_ && !phases_->reported() && connecting_) {
    recordEvent("phase_report", phases_->report("cancelled"));
  }
  coordinator_.cancel();
  connecting_ = false;
  connected_ = false;
  inputAvailable_ = false;
  update("已断开");
  auto cleaning = cleanup();
  co_await std::move(cleaning);
}

Task<void> Viewer::terminal(std::string text) {
  auto ending = disconnect();
  co_await std::move(ending);
  if (!wanted_) sessionEnd_ = ViewerSessionEnd{text, nullptr};  // unless a new session began meanwhile
  update(text);
}

// ---- the attempt ----

Task<void> Viewer::start() {
  if (!wanted_) co_return;
  const std::uint64_t run = ++run_;
  candidatesSent_ = 0;
  candidatesReceived_ = 0;
  iceAttempt_ = 0;
  iceRestartPending_ = false;
  switchingTarget_ = false;
  listingTargets_ = false;
  desktopAfterListing_ = false;
  awaitingSwitchFrame_ = false;
  targetsError_.clear();
  cancelTimer(listingTimer_);
  cancelTimer(switchTimer_);
  frameWidth_ = 0;
  lastSample_ = ViewerStatsCounters{};
  feedbackSeq_ = 0;
  targets_.clear();

  phases_ = std::make_unique<PhaseRecorder>(clock_);
  mark(retries_ > 0 ? "retry_intent" : "intent");
  Json start{{"run", run},
             {"retry", retries_},
             {"relay", route_ ? Json(route_->relayId) : Json()},
             {"access", wireName(requestedMode_)}};
  recordEvent("attempt_start", start);
  intent_ = coordinator_.begin(retries_ > 0);

  inputSeq_ = 0;
  requestCounter_ = 0;
  framesDecoded_ = 0;
  frameHeight_ = 0;
  framesDropped_ = 0;
  fps_.reset();
  bitrateBps_.reset();
  rttMs_.reset();
  queueMs_.reset();
  lossRatio_.reset();
  codec_.clear();
  candidateType_.clear();
  statsLine_.clear();
  iceServers_ = Json::array();

  resetInput();
  inputReadyEpoch_ = 0;
  inputAcks_ = 0;

  connected_ = false;
  inputAvailable_ = false;
  mediaState_ = "unknown";
  connecting_ = true;
  attemptStart_ = clock_.monotonic();
  usableArmed_ = false;

  // The limit is shown as the denominator: the count runs up to it.
  update(retries_ > 0 ? "正在恢复连接（" + std::to_string(retries_) + "/" + std::to_string(kViewerRetryLimit) + "）"
                      : "正在认证");

  connectTimer_ = timers_.singleShot(kViewerConnectTimeout, [this, run] {
    connectTimer_.reset();
    recover(run, "连接超时");
  });

  if (!route_) {
    recover(run, "会话授权缺失，请重新连接");
    co_return;
  }

  Json authentication{{"ticket", route_->ticket},
                      {"account_id", route_->accountId},
                      {"device_id", route_->deviceId},
                      {"session_id", route_->sessionId}};
  SignalEnvironment environment;
  environment.clock = &clock_;
  environment.timers = &timers_;
  environment.connect = deps_.connect;
  auto onClosed = [this, run] {
    if (run != run_) return;
    Json data{{"run", run}, {"cand_out", candidatesSent_}, {"cand_in", candidatesReceived_}};
    recordEvent("signal_closed", data);
    recover(run, "信令已断开");
  };
  auto onMessage = [this, run](Json message) { return onSignal(run, std::move(message)); };
  const std::string relay = route_->relayId;

  std::shared_ptr<Signal> signal;
  std::exception_ptr error;
  try {
    auto opening = Signal::open(route_->signalUrl, std::move(authentication), std::move(onClosed),
                                std::move(onMessage), "viewer", {}, std::move(environment));
    signal = co_await std::move(opening);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (run == run_) {
      Json data{{"error", errorTypeName(error)}, {"relay", relay}};
      recordEvent("signal_open_failed", data);
      recover(run, "无法连接服务器", error);
    }
    co_return;
  }
  if (run != run_) {
    auto closing = signal->close();
    co_await std::move(closing);
    co_return;
  }
  signal_ = std::move(signal);
  mark("transport_ready");
  Json open{{"run", run}};
  recordEvent("signal_open", open);
}

// ---- signalling ----

Task<void> Viewer::onSignal(std::uint64_t run, Json message) {
  if (run != run_) co_return;
  const std::string type = message.is_object() && message.contains("type") && message["type"].is_string()
                               ? message["type"].get<std::string>()
                               : std::string();
  std::exception_ptr error;
  try {
    auto handling = handleSignal(run, message);
    co_await std::move(handling);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && run == run_) {
    Json data{{"type", type}};
    recordEvent("message_handler_error", data);
    recover(run, "视频协商失败", error);
  }
}

Task<void> Viewer::handleSignal(std::uint64_t run, const Json& message) {
  const std::string type = json::text(message, "type");
  if (type == "authenticated") {
    const Json* servers = json::find(message, "ice_servers");
    if (servers == nullptr || !servers->is_array()) throw TypeError("ice_servers is not a list");
    iceServers_ = *servers;
    mark("auth_ready");
    Json data{{"ice_servers", iceServers_.size()}};
    recordEvent("authenticated", data);
    update("认证成功，等待 Mac 在线");
  } else if (type == "paired") {
    handlePaired(run, message);
  } else if (type == "offer") {
    auto handling = handleOffer(run, message);
    co_await std::move(handling);
  } else if (type == "candidate") {
    if (generationOf(message) != generation_) co_return;
    ++candidatesReceived_;
    const Json* map = json::find(message, "candidate");
    IceCandidate candidate = readSignalCandidate(map ? *map : Json());
    if (remoteDescriptionSet_ && peer_) {
      const auto peer = peer_;
      auto adding = peer->addIceCandidate(std::move(candidate));
      co_await std::move(adding);
    } else {
      pendingRemoteCandidates_.push_back(std::move(candidate));
    }
  } else if (type == "peer_left") {
    recordEvent("peer_left");
    recover(run, "Mac 暂时离线");
  } else if (type == "end") {
    recordEvent("mac_missing_permission");
    terminalLater("Mac 缺少屏幕录制权限，请在 Mac 授权");
  } else if (type == "error") {
    const Json* code = json::find(message, "code");
    Json data{{"code", code ? *code : Json()}};
    recordEvent("server_error", data);
    const std::string c = code && code->is_string() ? code->get<std::string>() : std::string();
    if (c == "unauthorized") terminalLater("会话授权无效，请重新发起连接");
    if (c == "busy") terminalLater("已有手机连接，请先断开");
    if (c == "rate_limited") terminalLater("尝试过于频繁，请稍后重试");
    if (c == "invalid_access") terminalLater("会话权限无效，请更新应用");
  }
}

void Viewer::handlePaired(std::uint64_t run, const Json& message) {
  const Json* mode = json::find(message, "mode");
  const Json* scopes = json::find(message, "scopes");
  auto rights = SessionAccess::fromWire(mode ? *mode : Json(), scopes ? *scopes : Json());
  if (!rights || rights->mode() != requestedMode_) {
    terminalLater("会话权限不一致，请重新连接");
    return;
  }
  access_ = std::move(rights);
  if (const Json* servers = json::find(message, "ice_servers"); servers != nullptr && servers->is_array()) {
    iceServers_ = *servers;
  }
  generation_ = generationOf(message);
  if (const auto epoch = json::numberOrAbsent(message, "route_epoch")) routeEpoch_ = *epoch;
  auto id = json::textOrAbsent(message, "session_id");
  if (!id && route_) id = route_->sessionId;
  sessionId_ = id && !id->empty() ? id : std::nullopt;
  if (sessionId_ && generation_ && signal_) {
    signal_->setSessionId(sessionId_);
    SessionLease lease;
    lease.sessionId = *sessionId_;
    lease.generation = *generation_;
    lease.routeEpoch = routeEpoch_;
    lease.onLeaseLost = [this, run] { recover(run, "会话租约过期"); };
    signal_->trackSession(std::move(lease));
  }
  mark("match_ready");
  Json data{{"generation", nullable(generation_)}, {"access", wireName(requestedMode_)}};
  recordEvent("paired", data);
  update("Mac 已在线，正在建立视频通道");
}

Task<void> Viewer::handleOffer(std::uint64_t run, const Json& message) {
  if (generationOf(message) != generation_) co_return;
  mark("offer_received");
  const std::string sdp = json::textOrAbsent(message, "sdp").value_or("");
  if (!peer_) {
    Json data{{"sdp_bytes", sdp.size()}};
    recordEvent("offer_received", data);
    PeerConfiguration configuration;
    configuration.iceServers = readIceServers(iceServers_);
    configuration.iceTransportPolicy = "all";
    configuration.sdpSemantics = "unified-plan";
    configuration.bundlePolicy = "max-bundle";
    auto creating = deps_.peers->create(std::move(configuration));
    const auto peer = co_await std::move(creating);
    if (run != run_) {
      auto closing = peer->close();
      co_await std::move(closing);
      co_return;
    }
    peer_ = peer;
    installPeerCallbacks(run, peer);
    SessionDescription offer{"offer", sdp};
    auto setting = peer->setRemoteDescription(std::move(offer));
    co_await std::move(setting);
    if (run != run_) co_return;
    remoteDescriptionSet_ = true;
    auto pending = std::move(pendingRemoteCandidates_);
    pendingRemoteCandidates_.clear();
    for (auto& candidate : pending) {
      auto adding = peer->addIceCandidate(std::move(candidate));
      co_await std::move(adding);
      if (run != run_) co_return;
    }
    auto answering = sendAnswer(run);
    co_await std::move(answering);
    if (run != run_) co_return;
    startStats(run, peer);
    co_return;
  }
  const auto peer = peer_;
  SessionDescription offer{"offer", sdp};
  auto setting = peer->setRemoteDescription(std::move(offer));
  co_await std::move(setting);
  if (run != run_) co_return;
  auto answering = sendAnswer(run);
  co_await std::move(answering);
  if (run != run_) co_return;
  if (iceRestartPending_) {
    iceRestartPending_ = false;
    iceAttempt_ = 0;
    Json data{{"ms", attemptMs()}};
    recordEvent("media_recovery_ok", data);
  }
}

Task<void> Viewer::sendAnswer(std::uint64_t run) {
  const auto peer = peer_;
  auto creating = peer->createAnswer();
  SessionDescription answer = co_await std::move(creating);
  if (run != run_) co_return;
  const std::string sdp = answer.sdp;
  auto setting = peer->setLocalDescription(std::move(answer));
  co_await std::move(setting);
  if (run != run_) co_return;
  Json message{{"type", "answer"}, {"generation", nullable(generation_)}, {"sdp", sdp}};
  sendSignal(std::move(message));
  Json data{{"sdp_bytes", sdp.size()}};
  recordEvent("answer_sent", data);
  mark("answer_sent");
}

void Viewer::installPeerCallbacks(std::uint64_t run, const std::shared_ptr<PeerConnection>& peer) {
  peer->setIceCandidateHandler([this, run](IceCandidate candidate) {
    if (run != run_) return;
    ++candidatesSent_;
    if (!signal_) return;
    Json message{{"type", "candidate"}, {"generation", nullable(generation_)}, {"candidate", signalCandidate(candidate)}};
    try {
      sendSignal(std::move(message));
    } catch (const std::exception&) {
      // The session fields are not known yet: the candidate is not sent.
    }
  });
  peer->setDataChannelHandler([this, run](std::shared_ptr<DataChannel> channel) {
    if (!channel) return;
    if (run != run_) {
      channel->close();
      return;
    }
    const std::string label = channel->label();
    if (label == kControlChannelLabel) {
      bindControl(run, std::move(channel));
    } else if (label == "tarvo-files-v2") {
      fileChannel_->bind(std::move(channel), fileTransferAllowed());
    } else {
      channel->close();
    }
  });
  peer->setTrackHandler([this, run](RemoteTrackEvent event) {
    if (run != run_ || event.streams.empty() || !renderer_) return;
    renderer_->setFirstFrameHandler([this, run] { onFirstFrame(run); });
    renderer_->setSource(event.streams.front());
  });
  peer->setConnectionStateHandler(
      [this, run](PeerConnectionState state) { onPeerState(run, static_cast<int>(state)); });
}

void Viewer::onPeerState(std::uint64_t run, int value) {
  if (run != run_) return;
  const auto state = static_cast<PeerConnectionState>(value);
  Json data{{"state", toString(state)}};
  recordEvent("pc_state", data);
  if (state == PeerConnectionState::failed) {
    recover(run, "媒体连接失败");
  } else if (state == PeerConnectionState::disconnected) {
    mark("media_disconnected");
    mediaDisconnected(run);
  } else if (state == PeerConnectionState::connected) {
    mark("media_connected");
    if (iceRestartPending_) {
      iceRestartPending_ = false;
      iceAttempt_ = 0;
      Json ok{{"ms", attemptMs()}};
      recordEvent("media_recovery_ok", ok);
    }
    cancelTimer(iceWatchdog_);
  }
}

void Viewer::onFirstFrame(std::uint64_t run) {
  if (run != run_) return;
  connected_ = true;
  mark("first_frame_presented");
  Json data{{"ms", attemptMs()}, {"selected_candidate", candidateType_}};
  recordEvent("first_frame_rendered", data);
  checkFrame();
  notify();
}

void Viewer::checkFrame() {
  const auto& stream = coordinator_.stream();
  if (!connected_ || !stream) return;
  const std::uint64_t run = run_;
  if (!coordinator_.markFramePresented(stream->geometryVersion, coordinator_.ownerEpoch(), stream->streamEpoch,
                                       intent_)) {
    coordinatorRefused(run);
    if (run != run_) return;
  }
  connecting_ = false;
  cancelTimer(connectTimer_);
  if (phases_ && !phases_->reported()) {
    mark("usable");
    recordEvent("phase_report", phases_->report("usable"));
  }
  if (!usableArmed_) {
    usableArmed_ = true;
    usableTimer_ = timers_.singleShot(kViewerUsableAfter, [this, run] {
      usableTimer_.reset();
      if (run == run_ && connected_) retries_ = 0;
    });
  }
  if (requestedMode_ == SessionAccessMode::view) {
    update("已连接 · 仅观看");
  } else if (!inputNotice_.empty()) {
    update(inputNotice_);
  } else if (inputAvailable_ && coordinator_.inputReady()) {
    update("已连接 · 可操作");
  } else {
    update("已连接 · 仅查看（Mac 需要辅助功能权限）");
  }
}

Task<void> Viewer::cleanup() {
  failAwaiting();
  cancelTimer(connectTimer_);
  cancelTimer(listingTimer_);
  cancelTimer(switchTimer_);
  switchingTarget_ = false;
  listingTargets_ = false;
  desktopAfterListing_ = false;
  cancelTimer(usableTimer_);
  cancelTimer(keepaliveTimer_);
  cancelTimer(statsTimer_);
  cancelTimer(iceWatchdog_);
  auto signal = std::move(signal_);
  auto peer = std::move(peer_);
  auto control = std::move(control_);
  signal_.reset();
  peer_.reset();
  control_.reset();
  fileChannel_->unbind();
  if (renderer_) {
    renderer_->setFirstFrameHandler({});
    renderer_->setSource(nullptr);
  }
  generation_.reset();
  remoteDescriptionSet_ = false;
  pendingRemoteCandidates_.clear();
  if (signal) {
    auto closing = signal->close();
    co_await std::move(closing);
  }
  if (control) {
    detach(*control);
    control->close();
  }
  if (peer) {
    detach(*peer);
    auto closing = peer->close();
    co_await std::move(closing);
  }
}

}  // namespace tarvo
