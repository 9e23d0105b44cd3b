#include "tarvo_video_next/ui/session/session_stage.hpp"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethod>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTouchEvent>

#include "tarvo_video_next/ui/session/canvas.hpp"
#include "tarvo_video_next/ui/session/chrome.hpp"
#include "tarvo_video_next/ui/session/ime_field.hpp"
#include "tarvo_video_next/ui/session/input_surface.hpp"
#include "tarvo_video_next/ui/session/keyboard_card.hpp"
#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "tarvo_video_next/ui/session/panels/diag_panel.hpp"
#include "tarvo_video_next/ui/session/panels/display_panel.hpp"
#include "tarvo_video_next/ui/session/panels/file_transfer_panel.hpp"
#include "tarvo_video_next/ui/session/panels/small_panels.hpp"
#include "tarvo_video_next/ui/session/panels/targets_panel.hpp"
#include "tarvo_video_next/ui/session/panels_model.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"
#include "tarvo_video_next/ui/session/targets_model.hpp"

namespace tarvo {

namespace {

// The desktop's system UI: nothing to rotate or hide; the soft keyboard is the platform input method's.
class QtSystemUi : public SystemUi {
 public:
  void allowAllOrientations() override {}
  void enterStickyImmersive() override {}
  void enterEdgeToEdge() override {}
  void showSoftKeyboard() override {
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->show();
  }
};

// The system clipboard as plain text.
class QtClipboard : public Clipboard {
 public:
  std::optional<std::string> text() override {
    const QString text = QGuiApplication::clipboard()->text();
    if (text.isNull()) return std::nullopt;
    return text.toStdString();
  }
  void setText(const std::string& text) override { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); }
};

// A stage rectangle in the widget.
QRect stageLayerRect(const StageLayout& layout, StageLayerKind kind) {
  return layout.layer(kind).rect.translated(layout.stage.topLeft()).toRect();
}

}  // namespace

SessionStage::SessionStage(ViewerPort& viewer, SessionStageOptions options, QWidget* parent)
    : QWidget(parent), viewer_(viewer), options_(std::move(options)) {
  if (!options_.environment.systemUi) options_.environment.systemUi = std::make_shared<QtSystemUi>();
  if (!options_.environment.clipboard) options_.environment.clipboard = std::make_shared<QtClipboard>();
  state_ = std::make_unique<SessionStageState>(viewer_, options_.environment);
  input_ = std::make_unique<InputSurface>(*state_);
  video_ = std::make_unique<ZoomableVideo>();
  setObjectName(QStringLiteral("session-stage"));
  setAttribute(Qt::WA_AcceptTouchEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setFont(sessionFont(13));
  QPalette dark = palette();
  dark.setColor(QPalette::Window, Qt::black);
  dark.setColor(QPalette::WindowText, Qt::white);
  setPalette(dark);

  TimerSource& timers = *options_.environment.timers;
  SessionStageState& s = *state_;
  spinner_ = new Spinner(timers, static_cast<int>(kStageSpinnerSize), this);
  spinner_->setObjectName(QStringLiteral("connect-spinner"));
  capsule_ = new StatusCapsule(s, this);
  strip_ = new ScrollStrip([this](double dy) { state_->scrollStrip(dy); }, this);
  toolbar_ = new SessionToolbar(s, this);

  targetsSurface_ = new PanelSurface([this] { state_->closePanel(); }, "targets-close", this);
  targetsSurface_->setObjectName(QStringLiteral("targets-card"));
  targetsPanel_ = new TargetsPanel(s);
  targetsSurface_->addBody(targetsPanel_);
  targetsSurface_->showBody(targetsPanel_);

  panelSurface_ = new PanelSurface([this] { state_->closePanel(); }, "panel-close", this);
  panelSurface_->setObjectName(QStringLiteral("panel-card"));
  operationPanel_ = new OperationPanel(s);
  mousePanel_ = new MousePanel(s);
  shortcutsPanel_ = new ShortcutsPanel(s);
  displayPanel_ = new DisplayPanel(s);
  filesPanel_ = new FileTransferPanel(s);
  morePanel_ = new MorePanel(s);
  diagPanel_ = new DiagPanel;
  emptyPanel_ = new QWidget;
  emptyPanel_->setObjectName(QStringLiteral("empty-panel"));
  for (QWidget* body : std::initializer_list<QWidget*>{operationPanel_, mousePanel_, shortcutsPanel_, displayPanel_,
                                                       filesPanel_, morePanel_, diagPanel_, emptyPanel_}) {
    panelSurface_->addBody(body);
  }

  keyboard_ = new KeyboardCard(s, [this](std::function<void()> fn) { afterFrame(std::move(fn)); }, this);
  switchOverlay_ = new SwitchOverlay(timers, this);
  recoveryOverlay_ = new RecoveryOverlay(timers, [this] { viewer_.disconnect(); }, this);
  hint_ = new HintPill([this] { state_->hideHint(); }, this);
  tutorial_ = new TutorialOverlay([this] { state_->dismissTutorial(); }, this);
  message_ = new TransientMessage(timers, this);
  for (QWidget* w : std::initializer_list<QWidget*>{spinner_, capsule_, strip_, toolbar_, targetsSurface_, panelSurface_,
                                                    keyboard_, switchOverlay_, recoveryOverlay_, hint_, tutorial_}) {
    w->hide();
  }

  changes_ = s.listen([this] { apply(); });
  messages_ = s.listenMessages([this](const std::string& text) {
    message_->showMessage(text);
    apply();
  });
  incomingFiles_ = s.listenIncomingFiles([this](const IncomingFileQuestion& q) { askAboutIncomingFile(q); });
  incomingFilesEnded_ = s.listenIncomingFilesEnded([this](const std::string& id) { closeIncomingFileQuestion(id); });
  if (QInputMethod* im = QGuiApplication::inputMethod()) {
    QObject::connect(im, &QInputMethod::keyboardRectangleChanged, this, [this] { apply(); });
  }
  s.initState();
  apply();
}

SessionStage::~SessionStage() {
  changes_.reset();
  messages_.reset();
  incomingFiles_.reset();
  incomingFilesEnded_.reset();
  for (const TimerId id : frameTimers_) options_.environment.timers->cancel(id);
  frameTimers_.clear();
  // The children read the state and the viewer: they go first.
  const auto children = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) delete child;
  video_.reset();
  state_.reset();
}

void SessionStage::setWindowPadding(const EdgeInsets& padding) {
  padding_ = padding;
  apply();
}

void SessionStage::setDisplayFeatures(std::vector<DisplayFeature> features) {
  features_ = std::move(features);
  apply();
}

void SessionStage::setFrameSource(std::shared_ptr<VideoFrameSource> source) {
  explicitFrames_ = std::move(source);
  rendererResolved_ = false;
  video_->setSource(nullptr, {});
  apply();
}

std::vector<IncomingFileDialog*> SessionStage::incomingFileDialogs() const {
  std::vector<IncomingFileDialog*> out;
  for (const auto& d : incomingDialogs_) {
    if (d && d->isVisible()) out.push_back(d.data());
  }
  return out;
}

WindowMetrics SessionStage::currentMetrics() const {
  WindowMetrics m;
  m.size = QSizeF(size());
  m.padding = padding_;
  m.displayFeatures = features_;
  if (QInputMethod* im = QGuiApplication::inputMethod(); im != nullptr && im->isVisible() && window() != nullptr) {
    const QRectF keyboard = im->keyboardRectangle();
    if (!keyboard.isEmpty()) {
      const double top = mapFrom(window(), keyboard.topLeft().toPoint()).y();
      m.keyboardInset = std::clamp(height() - top, 0.0, static_cast<double>(height()));
    }
  }
  return m;
}

void SessionStage::resolveFrames() {
  const auto ready = [this] {
    const QRectF shown = look_.video.intersected(look_.stage);
    if (shown.isEmpty()) return;
    pictureDirty_ = true;
    update(shown.toAlignedRect());
  };
  if (explicitFrames_) {
    if (video_->source() != explicitFrames_) video_->setSource(explicitFrames_, ready);
    return;
  }
  const std::shared_ptr<VideoRenderer> renderer = viewer_.renderer();
  if (rendererResolved_ && renderer == renderer_) return;
  renderer_ = renderer;
  rendererResolved_ = true;
  video_->setSource(options_.frames && renderer ? options_.frames(renderer) : nullptr, ready);
}

void SessionStage::afterFrame(std::function<void()> fn) {
  auto slot = std::make_shared<TimerId>(0);
  *slot = options_.environment.timers->singleShot(Duration{0}, [this, slot, fn = std::move(fn)] {
    frameTimers_.erase(*slot);
    fn();
  });
  frameTimers_.insert(*slot);
}

void SessionStage::askAboutIncomingFile(const IncomingFileQuestion& question) {
  auto* dialog = new IncomingFileDialog(
      question, [this, id = question.transferId](bool accept) { state_->answerIncomingFile(id, accept); }, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  incomingDialogs_.erase(std::remove_if(incomingDialogs_.begin(), incomingDialogs_.end(),
                                        [](const QPointer<IncomingFileDialog>& d) { return d.isNull(); }),
                         incomingDialogs_.end());
  incomingDialogs_.emplace_back(dialog);
  dialog->open();
}

void SessionStage::closeIncomingFileQuestion(const std::string& transferId) {
  for (const auto& dialog : incomingDialogs_) {
    if (dialog && dialog->transferId() == transferId) dialog->closeUnanswered();
  }
}

void SessionStage::apply() {
  if (applying_) {
    applyAgain_ = true;
    return;
  }
  applying_ = true;
  for (int round = 0; round < 4; ++round) {
    applyAgain_ = false;
    applyNow();
    if (!applyAgain_) break;
  }
  applying_ = false;
}

void SessionStage::applyNow() {
  resolveFrames();
  layout_ = layOutStage(*state_, currentMetrics());
  SessionStageState& s = *state_;
  const QPoint o = layout_.stage.topLeft().toPoint();
  const bool portrait = layout_.portrait;
  const auto present = [&](StageLayerKind kind) { return layout_.layer(kind).present && !layout_.stage.isEmpty(); };

  // Spinner.
  if (present(StageLayerKind::spinner)) spinner_->setGeometry(stageLayerRect(layout_, StageLayerKind::spinner));
  spinner_->setVisible(present(StageLayerKind::spinner));

  // Status capsule.
  capsule_->apply(capsuleModel(viewer_, s.viewOnly()));
  capsule_->move(o + QPoint(12, 10));
  capsule_->setVisible(present(StageLayerKind::statusCapsule));

  // Scroll strip.
  if (present(StageLayerKind::scrollStrip)) strip_->setGeometry(stageLayerRect(layout_, StageLayerKind::scrollStrip));
  strip_->setVisible(present(StageLayerKind::scrollStrip));

  // Toolbar.
  if (present(StageLayerKind::toolbar)) {
    const ToolbarModel model = toolbarModel(s, layout_.toolbarHorizontal);
    toolbar_->apply(model);
    QRect r = stageLayerRect(layout_, StageLayerKind::toolbar);
    if (layout_.layer(StageLayerKind::toolbar).anchor == LayerAnchor::bottomCentre) {
      const int width = std::min(toolbar_->sizeHint().width(), r.width());
      r = QRect(r.center().x() - width / 2, r.y(), width, r.height());
    }
    if (toolbar_->geometry() != r) {
      toolbar_->setGeometry(r);
      toolbar_->apply(model);
    }
  }
  toolbar_->setVisible(present(StageLayerKind::toolbar));

  // Targets panel.
  if (present(StageLayerKind::targetsPanel)) {
    targetsPanel_->apply(targetsPanelModel(s));
    targetsSurface_->place(stageLayerRect(layout_, StageLayerKind::targetsPanel), panelSurfaceModel(true, portrait));
    targetsSurface_->refit();
  }
  targetsSurface_->setVisible(present(StageLayerKind::targetsPanel));

  // The other panels.
  if (present(StageLayerKind::otherPanel)) {
    QWidget* body = emptyPanel_;
    switch (panelBodyKind(s.panel)) {
      case PanelBodyKind::operation:
        operationPanel_->apply(operationPanelModel(s));
        body = operationPanel_;
        break;
      case PanelBodyKind::mouse:
        mousePanel_->apply(mousePanelModel(s));
        body = mousePanel_;
        break;
      case PanelBodyKind::shortcuts:
        shortcutsPanel_->apply(shortcutsPanelModel(s));
        body = shortcutsPanel_;
        break;
      case PanelBodyKind::display:
        displayPanel_->apply(displayPanelModel(s));
        body = displayPanel_;
        break;
      case PanelBodyKind::files:
        filesPanel_->apply(viewer_.fileChannel());
        body = filesPanel_;
        break;
      case PanelBodyKind::more:
        morePanel_->apply(morePanelModel(s));
        body = morePanel_;
        break;
      case PanelBodyKind::diag:
        diagPanel_->apply(diagPanelModel(viewer_));
        body = diagPanel_;
        break;
      default:
        break;
    }
    panelSurface_->showBody(body);
    panelSurface_->place(stageLayerRect(layout_, StageLayerKind::otherPanel), panelSurfaceModel(false, portrait));
    panelSurface_->refit();
  }
  panelSurface_->setVisible(present(StageLayerKind::otherPanel));

  // Keyboard card.
  const bool keyboardShown = present(StageLayerKind::keyboardPanel);
  if (keyboardShown) {
    keyboard_->apply(keyboardPanelModel(s));
    keyboard_->setGeometry(stageLayerRect(layout_, StageLayerKind::keyboardPanel));
  }
  keyboard_->setVisible(keyboardShown);
  MobileImeInput* field = keyboard_->imeField();
  const bool imeShown = keyboardShown && s.kbKind == 0;
  const int focusRequests = s.hasIme() ? s.ime().focusRequests() : 0;
  if (imeShown && (!imeShown_ || focusRequests != imeFocusRequests_)) field->setFocus(Qt::OtherFocusReason);
  if (!imeShown && imeShown_ && (field->hasFocus() || focusWidget() == field)) setFocus(Qt::OtherFocusReason);
  imeShown_ = imeShown;
  imeFocusRequests_ = focusRequests;

  // Overlays.
  const QRect whole = layout_.stage.toRect();
  if (present(StageLayerKind::switchOverlay)) switchOverlay_->setGeometry(whole);
  switchOverlay_->setVisible(present(StageLayerKind::switchOverlay));
  if (present(StageLayerKind::recoveryOverlay)) recoveryOverlay_->setGeometry(whole);
  recoveryOverlay_->setVisible(present(StageLayerKind::recoveryOverlay));
  if (present(StageLayerKind::openingHint)) {
    hint_->apply(openingHintText(portrait));
    const QPointF at = layout_.layer(StageLayerKind::openingHint).rect.topLeft() + layout_.stage.topLeft();
    hint_->move(QPoint(static_cast<int>(at.x()) - hint_->width() / 2, static_cast<int>(at.y()) - hint_->height()));
  }
  hint_->setVisible(present(StageLayerKind::openingHint));
  if (present(StageLayerKind::gestureTutorial)) {
    tutorial_->apply(tutorialModel(s.mode));
    tutorial_->setGeometry(whole);
  }
  tutorial_->setVisible(present(StageLayerKind::gestureTutorial));
  if (message_->isVisibleTo(this)) {
    const QSize m = message_->sizeHint();
    message_->setGeometry(o.x() + (whole.width() - m.width()) / 2, o.y() + whole.height() - m.height() - 24, m.width(),
                          m.height());
    message_->raise();
  }

  // What the stage paints itself.
  CanvasLook look;
  look.stage = layout_.stage;
  look.video = layout_.video.translated(layout_.stage.topLeft());
  look.contain = s.fitContain;
  if (present(StageLayerKind::pointerArrow)) {
    look.arrowTip = layout_.layer(StageLayerKind::pointerArrow).rect.topLeft() + layout_.stage.topLeft();
  }
  if (present(StageLayerKind::touchRing)) {
    look.ringAt = layout_.layer(StageLayerKind::touchRing).rect.center() + layout_.stage.topLeft();
  }
  applyCanvas(look);
}

void SessionStage::applyCanvas(const CanvasLook& look) {
  const bool whole = !lookPainted_ || look.stage != look_.stage || look.video != look_.video ||
                     look.contain != look_.contain;
  if (whole) {
    pictureDirty_ = true;
    update();
  } else {
    if (look.arrowTip != look_.arrowTip) {
      if (look_.arrowTip) update(pointerArrowDamage(*look_.arrowTip).toAlignedRect());
      if (look.arrowTip) update(pointerArrowDamage(*look.arrowTip).toAlignedRect());
    }
    if (look.ringAt != look_.ringAt) {
      if (look_.ringAt) update(touchRingDamage(*look_.ringAt).toAlignedRect());
      if (look.ringAt) update(touchRingDamage(*look.ringAt).toAlignedRect());
    }
  }
  look_ = look;
  lookPainted_ = true;
}

void SessionStage::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), Qt::black);
  if (layout_.stage.isEmpty()) return;
  p.save();
  p.setClipRect(layout_.stage);
  // A new picture is taken only by a paint that repaints the whole picture (one asked for by a new frame or
  // a change of the picture's place), never by one that repaints the arrow or the ring alone.
  video_->paint(p, look_.video, look_.contain, layout_.stage, std::exchange(pictureDirty_, false));
  if (look_.ringAt) paintTouchRing(p, *look_.ringAt);
  if (look_.arrowTip) paintPointerArrow(p, *look_.arrowTip);
  p.restore();
}

void SessionStage::resizeEvent(QResizeEvent*) { apply(); }

void SessionStage::showEvent(QShowEvent*) {
  QWidget* focused = focusWidget();
  if (focused == nullptr || !isAncestorOf(focused)) setFocus(Qt::OtherFocusReason);
}

bool SessionStage::touchLandsOnChrome(const QTouchEvent& event) const {
  for (const QEventPoint& point : event.points()) {
    if (point.state() != QEventPoint::Pressed) continue;
    if (childAt(point.position().toPoint()) != nullptr) return true;
  }
  return false;
}

bool SessionStage::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::TouchBegin: {
      auto* touch = static_cast<QTouchEvent*>(e);
      if (touchLandsOnChrome(*touch)) {
        // Not ours: Qt hands the touch to the control as mouse events.
        e->ignore();
        return true;
      }
      input_->touch(*touch, origin());
      e->accept();
      return true;
    }
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
      input_->touch(*static_cast<QTouchEvent*>(e), origin());
      e->accept();
      return true;
    case QEvent::NativeGesture:
      e->ignore();
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      // Physical keys are not for the remote computer; the window may have them.
      e->ignore();
      return true;
    default:
      return QWidget::event(e);
  }
}

void SessionStage::routeMouse(QMouseEvent* event) {
  // Touches reach the stage as touch events; mouse events Qt made of them are not sent twice.
  if (event->source() != Qt::MouseEventNotSynthesized &&
      pointerDeviceOf(event->device()) == PointerDevice::touch) {
    event->ignore();
    return;
  }
  input_->mouse(*event, origin());
  event->accept();
}

void SessionStage::mousePressEvent(QMouseEvent* event) { routeMouse(event); }
void SessionStage::mouseReleaseEvent(QMouseEvent* event) { routeMouse(event); }
void SessionStage::mouseDoubleClickEvent(QMouseEvent* event) { routeMouse(event); }
void SessionStage::mouseMoveEvent(QMouseEvent* event) { routeMouse(event); }

void SessionStage::wheelEvent(QWheelEvent* event) {
  input_->wheel(*event, origin());
  event->accept();
}

}  // namespace tarvo
