#pragma once

// The small widgets the app's pages are built from, in the light theme: labels that show outside text as
// plain text, the filled, outlined and text buttons, a progress circle, the icons, cards and rows. The theme
// itself (palette and one style sheet) is `applyLightTheme`.

#include <string>

#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QWidget>

#include "tarvo_video_next/foundation/clock.hpp"

class QApplication;
class QLabel;
class QVBoxLayout;

namespace tarvo::ui {

inline constexpr QRgb kAccent = 0xFF2E7CF6;
inline constexpr QRgb kHint = 0xFF6B7280;
inline constexpr QRgb kError = 0xFFD93025;
inline constexpr QRgb kSuccess = 0xFF1E8E3E;
inline constexpr QRgb kSidebarGrey = 0xFFF3F4F6;
inline constexpr QRgb kSelectedGrey = 0xFFD0D0D0;

// The app's light theme: palette, fonts and the style sheet (white pages, accent #2E7CF6, fields #FAFAFB
// with radius 4, filled buttons with radius 8), and English (United States) as the only locale.
void applyLightTheme(QApplication& app);

// The toolkit's own texts (its file and folder dialogs, standard buttons) in Chinese, from Qt's translations
// (qtbase_zh_CN); installed once per application. False, with a warning, when they are not installed.
bool installToolkitTranslations(QApplication& app);

// The automation key of a control: its object name and its accessible name.
void setKey(QWidget* widget, const std::string& key);

// A label that never interprets its text (outside text stays text); `pixelSize` 0 keeps the theme's size.
QLabel* plainLabel(const std::string& text, QWidget* parent = nullptr, int pixelSize = 0, bool bold = false);
void setPlainText(QLabel* label, const std::string& text);
// Colours a label's text.
void setTextColor(QWidget* widget, QRgb color);

enum class ButtonStyle { filled, outlined, text };

// A push button of the theme; a filled one can show a progress circle in place of its label.
class ThemedButton : public QPushButton {
 public:
  ThemedButton(const std::string& label, ButtonStyle style, QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  const QString& label() const { return label_; }

 private:
  QString label_;
  bool busy_ = false;
  QWidget* spinner_ = nullptr;
};

// A progress circle of `side` pixels.
class ProgressCircle : public QWidget {
 public:
  explicit ProgressCircle(int side = 24, QRgb color = kAccent, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRgb color_;
};

enum class Glyph {
  devices, grid, bookmark, bell, bellEmpty, person, menu, close, upload, download, history, qr, refresh, back,
  at, apple, google, shield, chevronUp, chevronDown, support, taskDone, link, antenna, error, info, cloudOff,
  arrowUpRight, arrowDownLeft, star, starFilled, plus, chevronRight, macDesktop, windowsDesktop, computer, android,
  iphone,
};

// The icon of `glyph` in `color`, `side` pixels square.
QIcon glyphIcon(Glyph glyph, QRgb color = 0xFF374151, int side = 24);
QLabel* glyphLabel(Glyph glyph, QRgb color, int side, QWidget* parent = nullptr);

// A tooltip that shows `text` as it is, never as markup.
void setPlainToolTip(QWidget* widget, const std::string& text);

// A short message at the bottom of `window` (a snack bar) that goes by itself after `shown` on `timers`; a new
// one replaces the one still shown. Its label is "agent-transient-message".
void showTransientMessage(QWidget* window, const std::string& text, TimerSource& timers,
                          Duration shown = Duration{4000});

// Hides `widget` at once and deletes it once the event in hand is over (a tap inside it may be that event).
void discardLater(QWidget* widget);

// A filled circle of one colour.
class Dot : public QWidget {
 public:
  Dot(QRgb color, int side, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRgb color_;
};

// A white card with rounded corners; `body` is its column.
QWidget* makeCard(QWidget* parent, QVBoxLayout** body);
// A thin horizontal line.
QWidget* makeDivider(QWidget* parent = nullptr);

}  // namespace tarvo::ui
