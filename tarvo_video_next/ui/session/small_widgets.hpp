#pragma once

// The session screen's own small widgets: a flow layout, a switch, a segmented button, flat buttons and
// chips, list tiles, a label elided after a number of lines, a progress line, a spinner and a transient
// message. They paint themselves (no style sheets, no icon theme), never take the keyboard focus from the
// stage or the IME field, and show every text as plain text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QWidget>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/ui/session/icons.hpp"

namespace tarvo {

QColor sessionColour(std::uint32_t argb);
// The screen's font at `pixelSize` logical pixels.
QFont sessionFont(int pixelSize, bool bold = false);
QString qs(const std::string& text);

// A label that shows its text as plain text, never as rich text.
QLabel* plainLabel(QWidget* parent, int pixelSize, std::uint32_t colour, bool bold = false);
// Sets `text` if it differs (so an unchanged text repaints nothing).
void setLabelText(QLabel* label, const QString& text);
// A tooltip shown as the plain text it is.
void setPlainToolTip(QWidget* widget, const std::optional<std::string>& text);

// Lays its items out in rows, wrapping when the next one does not fit.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;
  QList<QLayoutItem*> items_;
  int gap_;
};

// A two-state switch.
class SessionSwitch : public QAbstractButton {
 public:
  explicit SessionSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {38, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// An outlined button with a short label; selected: accent border, faint tint, light accent text.
class SegButton : public QAbstractButton {
 public:
  explicit SegButton(QWidget* parent = nullptr);
  void apply(const std::string& label, bool selected);
  bool selected() const { return selected_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool selected_ = false;
};

enum class FlatButtonKind { filled, outlined, text, danger, chip };

// A push button drawn by the screen: filled, outlined, a text button, a red text button, or a chip.
class FlatButton : public QAbstractButton {
 public:
  FlatButton(FlatButtonKind kind, QWidget* parent = nullptr);
  void apply(const std::string& label, bool enabled = true);
  void setIcon(std::optional<SessionIcon> icon) { icon_ = icon; update(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FlatButtonKind kind_;
  std::optional<SessionIcon> icon_;
};

// A square button showing one icon.
class IconButton : public QAbstractButton {
 public:
  IconButton(SessionIcon icon, int size, QWidget* parent = nullptr);
  void setSessionIcon(SessionIcon icon);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SessionIcon icon_;
  int size_;
};

// A dense list row: icon, title on one line, optional subtitle; selected rows are accented with a check.
class PanelTile : public QAbstractButton {
 public:
  PanelTile(SessionIcon icon, QWidget* parent = nullptr);
  void apply(const std::string& title, const std::optional<std::string>& subtitle, bool selected);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SessionIcon icon_;
  QString subtitle_;
  bool hasSubtitle_ = false;
  bool selected_ = false;
};

// A text cut after `maxLines` lines with an ellipsis.
class ElidedLabel : public QWidget {
 public:
  ElidedLabel(int pixelSize, std::uint32_t colour, int maxLines, QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  // The lines as shown at `width`.
  QStringList shownLines(int width) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor colour_;
  int maxLines_;
};

// A thin progress bar, 0..1.
class ProgressLine : public QWidget {
 public:
  explicit ProgressLine(QWidget* parent = nullptr);
  void setValue(double value);
  double value() const { return value_; }
  QSize sizeHint() const override { return {120, 6}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_ = 0;
};

// A turning arc; it turns on the screen's timer source only while shown.
class Spinner : public QWidget {
 public:
  Spinner(TimerSource& timers, int size, QWidget* parent = nullptr);
  ~Spinner() override;
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  TimerSource& timers_;
  int size_;
  int step_ = 0;
  std::optional<TimerId> tick_;
};

inline constexpr Duration kTransientMessageDuration{4000};

// A message shown for 4 s at the bottom of the screen; a newer one replaces it.
class TransientMessage : public QWidget {
 public:
  TransientMessage(TimerSource& timers, QWidget* parent = nullptr);
  ~TransientMessage() override;
  void showMessage(const std::string& text);
  QString text() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TimerSource& timers_;
  QLabel* label_;
  std::optional<TimerId> timer_;
};

// A rounded translucent box that keeps mouse and wheel events from reaching the stage beneath (unless
// `swallow` is false: then they pass to its parent).
class ChromeBox : public QWidget {
 public:
  ChromeBox(std::uint32_t fill, double radius, QWidget* parent = nullptr, bool swallow = true);
  void setFill(std::uint32_t fill);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QColor fill_;
  double radius_;
  bool swallow_;
};

}  // namespace tarvo
