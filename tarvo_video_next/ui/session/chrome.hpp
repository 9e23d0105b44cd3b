#pragma once

// The session chrome as widgets: the toolbar, the status capsule, the panel card, the scroll strip, and the
// overlays of the stage (spinner, target switch, recovery, opening hint, gesture tutorial). Each is built
// once; `apply` shows what the view model says and changes nothing that stays the same.

#include <array>
#include <functional>
#include <vector>

#include <QPoint>

#include "tarvo_video_next/ui/session/chrome_model.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"

class QBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tarvo {

class ToolbarItemButton;

// A panel's heading: bold white 13-pixel text, indented 10, with 6 below it.
QLabel* makePanelTitle(QWidget* parent, const std::string& text = {});

class SessionToolbar : public ChromeBox {
 public:
  SessionToolbar(SessionStageState& state, QWidget* parent = nullptr);
  void apply(const ToolbarModel& model);
  QSize sizeHint() const override;
  const ToolbarModel& model() const { return model_; }

 private:
  SessionStageState& state_;
  IconButton* handle_;
  QScrollArea* scroll_;
  QWidget* itemsBox_;
  QBoxLayout* itemsLayout_;
  std::vector<ToolbarItemButton*> items_;
  ToolbarModel model_;
  bool built_ = false;
};

class StatusCapsule : public ChromeBox {
 public:
  StatusCapsule(SessionStageState& state, QWidget* parent = nullptr);
  void apply(const CapsuleModel& model);
  QSize sizeHint() const override;
  QString text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  SessionStageState& state_;
  QLabel* label_;
  QColor dot_;
};

// The dark card a panel sits in, with its close button; the body scrolls.
class PanelSurface : public ChromeBox {
 public:
  PanelSurface(std::function<void()> onClose, const char* closeName, QWidget* parent = nullptr);
  // Adds a body; only one is shown at a time.
  void addBody(QWidget* body);
  void showBody(QWidget* body);
  QWidget* shownBody() const { return shown_; }
  // Places the card in the layer's rectangle.
  void place(const QRect& layer, const PanelSurfaceModel& model);
  // Makes the scrolling content as tall as the shown body needs now (after the body changed).
  void refit();
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  IconButton* close_;
  QScrollArea* scroll_;
  QWidget* content_;
  QVBoxLayout* contentLayout_;
  QWidget* shown_ = nullptr;
};

// The strip that scrolls the remote screen: each vertical drag step is passed on.
class ScrollStrip : public QWidget {
 public:
  ScrollStrip(std::function<void(double dy)> onScroll, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {34, 128}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void(double)> onScroll_;
  std::optional<QPointF> last_;
};

// A full-stage overlay that swallows the input beneath it.
class StageOverlay : public ChromeBox {
 public:
  StageOverlay(std::uint32_t shade, QWidget* parent = nullptr);
};

class SwitchOverlay : public StageOverlay {
 public:
  SwitchOverlay(TimerSource& timers, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* centre_;
};

class RecoveryOverlay : public StageOverlay {
 public:
  RecoveryOverlay(TimerSource& timers, std::function<void()> onLeave, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* centre_;
};

// The opening hint; a tap hides it.
class HintPill : public ChromeBox {
 public:
  HintPill(std::function<void()> onTap, QWidget* parent = nullptr);
  void apply(const std::string& text);
  QSize sizeHint() const override;
  QString text() const;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> onTap_;
  QLabel* label_;
};

class TutorialOverlay : public StageOverlay {
 public:
  TutorialOverlay(std::function<void()> onDismiss, QWidget* parent = nullptr);
  void apply(const TutorialModel& model);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::function<void()> onDismiss_;
  ChromeBox* card_;
  int cardWidth_ = 380;
  QLabel* heading_;
  std::array<std::pair<QLabel*, QLabel*>, 6> rows_{};
  FlatButton* button_;
};

}  // namespace tarvo
