#include "tarvo_video_next/ui/session/stage_state.hpp"

#include <algorithm>
#include <cmath>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/rtc/session_access.hpp"
#include "tarvo_video_next/ui/session/keyboard_model.hpp"
#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "tarvo_video_next/ui/session/number_text.hpp"
#include "tarvo_video_next/ui/session/touch_controller.hpp"

namespace tarvo {

namespace {

Completion<bool> stageAnswerNow(bool value) {
  Completion<bool> c;
  c.set(value);
  return c;
}

const char* const kImeUnconfirmedText = "输入未确认，请检查连接和电脑输入框；确认未出现后可重试";
const char* const kClipboardReading = "正在读取 Mac 剪贴板…";

// A stored bool as the preferences hold it; nothing when the text is not one.
std::optional<bool> storedBool(const std::string& text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

}  // namespace

const char* inputModeLabel(InputMode mode) {
  switch (mode) {
    case InputMode::pointer:
      return "指针模式";
    case InputMode::touchpad:
      return "触控板模式";
    case InputMode::direct:
      return "触摸直控";
  }
  return "";
}

SessionStageState::SessionStageState(ViewerPort& viewer, StageEnvironment environment)
    : viewer_(viewer), environment_(std::move(environment)) {
  if (environment_.clock == nullptr || environment_.timers == nullptr) {
    throw ArgumentError("The session screen needs a clock and a timer source");
  }
  if (!environment_.systemUi) environment_.systemUi = std::make_shared<DesktopSystemUi>();
}

SessionStageState::~SessionStageState() {
  dispose();
  tasks_.clear();
}

Subscription SessionStageState::listen(std::function<void()> changed) {
  return changes_.listen([fn = std::move(changed)](const int&) { fn(); });
}
Subscription SessionStageState::listenCursor(std::function<void(QPointF)> moved) {
  return cursorMoves_.listen(std::move(moved));
}
Subscription SessionStageState::listenMessages(std::function<void(const std::string&)> message) {
  return messages_.listen(std::move(message));
}
Subscription SessionStageState::listenIncomingFiles(std::function<void(const IncomingFileQuestion&)> question) {
  return incomingFiles_.listen(std::move(question));
}
Subscription SessionStageState::listenIncomingFilesEnded(std::function<void(const std::string&)> ended) {
  return incomingFilesEnded_.listen(std::move(ended));
}

void SessionStageState::changed() { changes_.publish(0); }

// ---- lifecycle ----

void SessionStageState::initState() {
  if (mounted_ || disposed_) return;
  mounted_ = true;
  environment_.systemUi->allowAllOrientations();
  environment_.systemUi->enterStickyImmersive();
  hintTimer_ = environment_.timers->singleShot(kStageHintDuration, [this] {
    hintTimer_.reset();
    if (!mounted_) return;
    hintVisible = false;
    changed();
  });
  viewerSubscription_ = viewer_.listen([this] { onViewer(); });
  bindFileChannel();
  loadModePref();
}

void SessionStageState::dispose() {
  if (!mounted_) return;
  mounted_ = false;
  disposed_ = true;
  viewerSubscription_.reset();
  fileSubscription_.reset();
  cancelTimer(hintTimer_);
  cancelTimer(disarmTimer_);
  for (const TimerId id : frameTimers_) environment_.timers->cancel(id);
  frameTimers_.clear();
  imeSubscription_.reset();
  if (ime_) ime_->dispose();
  environment_.systemUi->allowAllOrientations();
  environment_.systemUi->enterEdgeToEdge();
}

void SessionStageState::cancelTimer(std::optional<TimerId>& timer) {
  if (timer) environment_.timers->cancel(*timer);
  timer.reset();
}

void SessionStageState::afterFrame(std::function<void()> fn) {
  auto slot = std::make_shared<TimerId>(0);
  *slot = environment_.timers->singleShot(Duration{0}, [this, slot, fn = std::move(fn)] {
    frameTimers_.erase(*slot);
    fn();
  });
  frameTimers_.insert(*slot);
}

void SessionStageState::onViewer() {
  if (!mounted_) return;
  const bool connected = viewer_.connected();
  if (viewer_.targetId() != lastTargetId || !connected) {
    ime().reset();
    lastTargetId = viewer_.targetId();
  }
  const QPointF remote(viewer_.cursorX(), viewer_.cursorY());
  if (remote != cursor) {
    cursor = remote;
    cursorMoves_.publish(cursor);
  }
  if (connected && !prefsApplied) {
    prefsApplied = true;
    applyPrefs();
  }
  if (!connected && !viewer_.connecting()) {
    ctrlLatched = altLatched = shiftLatched = cmdLatched = false;
    threeFingerDrag = false;
    directDragging = false;
  }
  followClipboardRequest();
  changed();
}

void SessionStageState::loadModePref() {
  if (!environment_.preferences) return;
  std::optional<std::string> stored;
  try {
    stored = environment_.preferences->getString("pref.mode");
  } catch (...) {
    return;
  }
  if (!mounted_ || !stored) return;
  if (*stored == "pointer") {
    mode = InputMode::pointer;
  } else if (*stored == "touchpad") {
    mode = InputMode::touchpad;
  } else {
    mode = InputMode::direct;
  }
  if (mode != InputMode::pointer) tutorialVisible = true;
  changed();
}

void SessionStageState::applyPrefs() {
  if (!environment_.preferences) return;
  std::string quality = "auto", fps = "auto";
  bool ring = true;
  try {
    const auto& store = *environment_.preferences;
    quality = store.getString("pref.quality").value_or("auto");
    fps = store.getString("pref.fps").value_or("auto");
    if (const auto stored = store.getString("pref.ring")) {
      const auto value = storedBool(*stored);
      if (!value) return;  // not a bool: a failed read, the defaults stay
      ring = *value;
    }
  } catch (...) {
    return;
  }
  if (!mounted_) return;
  touchRing = ring;
  if (quality == "720" || fps == "60") {
    viewer_.setQuality(fps == "60" ? std::optional<int>(60) : std::nullopt,
                       quality == "720" ? std::optional<int>(146) : std::nullopt);
  }
}

// ---- derived values ----

bool SessionStageState::viewOnly() const { return viewer_.requestedMode() == SessionAccessMode::view; }

bool SessionStageState::fileTransferAllowed() const {
  const SessionAccess* access = viewer_.access();
  return access != nullptr && access->hasScope("file");
}

bool SessionStageState::recovering() const {
  return prefsApplied && !viewer_.switchingTarget() && !viewer_.connected() &&
         (viewer_.connecting() || viewer_.waitingToRetry() || viewer_.sessionActive());
}

double SessionStageState::kbWidth() const { return keyboardCardWidth(kbExpanded, stageWidth); }

double SessionStageState::kbHeight() const {
  return keyboardCardHeight(kbKind, phoneKeyboardVisible(), imeFailedCount());
}

std::size_t SessionStageState::imeFailedCount() const { return ime_ ? ime_->failedCount() : 0; }

QPointF SessionStageState::videoTopLeft(QSizeF size) const {
  return QPointF((stageWidth - size.width() * zoom) / 2 + pan.x(), (stageHeight - size.height() * zoom) / 2 + pan.y());
}

std::optional<QPointF> SessionStageState::videoLocal(QPointF position, QSizeF size) const {
  const QPointF q = (position - videoTopLeft(size)) / zoom;
  if (q.x() >= 0 && q.x() <= size.width() && q.y() >= 0 && q.y() <= size.height()) return q;
  return std::nullopt;
}

// ---- parts made on first use ----

TouchGestureController& SessionStageState::gestures() {
  if (!gestures_) {
    TouchGestureController::Callbacks callbacks;
    callbacks.move = [this](QPointF d) {
      const double width = videoSize.width() * zoom, height = videoSize.height() * zoom;
      if (width <= 0 || height <= 0) return;
      viewer_.move(viewer_.cursorX() + d.x() / width, viewer_.cursorY() + d.y() / height);
    };
    callbacks.drag = [this] { (void)viewer_.button("left", true); };
    callbacks.dragEnd = [this] { (void)viewer_.button("left", false); };
    callbacks.click = [this](bool right) { viewer_.click(right); };
    gestures_ = std::make_unique<TouchGestureController>(std::move(callbacks));
  }
  return *gestures_;
}

MobileImeController& SessionStageState::ime() {
  if (!ime_) {
    ime_ = std::make_unique<MobileImeController>(
        [this](const std::string& text) { return viewOnly() ? stageAnswerNow(false) : viewer_.text(text); },
        [this](std::int64_t code) { return viewOnly() ? stageAnswerNow(false) : viewer_.keyApplied(code); },
        [this] { imeFailure(); });
    imeSubscription_ = ime_->listen([this] { changed(); });
  }
  return *ime_;
}

void SessionStageState::imeFailure() {
  if (!mounted_) return;
  const std::string& notice = viewer_.inputNotice();
  messages_.publish(notice.empty() ? std::string(kImeUnconfirmedText) : notice);
}

// ---- layout ----

void SessionStageState::laidOut(double width, double height, QSizeF video) {
  stageWidth = width;
  stageHeight = height;
  videoSize = video;
}

void SessionStageState::updateZoom(QPointF focal, QSizeF size, double distance) {
  double ratio = pinchStartDistance > 0 ? distance / pinchStartDistance : 1;
  if (!std::isfinite(ratio)) ratio = 1;
  zoom = std::clamp(pinchStartZoom * ratio, kStageMinZoom, kStageMaxZoom);
  if (zoom != 1.0) {
    const QPointF c(stageWidth / 2, stageHeight / 2);
    pan = (focal - c) - (pinchStartFocal - c - pinchStartPan) * (zoom / pinchStartZoom);
  } else {
    pan = QPointF(0, 0);
  }
  clampPan(size);
  changed();
}

void SessionStageState::clampPan(QSizeF size) {
  const double mx = std::max(0.0, (size.width() * zoom - size.width()) / 2);
  const double my = std::max(0.0, (size.height() * zoom - size.height()) / 2);
  const double x = std::isfinite(pan.x()) ? std::clamp(pan.x(), -mx, mx) : 0;
  const double y = std::isfinite(pan.y()) ? std::clamp(pan.y(), -my, my) : 0;
  pan = QPointF(x, y);
}

const QPointF* SessionStageState::pointer(std::int64_t id) const {
  for (const auto& [pid, at] : pointers) {
    if (pid == id) return &at;
  }
  return nullptr;
}

void SessionStageState::setPointer(std::int64_t id, QPointF position) {
  for (auto& [pid, at] : pointers) {
    if (pid == id) {
      at = position;
      return;
    }
  }
  pointers.emplace_back(id, position);
}

void SessionStageState::removePointer(std::int64_t id) {
  pointers.erase(std::remove_if(pointers.begin(), pointers.end(), [id](const auto& p) { return p.first == id; }),
                 pointers.end());
}

// ---- chrome ----

void SessionStageState::onPanelSelect(SessionPanel requested) {
  if (viewOnly() && (requested == SessionPanel::keyboard || requested == SessionPanel::targets)) return;
  if (requested == SessionPanel::files && !fileTransferAllowed()) return;
  if (requested == SessionPanel::targets) {
    targetQuery.clear();
    targetFilter = TargetFilter::all;
    thumbnailCache.clear();
    viewer_.listTargets();
  }
  if (panel == SessionPanel::keyboard || requested == SessionPanel::keyboard) ime().reset();
  panel = requested;
  changed();
}

void SessionStageState::setPanel(SessionPanel value) {
  panel = value;
  changed();
}

void SessionStageState::showDesktop() {
  panel = SessionPanel::none;
  changed();
  viewer_.showDesktop();
}

void SessionStageState::toggleToolbar() {
  toolbarCollapsed = !toolbarCollapsed;
  changed();
}

void SessionStageState::tapCapsule() {
  panel = panel == SessionPanel::diag ? SessionPanel::none : SessionPanel::diag;
  changed();
}

void SessionStageState::scrollStrip(double dy) {
  if (viewOnly()) return;
  (void)viewer_.scroll(0, roundHalfAway(-dy * 5));
}

void SessionStageState::hideHint() {
  hintVisible = false;
  changed();
}

void SessionStageState::showTutorial() {
  tutorialVisible = true;
  panel = SessionPanel::none;
  changed();
}

void SessionStageState::dismissTutorial() {
  tutorialVisible = false;
  changed();
}

// ---- small panels ----

void SessionStageState::setMode(InputMode value) {
  mode = value;
  panel = SessionPanel::none;
  pointers.clear();
  if (value != InputMode::pointer) tutorialVisible = true;
  changed();
}

void SessionStageState::setShowLocalCursor(bool on) {
  showLocalCursor = on;
  changed();
}

void SessionStageState::setTouchRing(bool on) {
  touchRing = on;
  changed();
}

bool SessionStageState::latched(LatchedModifier modifier) const {
  switch (modifier) {
    case LatchedModifier::command:
      return cmdLatched;
    case LatchedModifier::control:
      return ctrlLatched;
    case LatchedModifier::option:
      return altLatched;
    case LatchedModifier::shift:
      return shiftLatched;
  }
  return false;
}

void SessionStageState::toggleLatch(LatchedModifier modifier) {
  switch (modifier) {
    case LatchedModifier::command:
      cmdLatched = !cmdLatched;
      break;
    case LatchedModifier::control:
      ctrlLatched = !ctrlLatched;
      break;
    case LatchedModifier::option:
      altLatched = !altLatched;
      break;
    case LatchedModifier::shift:
      shiftLatched = !shiftLatched;
      break;
  }
  changed();
}

void SessionStageState::keyWithMods(std::int64_t code) {
  if (viewOnly()) return;
  std::vector<std::string> modifiers;
  if (ctrlLatched) modifiers.emplace_back("control");
  if (altLatched) modifiers.emplace_back("option");
  if (shiftLatched) modifiers.emplace_back("shift");
  if (cmdLatched) modifiers.emplace_back("command");
  if (modifiers.empty()) {
    viewer_.key(code);
  } else {
    viewer_.keyWithModifiers(code, modifiers);
  }
}

void SessionStageState::commandCombo(std::int64_t code) {
  if (viewOnly()) return;
  viewer_.keyWithModifiers(code, {"command"});
}

void SessionStageState::rightClick() {
  if (!viewOnly()) viewer_.click(true);
}

void SessionStageState::escapeKey() {
  if (!viewOnly()) viewer_.key(53);
}

void SessionStageState::copyToPhone() {
  const SessionAccess* access = viewer_.access();
  if (access == nullptr || !access->canUseClipboard()) return;
  if (viewer_.clipboardStatus().find("正在") != std::string::npos) return;
  clipboardRequest_ = 1;
  viewer_.copySelectionToPhone();
}

void SessionStageState::followClipboardRequest() {
  if (clipboardRequest_ == 0) return;
  if (!viewer_.connected()) {
    clipboardRequest_ = 0;  // the answer cannot come on a channel that is gone
    return;
  }
  const std::string& status = viewer_.clipboardStatus();
  if (clipboardRequest_ == 1) {
    if (status == kClipboardReading) clipboardRequest_ = 2;
    if (status == "本次会话未授权剪贴板") clipboardRequest_ = 0;
    return;
  }
  if (status == "已读取 Mac 剪贴板") {
    clipboardRequest_ = 0;
    const std::string& text = viewer_.clipboardText();
    if (!text.empty() && environment_.clipboard) environment_.clipboard->setText(text);
  } else if (status == "Mac 剪贴板为空" || status == "剪贴板操作失败" || status == "本次会话未授权剪贴板") {
    clipboardRequest_ = 0;
  }
}

void SessionStageState::pasteToMac() {
  if (!viewer_.clipboardAllowed()) return;
  std::optional<std::string> text;
  if (environment_.clipboard) text = environment_.clipboard->text();
  viewer_.clipboardToMac(text.value_or(""));
}

void SessionStageState::reportDiagnostics() {
  viewer_.reportNow();
  panel = SessionPanel::none;
  changed();
}

void SessionStageState::tapDisconnect() {
  if (disconnectArmed) {
    viewer_.disconnect();
    return;
  }
  disconnectArmed = true;
  changed();
  cancelTimer(disarmTimer_);
  disarmTimer_ = environment_.timers->singleShot(kStageDisarmDelay, [this] {
    disarmTimer_.reset();
    if (!mounted_) return;
    disconnectArmed = false;
    changed();
  });
}

// ---- display panel ----

void SessionStageState::setFitContain(bool contain) {
  fitContain = contain;
  changed();
}

void SessionStageState::applyQuality(int scale) {
  qualityScale = scale;
  viewer_.setQuality(std::nullopt, scale);
  changed();
}

void SessionStageState::applyFps(int fps) {
  fpsCap = fps;
  viewer_.setQuality(fps, std::nullopt);
  changed();
}

// ---- keyboard card ----

void SessionStageState::chooseKeyboardPage(int kind) {
  ime().reset();
  kbKind = kind == 1 ? 1 : 0;
  changed();
}

void SessionStageState::toggleKeyboardSize() {
  kbExpanded = !kbExpanded;
  changed();
}

void SessionStageState::closeKeyboard() {
  ime().reset();
  panel = SessionPanel::none;
  changed();
}

void SessionStageState::dragKeyboard(QPointF delta) {
  kbOffset += delta;
  changed();
}

void SessionStageState::openPhoneKeyboard() {
  ime().requestFocus();
  phoneKeyboardRequested_ = true;
}

void SessionStageState::phoneKeyboardFrameDrawn() {
  if (!phoneKeyboardRequested_) return;
  phoneKeyboardRequested_ = false;
  if (mounted_ && panel == SessionPanel::keyboard && kbKind == 0) environment_.systemUi->showSoftKeyboard();
}

// ---- incoming files ----

void SessionStageState::bindFileChannel() {
  FileTransferChannel* channel = viewer_.fileChannel();
  if (channel == nullptr) return;
  fileSubscription_ = channel->listen([this] { onFileTransferUpdate(); });
}

void SessionStageState::onFileTransferUpdate() {
  if (!mounted_) return;
  FileTransferChannel* channel = viewer_.fileChannel();
  if (channel == nullptr) return;
  // A question whose offer has ended (withdrawn, the channel closed, the transfer failed) closes unanswered.
  if (const auto ended = offerQuestion_.ended(*channel)) incomingFilesEnded_.publish(*ended);
  const auto& offer = channel->incomingOffer();
  if (const FileTransferOffer* asked = offerQuestion_.toAsk(*channel)) {
    IncomingFileQuestion question{asked->transferId, asked->name, asked->size};
    afterFrame([this, question] {
      if (!mounted_) return;
      FileTransferChannel* current = viewer_.fileChannel();
      if (current != nullptr && offerQuestion_.opening(*current, question.transferId)) {
        incomingFiles_.publish(question);
      }
    });
  } else if (channel->phase() == FileTransferPhase::received && offer && offer->transferId != lastReceivedTransferId) {
    lastReceivedTransferId = offer->transferId;
    afterFrame([this] {
      if (!mounted_) return;
      FileTransferChannel* current = viewer_.fileChannel();
      if (current != nullptr && current->receivedFile()) tasks_.start(current->saveReceived());
    });
  }
  changed();
}

void SessionStageState::answerIncomingFile(const std::string& transferId, bool accept) {
  if (!mounted_) return;
  FileTransferChannel* channel = viewer_.fileChannel();
  if (channel == nullptr) return;
  switch (offerQuestion_.answered(*channel, transferId, accept)) {
    case IncomingOfferQuestion::Answer::accept:
      tasks_.start(channel->acceptIncoming());
      break;
    case IncomingOfferQuestion::Answer::reject:
      channel->rejectIncoming();
      break;
    case IncomingOfferQuestion::Answer::none:
      return;
  }
  changed();
}

}  // namespace tarvo
