#pragma once

// SessionStage: the full-window session screen. A black widget that paints the remote picture (zoomed,
// panned, contain or cover), the local pointer arrow and the touch ring, and places its controls from the
// layer rectangles of the stage layout: status capsule, scroll strip, toolbar, panel cards, keyboard card,
// spinner, target-switch and recovery overlays, opening hint, gesture tutorial and transient messages.
// Everything is built once and brought up to date in place after every change of the state or the viewer,
// so focus, the IME composition and scroll positions survive. Touches, mouse and wheel events on the video
// go to the input router; key events are left to the window.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QPointer>
#include <QWidget>

class QTouchEvent;

#include "tarvo_video_next/ui/session/stage_layout.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"

namespace tarvo {

class DiagPanel;
class DisplayPanel;
class FileTransferPanel;
class HintPill;
class IncomingFileDialog;
class InputSurface;
class KeyboardCard;
class MorePanel;
class MousePanel;
class OperationPanel;
class PanelSurface;
class RecoveryOverlay;
class ScrollStrip;
class SessionToolbar;
class ShortcutsPanel;
class Spinner;
class StatusCapsule;
class SwitchOverlay;
class TargetsPanel;
class TransientMessage;
class TutorialOverlay;
class VideoFrameSource;
class VideoRenderer;
class ZoomableVideo;

struct SessionStageOptions {
  // The clock and timers are required; the rest falls back to nothing stored, the system clipboard and the
  // platform's input method.
  StageEnvironment environment;
  // Finds the pictures of the viewer's renderer; empty, or nothing returned: the video stays black.
  std::function<std::shared_ptr<VideoFrameSource>(const std::shared_ptr<VideoRenderer>&)> frames;
};

class SessionStage : public QWidget {
 public:
  SessionStage(ViewerPort& viewer, SessionStageOptions options, QWidget* parent = nullptr);
  ~SessionStage() override;
  SessionStage(const SessionStage&) = delete;
  SessionStage& operator=(const SessionStage&) = delete;

  SessionStageState& state() { return *state_; }
  const StageLayout& layout() const { return layout_; }
  InputSurface& inputSurface() { return *input_; }

  // The window's safe-area insets and display features (hinges); the desktop has neither.
  void setWindowPadding(const EdgeInsets& padding);
  void setDisplayFeatures(std::vector<DisplayFeature> features);
  // Paints pictures from `source` in place of the viewer's renderer (nothing: back to the renderer's).
  void setFrameSource(std::shared_ptr<VideoFrameSource> source);

  // The questions about incoming files still open.
  std::vector<IncomingFileDialog*> incomingFileDialogs() const;
  // Brings every child up to date now (it happens after every change by itself).
  void apply();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  // What the stage itself paints; a change of one part repaints only what it touches.
  struct CanvasLook {
    QRectF stage;
    QRectF video;
    bool contain = true;
    std::optional<QPointF> arrowTip;
    std::optional<QPointF> ringAt;
  };
  WindowMetrics currentMetrics() const;
  void applyNow();
  void applyCanvas(const CanvasLook& look);
  void resolveFrames();
  void afterFrame(std::function<void()> fn);
  void askAboutIncomingFile(const IncomingFileQuestion& question);
  void closeIncomingFileQuestion(const std::string& transferId);
  void routeMouse(QMouseEvent* event);
  bool touchLandsOnChrome(const QTouchEvent& event) const;
  QPointF origin() const { return layout_.stage.topLeft(); }

  ViewerPort& viewer_;
  SessionStageOptions options_;
  std::unique_ptr<SessionStageState> state_;
  std::unique_ptr<InputSurface> input_;
  std::unique_ptr<ZoomableVideo> video_;
  std::shared_ptr<VideoFrameSource> explicitFrames_;
  std::shared_ptr<VideoRenderer> renderer_;
  bool rendererResolved_ = false;
  EdgeInsets padding_;
  std::vector<DisplayFeature> features_;
  StageLayout layout_;
  CanvasLook look_;
  bool lookPainted_ = false;
  bool pictureDirty_ = false;
  bool applying_ = false;
  bool applyAgain_ = false;
  bool imeShown_ = false;
  int imeFocusRequests_ = 0;

  Spinner* spinner_;
  StatusCapsule* capsule_;
  ScrollStrip* strip_;
  SessionToolbar* toolbar_;
  PanelSurface* targetsSurface_;
  TargetsPanel* targetsPanel_;
  PanelSurface* panelSurface_;
  OperationPanel* operationPanel_;
  MousePanel* mousePanel_;
  ShortcutsPanel* shortcutsPanel_;
  DisplayPanel* displayPanel_;
  FileTransferPanel* filesPanel_;
  MorePanel* morePanel_;
  DiagPanel* diagPanel_;
  QWidget* emptyPanel_;
  KeyboardCard* keyboard_;
  SwitchOverlay* switchOverlay_;
  RecoveryOverlay* recoveryOverlay_;
  HintPill* hint_;
  TutorialOverlay* tutorial_;
  TransientMessage* message_;
  std::vector<QPointer<IncomingFileDialog>> incomingDialogs_;
  std::set<TimerId> frameTimers_;

  Subscription changes_;
  Subscription messages_;
  Subscription incomingFiles_;
  Subscription incomingFilesEnded_;
  Subscription imeChanges_;
};

}  // namespace tarvo
