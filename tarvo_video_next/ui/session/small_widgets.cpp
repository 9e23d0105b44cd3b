#include "tarvo_video_next/ui/session/small_widgets.hpp"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "tarvo_video_next/ui/session/session_theme.hpp"

namespace tarvo {

namespace theme = session_theme;

QColor sessionColour(std::uint32_t argb) { return QColor::fromRgba(argb); }

QFont sessionFont(int pixelSize, bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Droid Sans Fallback"), QStringLiteral("sans-serif")});
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* plainLabel(QWidget* parent, int pixelSize, std::uint32_t colour, bool bold) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setFont(sessionFont(pixelSize, bold));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, sessionColour(colour));
  label->setPalette(palette);
  return label;
}

void setLabelText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void setPlainToolTip(QWidget* widget, const std::optional<std::string>& text) {
  const QString tip = text ? qs(*text).toHtmlEscaped() : QString();
  if (widget->toolTip() != tip) widget->setToolTip(tip);
}

// ---- flow layout ----

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
  items_.append(item);
  invalidate();
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  QLayoutItem* item = items_.takeAt(index);
  invalidate();
  return item;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  return size;
}

QSize FlowLayout::sizeHint() const {
  int width = 0, height = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width += item->sizeHint().width() + gap_;
    height = std::max(height, item->sizeHint().height());
  }
  const QMargins m = contentsMargins();
  return {std::max(0, width - gap_) + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& outer, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect rect = outer.marginsRemoved(m);
  int x = rect.x(), y = rect.y(), rowHeight = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    if (x > rect.x() && x + hint.width() > rect.right() + 1) {
      x = rect.x();
      y += rowHeight + gap_;
      rowHeight = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + gap_;
    rowHeight = std::max(rowHeight, hint.height());
  }
  return y + rowHeight - rect.y() + m.top() + m.bottom();
}

// ---- switch ----

SessionSwitch::SessionSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
}

void SessionSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? sessionColour(theme::kAccent) : QColor(255, 255, 255, 60));
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double d = track.height() - 4;
  const double x = isChecked() ? track.right() - 2 - d : track.left() + 2;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

// ---- segmented button ----

SegButton::SegButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setFont(sessionFont(12));
  setCursor(Qt::PointingHandCursor);
}

void SegButton::apply(const std::string& label, bool selected) {
  const QString text = qs(label);
  if (text == this->text() && selected == selected_) return;
  setText(text);
  selected_ = selected;
  updateGeometry();
  update();
}

QSize SegButton::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text()) + 24, 30};
}

void SegButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QColor border = selected_ ? sessionColour(theme::kAccent) : QColor(255, 255, 255, 70);
  p.setPen(QPen(border, 1));
  p.setBrush(selected_ ? sessionColour(theme::kAccentTint) : QColor(Qt::transparent));
  p.drawRoundedRect(r, 7, 7);
  p.setPen(selected_ ? sessionColour(theme::kAccentLight) : sessionColour(theme::kTextDim));
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(text(), Qt::ElideRight, width() - 8));
}

// ---- flat buttons ----

FlatButton::FlatButton(FlatButtonKind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  setFocusPolicy(Qt::NoFocus);
  setFont(sessionFont(kind == FlatButtonKind::chip ? 12 : 13, kind == FlatButtonKind::filled));
  setCursor(Qt::PointingHandCursor);
}

void FlatButton::apply(const std::string& label, bool enabled) {
  const QString text = qs(label);
  if (text != this->text()) {
    setText(text);
    updateGeometry();
  }
  if (enabled != isEnabled()) setEnabled(enabled);
}

QSize FlatButton::sizeHint() const {
  const QFontMetrics fm(font());
  const int iconExtra = icon_ ? 22 : 0;
  const int pad = kind_ == FlatButtonKind::chip ? 20 : 28;
  return {fm.horizontalAdvance(text()) + pad + iconExtra, kind_ == FlatButtonKind::chip ? 30 : 34};
}

void FlatButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = isEnabled();
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor textColour = sessionColour(theme::kText);
  switch (kind_) {
    case FlatButtonKind::filled:
      p.setPen(Qt::NoPen);
      p.setBrush(on ? sessionColour(theme::kAccent) : QColor(255, 255, 255, 40));
      p.drawRoundedRect(r, 8, 8);
      break;
    case FlatButtonKind::outlined:
      p.setPen(QPen(on ? QColor(255, 255, 255, 150) : QColor(255, 255, 255, 50), 1));
      p.setBrush(isDown() ? QColor(255, 255, 255, 30) : QColor(Qt::transparent));
      p.drawRoundedRect(r, 8, 8);
      break;
    case FlatButtonKind::chip:
      p.setPen(QPen(on ? QColor(255, 255, 255, 70) : QColor(255, 255, 255, 30), 1));
      p.setBrush(isDown() ? QColor(255, 255, 255, 40) : QColor(255, 255, 255, on ? 18 : 6));
      p.drawRoundedRect(r, 7, 7);
      break;
    case FlatButtonKind::text:
      textColour = sessionColour(theme::kAccentLight);
      break;
    case FlatButtonKind::danger:
      textColour = sessionColour(theme::kDanger);
      if (isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(229, 72, 77, 40));
        p.drawRoundedRect(r, 8, 8);
      }
      break;
  }
  if (!on) textColour = sessionColour(theme::kTextMuted);
  p.setPen(textColour);
  p.setFont(font());
  QRect textRect = rect();
  if (icon_) {
    const int total = 18 + 4 + fontMetrics().horizontalAdvance(text());
    const int left = std::max(4, (width() - total) / 2);
    paintSessionIcon(p, *icon_, QRectF(left, (height() - 18) / 2.0, 18, 18), textColour);
    textRect.setLeft(left + 22);
    p.setPen(textColour);
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
    return;
  }
  p.drawText(textRect, Qt::AlignCenter, fontMetrics().elidedText(text(), Qt::ElideRight, width() - 8));
}

// ---- icon button ----

IconButton::IconButton(SessionIcon icon, int size, QWidget* parent) : QAbstractButton(parent), icon_(icon), size_(size) {
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(size, size);
  setCursor(Qt::PointingHandCursor);
}

void IconButton::setSessionIcon(SessionIcon icon) {
  if (icon == icon_) return;
  icon_ = icon;
  update();
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isDown()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 40));
    p.drawEllipse(QRectF(rect()));
  }
  const double inset = size_ * 0.18;
  paintSessionIcon(p, icon_, QRectF(rect()).adjusted(inset, inset, -inset, -inset),
                   isEnabled() ? sessionColour(theme::kText) : sessionColour(theme::kTextMuted));
}

// ---- panel tile ----

PanelTile::PanelTile(SessionIcon icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
  setFocusPolicy(Qt::NoFocus);
  setFont(sessionFont(13));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PanelTile::apply(const std::string& title, const std::optional<std::string>& subtitle, bool selected) {
  const QString t = qs(title), s = subtitle ? qs(*subtitle) : QString();
  if (t == text() && s == subtitle_ && subtitle.has_value() == hasSubtitle_ && selected == selected_) return;
  const bool heightChanges = subtitle.has_value() != hasSubtitle_;
  setText(t);
  subtitle_ = s;
  hasSubtitle_ = subtitle.has_value();
  selected_ = selected;
  if (heightChanges) updateGeometry();
  update();
}

QSize PanelTile::sizeHint() const { return {200, hasSubtitle_ ? 50 : 38}; }

void PanelTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isDown()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 25));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  const QColor main = selected_ ? sessionColour(theme::kAccentLight) : sessionColour(theme::kTextDim);
  paintSessionIcon(p, icon_, QRectF(8, (height() - 20) / 2.0, 20, 20), main);
  const int left = 38;
  const int right = selected_ ? 30 : 8;
  const int textWidth = std::max(0, width() - left - right);
  p.setPen(main);
  p.setFont(font());
  const QFontMetrics fm(font());
  const QString title = fm.elidedText(text(), Qt::ElideRight, textWidth);
  if (hasSubtitle_) {
    p.drawText(QRect(left, 6, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter, title);
    const QFont small = sessionFont(11);
    p.setFont(small);
    p.setPen(selected_ ? sessionColour(theme::kAccentLight) : sessionColour(theme::kTextMuted));
    p.drawText(QRect(left, 26, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(small).elidedText(subtitle_, Qt::ElideRight, textWidth));
  } else {
    p.drawText(QRect(left, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, title);
  }
  if (selected_) paintSessionIcon(p, SessionIcon::check, QRectF(width() - 26, (height() - 18) / 2.0, 18, 18),
                                  sessionColour(theme::kCheck));
}

// ---- elided label ----

ElidedLabel::ElidedLabel(int pixelSize, std::uint32_t colour, int maxLines, QWidget* parent)
    : QWidget(parent), colour_(sessionColour(colour)), maxLines_(maxLines) {
  setFont(sessionFont(pixelSize));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

QStringList ElidedLabel::shownLines(int width) const {
  QStringList lines;
  if (text_.isEmpty() || width <= 0) return lines;
  const QFontMetrics fm(font());
  // Explicit line breaks start new lines; long lines wrap at the width.
  const QStringList paragraphs = text_.split(QChar('\n'));
  for (qsizetype pi = 0; pi < paragraphs.size(); ++pi) {
    const QString& paragraph = paragraphs[pi];
    QTextLayout layout(paragraph, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      if (static_cast<int>(lines.size()) == maxLines_ - 1) {
        // The last line shows the rest, the following lines joined, cut with an ellipsis.
        QString rest = paragraph.mid(line.textStart());
        for (qsizetype more = pi + 1; more < paragraphs.size(); ++more) rest += QChar(' ') + paragraphs[more];
        const QString shown = fm.elidedText(rest, Qt::ElideRight, width);
        lines.append(shown);
        layout.endLayout();
        return lines;
      }
      lines.append(paragraph.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    if (paragraph.isEmpty()) lines.append(QString());
  }
  return lines;
}

int ElidedLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  const int n = static_cast<int>(shownLines(width - m.left() - m.right()).size());
  return n * QFontMetrics(font()).lineSpacing() + m.top() + m.bottom();
}

QSize ElidedLabel::sizeHint() const {
  const int width = std::max(100, this->width());
  return {width, heightForWidth(width)};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(colour_);
  p.setFont(font());
  const QFontMetrics fm(font());
  const QRect area = contentsRect();
  int y = area.top();
  for (const QString& line : shownLines(area.width())) {
    p.drawText(QRect(area.left(), y, area.width(), fm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += fm.lineSpacing();
  }
}

// ---- progress line ----

ProgressLine::ProgressLine(QWidget* parent) : QWidget(parent) {
  setFixedHeight(6);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressLine::setValue(double value) {
  if (!std::isfinite(value)) value = 0;
  value = std::clamp(value, 0.0, 1.0);
  if (value == value_) return;
  value_ = value;
  update();
}

void ProgressLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 40));
  p.drawRoundedRect(QRectF(rect()), 3, 3);
  p.setBrush(sessionColour(theme::kAccent));
  p.drawRoundedRect(QRectF(0, 0, width() * value_, height()), 3, 3);
}

// ---- spinner ----

Spinner::Spinner(TimerSource& timers, int size, QWidget* parent) : QWidget(parent), timers_(timers), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

Spinner::~Spinner() {
  if (tick_) timers_.cancel(*tick_);
}

void Spinner::showEvent(QShowEvent*) {
  if (tick_) return;
  tick_ = timers_.periodic(Duration{80}, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
}

void Spinner::hideEvent(QHideEvent*) {
  if (tick_) timers_.cancel(*tick_);
  tick_.reset();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double pen = std::max(2.0, size_ / 10.0);
  const QRectF r = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  p.setPen(QPen(QColor(255, 255, 255, 50), pen));
  p.drawEllipse(r);
  QPen arc(sessionColour(theme::kText), pen);
  arc.setCapStyle(Qt::RoundCap);
  p.setPen(arc);
  p.drawArc(r, (90 - step_ * 30) * 16, -100 * 16);
}

// ---- transient message ----

TransientMessage::TransientMessage(TimerSource& timers, QWidget* parent) : QWidget(parent), timers_(timers) {
  setObjectName(QStringLiteral("transient-message"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  label_ = plainLabel(this, 13, theme::kText);
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignCenter);
  hide();
}

TransientMessage::~TransientMessage() {
  if (timer_) timers_.cancel(*timer_);
}

void TransientMessage::showMessage(const std::string& text) {
  setLabelText(label_, qs(text));
  if (timer_) timers_.cancel(*timer_);
  timer_ = timers_.singleShot(kTransientMessageDuration, [this] {
    timer_.reset();
    hide();
  });
  const QSize hint = sizeHint();
  resize(hint);
  label_->setGeometry(rect().adjusted(14, 8, -14, -8));
  show();
  raise();
}

QString TransientMessage::text() const { return label_->text(); }

QSize TransientMessage::sizeHint() const {
  const int maxWidth = parentWidget() ? std::max(120, std::min(460, parentWidget()->width() - 40)) : 460;
  const QFontMetrics fm(label_->font());
  const QRect bounds = fm.boundingRect(QRect(0, 0, maxWidth - 28, 1000), Qt::TextWordWrap | Qt::AlignCenter,
                                       label_->text());
  return {bounds.width() + 28, bounds.height() + 16};
}

void TransientMessage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(32, 34, 40, 235));
  p.drawRoundedRect(QRectF(rect()), 10, 10);
}

// ---- chrome box ----

ChromeBox::ChromeBox(std::uint32_t fill, double radius, QWidget* parent, bool swallow)
    : QWidget(parent), fill_(sessionColour(fill)), radius_(radius), swallow_(swallow) {
  setAttribute(Qt::WA_NoMousePropagation, swallow);
}

void ChromeBox::setFill(std::uint32_t fill) {
  const QColor c = sessionColour(fill);
  if (c == fill_) return;
  fill_ = c;
  update();
}

void ChromeBox::paintEvent(QPaintEvent*) {
  if (fill_.alpha() == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

void ChromeBox::mousePressEvent(QMouseEvent* event) { event->setAccepted(swallow_); }
void ChromeBox::mouseReleaseEvent(QMouseEvent* event) { event->setAccepted(swallow_); }

}  // namespace tarvo
