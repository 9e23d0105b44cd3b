#include "tarvo_video_next/ui/widget_kit.hpp"

#include <cmath>

#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QTranslator>
#include <QVBoxLayout>

namespace tarvo::ui {

namespace {

constexpr const char* kLightThemeStyleSheet = R"(
QWidget#agentWindow, QWidget[page="true"], QScrollArea, QScrollArea > QWidget > QWidget { background: #FFFFFF; }
QFrame[card="true"] { background: #FFFFFF; border: 1px solid #E5E7EB; border-radius: 12px; }
QFrame[divider="true"] { background: #E5E7EB; border: none; }
QLineEdit { background: #FAFAFB; border: 1px solid #C4C7CE; border-radius: 4px; padding: 8px 10px; min-height: 20px; }
QLineEdit:focus { border: 2px solid #2E7CF6; padding: 7px 9px; }
QPushButton[variant="filled"] { background: #2E7CF6; color: #FFFFFF; border: none; border-radius: 8px;
  padding: 9px 20px; font-weight: 600; }
QPushButton[variant="filled"]:hover { background: #2A70DD; }
QPushButton[variant="filled"]:disabled { background: #A8C5FA; color: #FFFFFF; }
QPushButton[variant="outlined"] { background: #FFFFFF; color: #2E7CF6; border: 1px solid #C4C7CE; border-radius: 8px;
  padding: 8px 18px; }
QPushButton[variant="outlined"]:disabled { color: #9AA0A6; }
QPushButton[variant="text"] { background: transparent; color: #2E7CF6; border: none; padding: 6px 10px; }
QPushButton[variant="text"]:disabled { color: #9AA0A6; }
QToolButton { border: none; border-radius: 18px; padding: 6px; background: transparent; }
QToolButton:hover { background: #EEF2F7; }
QProgressBar { background: #E5E7EB; border: none; border-radius: 2px; max-height: 4px; }
QProgressBar::chunk { background: #2E7CF6; border-radius: 2px; }
QToolTip { color: #FFFFFF; background: #374151; border: none; padding: 4px 8px; }
)";

void drawGlyph(QPainter& p, Glyph glyph) {
  // A 24 x 24 canvas; strokes of 2.
  switch (glyph) {
    case Glyph::devices:
      p.drawRoundedRect(QRectF(2, 4, 14, 10), 1.5, 1.5);
      p.drawLine(QPointF(6, 18), QPointF(12, 18));
      p.drawRoundedRect(QRectF(17, 8, 5, 11), 1, 1);
      break;
    case Glyph::grid:
      for (int y : {3, 13})
        for (int x : {3, 13}) p.drawRect(QRectF(x, y, 8, 8));
      break;
    case Glyph::bookmark: {
      QPainterPath path;
      path.moveTo(6, 3);
      path.lineTo(18, 3);
      path.lineTo(18, 21);
      path.lineTo(12, 16);
      path.lineTo(6, 21);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case Glyph::bell:
    case Glyph::bellEmpty: {
      QPainterPath path;
      path.moveTo(5, 17);
      path.cubicTo(7, 14, 6, 6, 12, 5);
      path.cubicTo(18, 6, 17, 14, 19, 17);
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(QPointF(10, 20), QPointF(14, 20));
      if (glyph == Glyph::bellEmpty) p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    }
    case Glyph::person:
      p.drawEllipse(QRectF(2, 2, 20, 20));
      p.drawEllipse(QRectF(9, 6, 6, 6));
      p.drawArc(QRectF(6, 14, 12, 9), 20 * 16, 140 * 16);
      break;
    case Glyph::menu:
      for (int y : {6, 12, 18}) p.drawLine(QPointF(4, y), QPointF(20, y));
      break;
    case Glyph::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case Glyph::upload:
    case Glyph::download: {
      p.drawLine(QPointF(4, 20), QPointF(20, 20));
      p.drawLine(QPointF(12, 4), QPointF(12, 16));
      const bool up = glyph == Glyph::upload;
      const double tip = up ? 4 : 16, back = up ? 9 : 11;
      p.drawLine(QPointF(7, back), QPointF(12, tip));
      p.drawLine(QPointF(17, back), QPointF(12, tip));
      break;
    }
    case Glyph::history:
      p.drawArc(QRectF(3, 3, 18, 18), 30 * 16, 300 * 16);
      p.drawLine(QPointF(12, 7), QPointF(12, 12));
      p.drawLine(QPointF(12, 12), QPointF(16, 14));
      break;
    case Glyph::qr:
      for (const QPointF c : {QPointF(3, 3), QPointF(14, 3), QPointF(3, 14)}) {
        p.drawRect(QRectF(c.x(), c.y(), 7, 7));
      }
      p.drawRect(QRectF(15, 15, 2, 2));
      p.drawRect(QRectF(19, 19, 2, 2));
      p.drawRect(QRectF(19, 14, 2, 2));
      break;
    case Glyph::refresh:
      p.drawArc(QRectF(4, 4, 16, 16), 40 * 16, 290 * 16);
      p.drawLine(QPointF(18, 3), QPointF(18, 8));
      p.drawLine(QPointF(18, 8), QPointF(13, 8));
      break;
    case Glyph::back:
      p.drawLine(QPointF(4, 12), QPointF(20, 12));
      p.drawLine(QPointF(4, 12), QPointF(10, 6));
      p.drawLine(QPointF(4, 12), QPointF(10, 18));
      break;
    case Glyph::at:
      p.drawEllipse(QRectF(8, 8, 8, 8));
      p.drawArc(QRectF(3, 3, 18, 18), -30 * 16, 330 * 16);
      p.drawLine(QPointF(16, 10), QPointF(16, 15));
      break;
    case Glyph::apple: {
      p.drawEllipse(QRectF(5, 8, 14, 13));
      p.drawLine(QPointF(12, 8), QPointF(14, 3));
      break;
    }
    case Glyph::google:
      p.drawArc(QRectF(4, 4, 16, 16), 45 * 16, 300 * 16);
      p.drawLine(QPointF(12, 12), QPointF(20, 12));
      break;
    case Glyph::shield: {
      QPainterPath path;
      path.moveTo(12, 2);
      path.lineTo(20, 5);
      path.cubicTo(20, 13, 17, 19, 12, 22);
      path.cubicTo(7, 19, 4, 13, 4, 5);
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(QPointF(8, 12), QPointF(11, 15));
      p.drawLine(QPointF(11, 15), QPointF(16, 9));
      break;
    }
    case Glyph::chevronUp:
      p.drawLine(QPointF(6, 15), QPointF(12, 9));
      p.drawLine(QPointF(12, 9), QPointF(18, 15));
      break;
    case Glyph::chevronDown:
      p.drawLine(QPointF(6, 9), QPointF(12, 15));
      p.drawLine(QPointF(12, 15), QPointF(18, 9));
      break;
    case Glyph::support:
      p.drawArc(QRectF(4, 3, 16, 16), 0, 180 * 16);
      p.drawRect(QRectF(3, 11, 4, 6));
      p.drawRect(QRectF(17, 11, 4, 6));
      p.drawLine(QPointF(19, 17), QPointF(14, 21));
      break;
    case Glyph::taskDone:
      p.drawRect(QRectF(4, 3, 16, 18));
      p.drawLine(QPointF(8, 12), QPointF(11, 15));
      p.drawLine(QPointF(11, 15), QPointF(16, 9));
      break;
    case Glyph::link:
      p.drawRoundedRect(QRectF(2, 8, 11, 8), 4, 4);
      p.drawRoundedRect(QRectF(11, 8, 11, 8), 4, 4);
      break;
    case Glyph::antenna:
      p.drawLine(QPointF(12, 10), QPointF(12, 22));
      p.drawEllipse(QRectF(10, 8, 4, 4));
      p.drawArc(QRectF(6, 4, 12, 12), 120 * 16, 120 * 16);
      p.drawArc(QRectF(6, 4, 12, 12), -60 * 16, 120 * 16);
      break;
    case Glyph::error:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawLine(QPointF(12, 7), QPointF(12, 13));
      p.drawPoint(QPointF(12, 17));
      break;
    case Glyph::info:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawLine(QPointF(12, 11), QPointF(12, 17));
      p.drawPoint(QPointF(12, 7.5));
      break;
    case Glyph::cloudOff: {
      QPainterPath path;
      path.moveTo(6, 18);
      path.cubicTo(1, 18, 1, 11, 6, 11);
      path.cubicTo(7, 5, 16, 5, 17, 10);
      path.cubicTo(22, 10, 23, 18, 17, 18);
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    }
    case Glyph::arrowUpRight:
      p.drawLine(QPointF(6, 18), QPointF(18, 6));
      p.drawLine(QPointF(9, 6), QPointF(18, 6));
      p.drawLine(QPointF(18, 6), QPointF(18, 15));
      break;
    case Glyph::arrowDownLeft:
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      p.drawLine(QPointF(6, 9), QPointF(6, 18));
      p.drawLine(QPointF(6, 18), QPointF(15, 18));
      break;
    case Glyph::star:
    case Glyph::starFilled: {
      QPainterPath path;
      for (int i = 0; i < 10; ++i) {
        const double radius = i % 2 ? 4.2 : 9.5;
        const double angle = (-90 + i * 36) * 3.14159265358979 / 180;
        const QPointF point(12 + radius * std::cos(angle), 12.8 + radius * std::sin(angle));
        i ? path.lineTo(point) : path.moveTo(point);
      }
      path.closeSubpath();
      if (glyph == Glyph::starFilled) p.setBrush(p.pen().color());
      p.drawPath(path);
      break;
    }
    case Glyph::plus:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case Glyph::chevronRight:
      p.drawLine(QPointF(9, 6), QPointF(15, 12));
      p.drawLine(QPointF(15, 12), QPointF(9, 18));
      break;
    case Glyph::macDesktop:
      p.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
      p.drawLine(QPointF(3, 13), QPointF(21, 13));
      p.drawLine(QPointF(10, 16), QPointF(9, 20));
      p.drawLine(QPointF(14, 16), QPointF(15, 20));
      p.drawLine(QPointF(8, 20), QPointF(16, 20));
      break;
    case Glyph::windowsDesktop:
      p.drawRect(QRectF(3, 4, 18, 12));
      p.drawLine(QPointF(12, 6.5), QPointF(12, 13.5));
      p.drawLine(QPointF(7, 10), QPointF(17, 10));
      p.drawLine(QPointF(12, 16), QPointF(12, 20));
      p.drawLine(QPointF(7, 20), QPointF(17, 20));
      break;
    case Glyph::computer:
      p.drawRoundedRect(QRectF(5, 5, 14, 10), 1, 1);
      p.drawLine(QPointF(2, 19), QPointF(22, 19));
      p.drawLine(QPointF(5, 15), QPointF(3, 19));
      p.drawLine(QPointF(19, 15), QPointF(21, 19));
      break;
    case Glyph::android:
      p.drawArc(QRectF(5, 5, 14, 12), 0, 180 * 16);
      p.drawLine(QPointF(5, 11), QPointF(19, 11));
      p.drawRoundedRect(QRectF(5, 12, 14, 8), 1.5, 1.5);
      p.drawLine(QPointF(8, 6), QPointF(6.5, 3.5));
      p.drawLine(QPointF(16, 6), QPointF(17.5, 3.5));
      p.drawPoint(QPointF(9.5, 8.5));
      p.drawPoint(QPointF(14.5, 8.5));
      break;
    case Glyph::iphone:
      p.drawRoundedRect(QRectF(7, 2, 10, 20), 2.5, 2.5);
      p.drawLine(QPointF(10.5, 4.5), QPointF(13.5, 4.5));
      p.drawPoint(QPointF(12, 19));
      break;
  }
}

}  // namespace

bool installToolkitTranslations(QApplication& app) {
  constexpr const char* kName = "tarvo-toolkit-translations";
  if (app.findChild<QTranslator*>(kName, Qt::FindDirectChildrenOnly) != nullptr) return true;
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(&app);
  translator->setObjectName(kName);
  if (!translator->load("qtbase_zh_CN", folder)) {
    delete translator;
    qWarning("the toolkit's Chinese texts are missing: no qtbase_zh_CN.qm in %s", qPrintable(folder));
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

void applyLightTheme(QApplication& app) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  QPalette palette;
  const QColor accent = QColor::fromRgb(kAccent);
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::AlternateBase, QColor(0xF6, 0xF7, 0xF9));
  palette.setColor(QPalette::WindowText, QColor(0x1F, 0x23, 0x29));
  palette.setColor(QPalette::Text, QColor(0x1F, 0x23, 0x29));
  palette.setColor(QPalette::Button, Qt::white);
  palette.setColor(QPalette::ButtonText, QColor(0x1F, 0x23, 0x29));
  palette.setColor(QPalette::Highlight, accent);
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Link, accent);
  palette.setColor(QPalette::PlaceholderText, QColor::fromRgb(kHint));
  palette.setColor(QPalette::ToolTipBase, QColor(0x37, 0x41, 0x51));
  palette.setColor(QPalette::ToolTipText, Qt::white);
  app.setPalette(palette);
  QFont font = app.font();
  font.setPixelSize(14);
  app.setFont(font);
  app.setStyleSheet(kLightThemeStyleSheet);
}

void setKey(QWidget* widget, const std::string& key) {
  widget->setObjectName(QString::fromStdString(key));
  widget->setAccessibleName(QString::fromStdString(key));
}

QLabel* plainLabel(const std::string& text, QWidget* parent, int pixelSize, bool bold) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  if (pixelSize > 0 || bold) {
    QFont font = label->font();
    if (pixelSize > 0) font.setPixelSize(pixelSize);
    if (bold) font.setWeight(QFont::DemiBold);
    label->setFont(font);
  }
  return label;
}

void setPlainText(QLabel* label, const std::string& text) {
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
}

void setTextColor(QWidget* widget, QRgb color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgb(color));
  palette.setColor(QPalette::Text, QColor::fromRgb(color));
  widget->setPalette(palette);
}

ThemedButton::ThemedButton(const std::string& label, ButtonStyle style, QWidget* parent)
    : QPushButton(QString::fromStdString(label), parent), label_(QString::fromStdString(label)) {
  setProperty("variant", style == ButtonStyle::filled ? "filled" : style == ButtonStyle::outlined ? "outlined" : "text");
  setCursor(Qt::PointingHandCursor);
  setAutoDefault(false);
  if (style == ButtonStyle::filled) {
    spinner_ = new ProgressCircle(18, 0xFFFFFFFF, this);
    spinner_->hide();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(spinner_, 0, Qt::AlignCenter);
  }
}

void ThemedButton::setBusy(bool busy) {
  busy_ = busy;
  if (!spinner_) return;
  if (busy) setMinimumWidth(std::max(minimumWidth(), sizeHint().width()));
  setText(busy ? QString() : label_);
  spinner_->setVisible(busy);
}

ProgressCircle::ProgressCircle(int side, QRgb color, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(side, side);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ProgressCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double stroke = width() <= 20 ? 2 : 3;
  QPen pen(QColor::fromRgb(color_), stroke);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF box(stroke, stroke, width() - 2 * stroke, height() - 2 * stroke);
  p.drawArc(box, 90 * 16, -270 * 16);
}

QIcon glyphIcon(Glyph glyph, QRgb color, int side) {
  QPixmap pixmap(side * 2, side * 2);
  pixmap.fill(Qt::transparent);
  {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side * 2 / 24.0, side * 2 / 24.0);
    QPen pen(QColor::fromRgb(color), 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    drawGlyph(p, glyph);
  }
  pixmap.setDevicePixelRatio(2);
  return QIcon(pixmap);
}

QLabel* glyphLabel(Glyph glyph, QRgb color, int side, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(glyphIcon(glyph, color, side).pixmap(side, side));
  label->setFixedSize(side, side);
  return label;
}

void setPlainToolTip(QWidget* widget, const std::string& text) {
  const QString plain = QString::fromStdString(text);
  // Qt guesses markup from the text itself; a text that could pass for markup goes in as escaped markup.
  widget->setToolTip(Qt::mightBeRichText(plain) ? "<span>" + plain.toHtmlEscaped() + "</span>" : plain);
}

void showTransientMessage(QWidget* window, const std::string& text, TimerSource& timers, Duration shown) {
  if (!window) return;
  for (auto* old : window->findChildren<QLabel*>("agent-transient-message", Qt::FindDirectChildrenOnly)) {
    old->hide();
    old->deleteLater();
  }
  auto* message = plainLabel(text, window);
  message->setObjectName("agent-transient-message");
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  message->setStyleSheet("QLabel { background: #323232; color: #FFFFFF; border-radius: 6px; padding: 12px 18px; }");
  message->setAttribute(Qt::WA_TransparentForMouseEvents);
  const int width = std::min(560, std::max(200, window->width() - 48));
  message->setFixedWidth(width);
  message->adjustSize();
  message->move((window->width() - width) / 2, window->height() - message->height() - 24);
  message->raise();
  message->show();
  QPointer<QLabel> guard(message);
  timers.singleShot(shown, [guard] {
    if (!guard) return;
    guard->hide();
    guard->deleteLater();
  });
}

void discardLater(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

Dot::Dot(QRgb color, int side, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(side, side); }

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgb(color_));
  p.drawEllipse(rect());
}

QWidget* makeCard(QWidget* parent, QVBoxLayout** body) {
  auto* card = new QFrame(parent);
  card->setProperty("card", true);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(20, 18, 20, 18);
  layout->setSpacing(10);
  if (body) *body = layout;
  return card;
}

QWidget* makeDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("divider", true);
  line->setFixedHeight(1);
  return line;
}

}  // namespace tarvo::ui
