#include "tarvo_video_next/ui/session/chrome.hpp"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "tarvo_video_next/ui/session/session_theme.hpp"

namespace tarvo {

namespace theme = session_theme;

// One toolbar item: an icon of 19 over its label in 9-pixel text, 42 wide.
class ToolbarItemButton : public QAbstractButton {
 public:
  ToolbarItemButton(SessionIcon icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
    setFocusPolicy(Qt::NoFocus);
    setFont(sessionFont(9));
    setFixedSize(42, 46);
    setCursor(Qt::PointingHandCursor);
  }
  void apply(const ToolbarItemModel& item) {
    const QString label = qs(item.label);
    if (label != text()) {
      setText(label);
      setAccessibleName(label);
    }
    if (item.selected != selected_) {
      selected_ = item.selected;
      update();
    }
  }
  bool selected() const { return selected_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (selected_ || isDown()) {
      p.setPen(Qt::NoPen);
      p.setBrush(selected_ ? sessionColour(theme::kAccentTint) : QColor(255, 255, 255, 30));
      p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 8, 8);
    }
    const QColor c = selected_ ? sessionColour(theme::kAccentLight) : sessionColour(theme::kText);
    paintSessionIcon(p, icon_, QRectF((width() - 19) / 2.0, 7, 19, 19), c);
    p.setPen(c);
    p.setFont(font());
    p.drawText(QRect(0, 28, width(), 14), Qt::AlignHCenter | Qt::AlignTop, text());
  }

 private:
  SessionIcon icon_;
  bool selected_ = false;
};

namespace {

SessionIcon toolbarIconFor(const std::string& name) {
  if (name == "folder") return SessionIcon::folder;
  if (name == "keyboard") return SessionIcon::keyboard;
  if (name == "desktop") return SessionIcon::desktop;
  if (name == "apps") return SessionIcon::apps;
  return SessionIcon::sliders;
}

SessionIcon chevronFor(const std::string& name) {
  if (name == "up") return SessionIcon::chevronUp;
  if (name == "down") return SessionIcon::chevronDown;
  if (name == "left") return SessionIcon::chevronLeft;
  return SessionIcon::chevronRight;
}

// The toolbar's items by icon name, in the order they can appear.
constexpr std::array<const char*, 5> kToolbarItemIcons = {"sliders", "folder", "keyboard", "desktop", "apps"};
constexpr std::array<const char*, 5> kToolbarItemNames = {"toolbar-operation", "toolbar-files", "toolbar-keyboard",
                                                          "toolbar-desktop", "toolbar-targets"};

QScrollArea* chromeScrollArea(QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setFocusPolicy(Qt::NoFocus);
  area->setStyleSheet(QStringLiteral(
      "QScrollArea{background:transparent;}"
      "QScrollBar:vertical{background:transparent;width:6px;margin:0;}"
      "QScrollBar::handle:vertical{background:rgba(255,255,255,70);border-radius:3px;min-height:24px;}"
      "QScrollBar:horizontal{background:transparent;height:6px;margin:0;}"
      "QScrollBar::handle:horizontal{background:rgba(255,255,255,70);border-radius:3px;min-width:24px;}"
      "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}"
      "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}"));
  area->viewport()->setAutoFillBackground(false);
  return area;
}

}  // namespace

QLabel* makePanelTitle(QWidget* parent, const std::string& text) {
  QLabel* title = plainLabel(parent, 13, theme::kText, true);
  title->setIndent(10);
  title->setContentsMargins(0, 0, 0, 6);
  title->setText(qs(text));
  return title;
}

// ---- toolbar ----

SessionToolbar::SessionToolbar(SessionStageState& state, QWidget* parent)
    : ChromeBox(theme::kBarSurface, 12, parent), state_(state) {
  setObjectName(QStringLiteral("toolbar"));
  handle_ = new IconButton(SessionIcon::chevronRight, 22, this);
  handle_->setObjectName(QStringLiteral("toolbar-handle"));
  handle_->setAccessibleName(QStringLiteral("toolbar-handle"));
  QObject::connect(handle_, &QAbstractButton::clicked, this, [this] { state_.toggleToolbar(); });
  scroll_ = chromeScrollArea(this);
  itemsBox_ = new QWidget;
  itemsBox_->setAutoFillBackground(false);
  itemsLayout_ = new QBoxLayout(QBoxLayout::TopToBottom, itemsBox_);
  itemsLayout_->setContentsMargins(0, 0, 0, 0);
  itemsLayout_->setSpacing(2);
  for (std::size_t i = 0; i < kToolbarItemIcons.size(); ++i) {
    auto* item = new ToolbarItemButton(toolbarIconFor(kToolbarItemIcons[i]), itemsBox_);
    item->setObjectName(QLatin1String(kToolbarItemNames[i]));
    item->hide();
    QObject::connect(item, &QAbstractButton::clicked, this, [this, i] {
      for (const ToolbarItemModel& m : model_.items) {
        if (m.icon == kToolbarItemIcons[i]) tapToolbarItem(state_, m);
      }
    });
    itemsLayout_->addWidget(item);
    items_.push_back(item);
  }
  itemsLayout_->addStretch(1);
  scroll_->setWidget(itemsBox_);
  itemsBox_->setAutoFillBackground(false);
}

void SessionToolbar::apply(const ToolbarModel& model) {
  const bool shapeChanges = !built_ || model.collapsed != model_.collapsed || model.horizontal != model_.horizontal;
  built_ = true;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const ToolbarItemModel* found = nullptr;
    for (const ToolbarItemModel& m : model.items) {
      if (m.icon == kToolbarItemIcons[i]) found = &m;
    }
    if (found) items_[i]->apply(*found);
    items_[i]->setVisible(found != nullptr);
  }
  handle_->setSessionIcon(chevronFor(model.chevron));
  model_ = model;
  scroll_->setVisible(!model.collapsed);
  if (shapeChanges) {
    if (model.horizontal) {
      itemsLayout_->setDirection(QBoxLayout::LeftToRight);
      scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    } else {
      itemsLayout_->setDirection(QBoxLayout::TopToBottom);
      scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    updateGeometry();
  }
  // Lay the handle and the items out for the current size.
  const QSize s = size();
  if (model.collapsed) {
    handle_->setFixedSize(s.width() > 0 ? std::min(s.width(), 22) : 22, s.height() > 0 ? std::min(s.height(), 44) : 22);
    handle_->move(0, 0);
  } else if (model.horizontal) {
    handle_->setFixedSize(30, 50);
    handle_->move(0, 0);
    scroll_->setGeometry(30, 2, std::max(0, s.width() - 34), 46);
  } else {
    handle_->setFixedSize(42, 24);
    handle_->move(0, 0);
    scroll_->setGeometry(0, 26, 42, std::max(0, s.height() - 28));
  }
}

QSize SessionToolbar::sizeHint() const {
  int shown = 0;
  for (const auto* item : items_) shown += item->isVisibleTo(itemsBox_) ? 1 : 0;
  if (model_.collapsed) return {22, 22};
  if (model_.horizontal) return {30 + shown * 44 + 6, 50};
  return {42, 26 + shown * 48 + 4};
}

// ---- status capsule ----

StatusCapsule::StatusCapsule(SessionStageState& state, QWidget* parent)
    : ChromeBox(theme::kBarSurface, 14, parent), state_(state) {
  setObjectName(QStringLiteral("status-capsule"));
  setCursor(Qt::PointingHandCursor);
  label_ = plainLabel(this, 12, theme::kText);
}

void StatusCapsule::apply(const CapsuleModel& model) {
  setLabelText(label_, qs(model.text));
  setAccessibleName(label_->text());
  const QColor dot = sessionColour(model.dot);
  if (dot != dot_) {
    dot_ = dot;
    update();
  }
  const QSize hint = sizeHint();
  if (size() != hint) resize(hint);
  label_->setGeometry(24, 0, label_->sizeHint().width(), hint.height());
}

QSize StatusCapsule::sizeHint() const { return {24 + label_->sizeHint().width() + 24, 28}; }

QString StatusCapsule::text() const { return label_->text(); }

void StatusCapsule::paintEvent(QPaintEvent* event) {
  ChromeBox::paintEvent(event);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(dot_);
  p.drawEllipse(QRectF(10, height() / 2.0 - 4, 8, 8));
  paintSessionIcon(p, SessionIcon::chevronDown, QRectF(width() - 20, height() / 2.0 - 6, 12, 12),
                   sessionColour(theme::kTextDim));
}

void StatusCapsule::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (rect().contains(event->position().toPoint())) state_.tapCapsule();
}

// ---- panel surface ----

// The scrolling content of a panel card: it grows to what its body needs whenever the body's layout
// changes (the scroll area alone would not notice bodies that add widgets as they go).
class PanelScrollContent : public QWidget {
 public:
  explicit PanelScrollContent(std::function<void()> relaidOut) : relaidOut_(std::move(relaidOut)) {}

 protected:
  bool event(QEvent* e) override {
    const bool handled = QWidget::event(e);
    if (e->type() == QEvent::LayoutRequest && relaidOut_) relaidOut_();
    return handled;
  }

 private:
  std::function<void()> relaidOut_;
};

PanelSurface::PanelSurface(std::function<void()> onClose, const char* closeName, QWidget* parent)
    : ChromeBox(theme::kPanelSurface, 12, parent) {
  close_ = new IconButton(SessionIcon::close, 26, this);
  close_->setObjectName(QLatin1String(closeName));
  close_->setToolTip(QStringLiteral("关闭"));
  close_->setAccessibleName(QStringLiteral("关闭"));
  QObject::connect(close_, &QAbstractButton::clicked, this, [fn = std::move(onClose)] { fn(); });
  scroll_ = chromeScrollArea(this);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new PanelScrollContent([this] { refit(); });
  content_->setAutoFillBackground(false);
  contentLayout_ = new QVBoxLayout(content_);
  contentLayout_->setContentsMargins(0, 0, 4, 0);
  contentLayout_->setSpacing(0);
  contentLayout_->addStretch(1);
  scroll_->setWidget(content_);
  content_->setAutoFillBackground(false);
}

void PanelSurface::addBody(QWidget* body) {
  body->hide();
  contentLayout_->insertWidget(contentLayout_->count() - 1, body);
}

void PanelSurface::showBody(QWidget* body) {
  if (body == shown_) return;
  if (shown_) shown_->hide();
  shown_ = body;
  if (shown_) shown_->show();
}

void PanelSurface::place(const QRect& layer, const PanelSurfaceModel& model) {
  const int margin = static_cast<int>(model.verticalMargin);
  const QRect card = layer.adjusted(0, margin, 0, -margin);
  if (geometry() != card) setGeometry(card);
}

void PanelSurface::refit() {
  QLayout* layout = content_->layout();
  layout->invalidate();
  const int width = scroll_->viewport()->width();
  const int needed = std::max(layout->heightForWidth(width), layout->minimumSize().height());
  if (content_->minimumHeight() != needed) content_->setMinimumHeight(needed);
  const QSize size(width, std::max(needed, scroll_->viewport()->height()));
  if (content_->size() != size) content_->resize(size);
}

void PanelSurface::resizeEvent(QResizeEvent*) {
  close_->move(width() - 4 - close_->width(), 4);
  scroll_->setGeometry(6, 34, std::max(0, width() - 12), std::max(0, height() - 44));
  refit();
}

// ---- scroll strip ----

ScrollStrip::ScrollStrip(std::function<void(double)> onScroll, QWidget* parent)
    : QWidget(parent), onScroll_(std::move(onScroll)) {
  setObjectName(QStringLiteral("scroll-strip"));
  setAttribute(Qt::WA_NoMousePropagation);
  setCursor(Qt::SizeVerCursor);
}

void ScrollStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(sessionColour(theme::kScrollStrip));
  p.drawRoundedRect(QRectF(rect()), 17, 17);
  const QColor c = sessionColour(theme::kText);
  paintSessionIcon(p, SessionIcon::arrowUp, QRectF((width() - 18) / 2.0, 10, 18, 18), c);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(width() / 2.0, height() / 2.0), 2.5, 2.5);
  paintSessionIcon(p, SessionIcon::arrowDown, QRectF((width() - 18) / 2.0, height() - 28, 18, 18), c);
}

void ScrollStrip::mousePressEvent(QMouseEvent* event) {
  last_ = event->position();
  event->accept();
}

void ScrollStrip::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!last_) return;
  const double dy = event->position().y() - last_->y();
  last_ = event->position();
  if (dy != 0) onScroll_(dy);
}

void ScrollStrip::mouseReleaseEvent(QMouseEvent* event) {
  last_.reset();
  event->accept();
}

// ---- overlays ----

StageOverlay::StageOverlay(std::uint32_t shade, QWidget* parent) : ChromeBox(shade, 0, parent) {}

namespace {

QWidget* overlayColumn(QWidget* parent, QVBoxLayout*& layout) {
  auto* column = new QWidget(parent);
  layout = new QVBoxLayout(column);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  layout->setAlignment(Qt::AlignHCenter);
  return column;
}

void centreOverlayColumn(QWidget* column, const QSize& area) {
  const QSize hint = column->sizeHint();
  column->setGeometry((area.width() - hint.width()) / 2, (area.height() - hint.height()) / 2, hint.width(),
                      hint.height());
}

}  // namespace

SwitchOverlay::SwitchOverlay(TimerSource& timers, QWidget* parent) : StageOverlay(theme::kOverlayDim, parent) {
  setObjectName(QStringLiteral("switch-overlay"));
  QVBoxLayout* column = nullptr;
  centre_ = overlayColumn(this, column);
  column->addWidget(new Spinner(timers, 22, centre_), 0, Qt::AlignHCenter);
  QLabel* text = plainLabel(centre_, 13, theme::kText);
  text->setText(QString::fromUtf8(kSwitchOverlayText));
  column->addWidget(text, 0, Qt::AlignHCenter);
}

void SwitchOverlay::resizeEvent(QResizeEvent*) { centreOverlayColumn(centre_, size()); }

RecoveryOverlay::RecoveryOverlay(TimerSource& timers, std::function<void()> onLeave, QWidget* parent)
    : StageOverlay(theme::kOverlayDark, parent) {
  setObjectName(QStringLiteral("recovery-overlay"));
  QVBoxLayout* column = nullptr;
  centre_ = overlayColumn(this, column);
  column->addWidget(new Spinner(timers, 32, centre_), 0, Qt::AlignHCenter);
  QLabel* title = plainLabel(centre_, 15, theme::kText, true);
  title->setText(QString::fromUtf8(kRecoveryOverlayTitle));
  column->addWidget(title, 0, Qt::AlignHCenter);
  QLabel* detail = plainLabel(centre_, 12, theme::kTextDim);
  detail->setText(QString::fromUtf8(kRecoveryOverlayDetail));
  column->addWidget(detail, 0, Qt::AlignHCenter);
  auto* leave = new FlatButton(FlatButtonKind::outlined, centre_);
  leave->setObjectName(QStringLiteral("recovery-disconnect"));
  leave->apply(kRecoveryOverlayButton);
  QObject::connect(leave, &QAbstractButton::clicked, this, [fn = std::move(onLeave)] { fn(); });
  column->addSpacing(4);
  column->addWidget(leave, 0, Qt::AlignHCenter);
}

void RecoveryOverlay::resizeEvent(QResizeEvent*) { centreOverlayColumn(centre_, size()); }

HintPill::HintPill(std::function<void()> onTap, QWidget* parent)
    : ChromeBox(0xCC1B1E25, 16, parent), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("opening-hint"));
  label_ = plainLabel(this, 12, theme::kText);
  label_->setAlignment(Qt::AlignCenter);
}

void HintPill::apply(const std::string& text) {
  setLabelText(label_, qs(text));
  const QSize hint = sizeHint();
  if (size() != hint) resize(hint);
  label_->setGeometry(rect());
}

QSize HintPill::sizeHint() const { return {label_->sizeHint().width() + 28, 32}; }

QString HintPill::text() const { return label_->text(); }

void HintPill::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (rect().contains(event->position().toPoint())) onTap_();
}

TutorialOverlay::TutorialOverlay(std::function<void()> onDismiss, QWidget* parent)
    : StageOverlay(theme::kOverlayDark, parent), onDismiss_(std::move(onDismiss)) {
  setObjectName(QStringLiteral("gesture-tutorial"));
  card_ = new ChromeBox(0xF21B1E25, 14, this, false);  // a tap on the card dismisses too
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(20, 18, 20, 16);
  column->setSpacing(12);
  heading_ = plainLabel(card_, 16, theme::kText, true);
  column->addWidget(heading_);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(9);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    QLabel* gesture = plainLabel(card_, 13, theme::kAccentLight, true);
    QLabel* effect = plainLabel(card_, 13, theme::kTextDim);
    effect->setWordWrap(true);
    grid->addWidget(gesture, static_cast<int>(i), 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(effect, static_cast<int>(i), 1, Qt::AlignLeft | Qt::AlignTop);
    rows_[i] = {gesture, effect};
  }
  grid->setColumnStretch(1, 1);
  column->addLayout(grid);
  button_ = new FlatButton(FlatButtonKind::filled, card_);
  button_->setObjectName(QStringLiteral("tutorial-dismiss"));
  QObject::connect(button_, &QAbstractButton::clicked, this, [this] { onDismiss_(); });
  column->addWidget(button_, 0, Qt::AlignRight);
}

void TutorialOverlay::apply(const TutorialModel& model) {
  setLabelText(heading_, qs(model.heading));
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool shown = i < model.rows.size();
    if (shown) {
      setLabelText(rows_[i].first, qs(model.rows[i].first));
      setLabelText(rows_[i].second, qs(model.rows[i].second));
    }
    rows_[i].first->setVisible(shown);
    rows_[i].second->setVisible(shown);
  }
  button_->apply(model.button);
  cardWidth_ = static_cast<int>(model.cardWidth);
  resizeEvent(nullptr);
}

void TutorialOverlay::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (rect().contains(event->position().toPoint())) onDismiss_();
}

void TutorialOverlay::resizeEvent(QResizeEvent*) {
  const int width = std::min(cardWidth_, std::max(0, this->width() - 16));
  const int forWidth = card_->layout()->heightForWidth(width);
  const int height = forWidth > 0 ? forWidth : card_->sizeHint().height();
  card_->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

}  // namespace tarvo
