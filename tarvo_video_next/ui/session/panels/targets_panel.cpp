#include "tarvo_video_next/ui/session/panels/targets_panel.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "tarvo_video_next/ui/session/chrome.hpp"
#include "tarvo_video_next/ui/session/session_theme.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"
#include "tarvo_video_next/ui/session/viewer_port.hpp"

namespace tarvo {

namespace theme = session_theme;

namespace {

bool targetsBytesSame(const QByteArray& a, const QByteArray& b) {
  return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

}  // namespace

// ---- card ----

TargetCard::TargetCard(std::function<void(const std::string&)> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  setFont(sessionFont(12));
}

void TargetCard::apply(const TargetCardModel& model, const QImage& thumbnail) {
  const bool sizeChanges = model.width != model_.width || model.duplicateLabel.has_value() !=
                                                                  model_.duplicateLabel.has_value() ||
                           model.current != model_.current;
  const bool same = model.key == model_.key && model.name == model_.name && model.duplicateLabel == model_.duplicateLabel &&
                    model.current == model_.current && model.width == model_.width && model.screen == model_.screen &&
                    thumbnail.cacheKey() == thumbnail_.cacheKey();
  if (model.key != model_.key) {
    setObjectName(qs(model.key));
    setAccessibleName(qs(model.key));
  }
  model_ = model;
  thumbnail_ = thumbnail;
  if (same) return;
  setToolTip(qs(model.name).toHtmlEscaped());
  if (sizeChanges) {
    setFixedSize(sizeHint());
    updateGeometry();
  }
  update();
}

QString TargetCard::shownName() const {
  return fontMetrics().elidedText(qs(model_.name), Qt::ElideRight, static_cast<int>(model_.width) - 30);
}

QSize TargetCard::sizeHint() const {
  int height = static_cast<int>(model_.pictureHeight) + 8 + 18;
  if (model_.duplicateLabel) height += 16;
  if (model_.current) height += 16;
  return {static_cast<int>(model_.width), height + 6};
}

void TargetCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool current = model_.current;
  const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(QPen(current ? sessionColour(theme::kAccent) : sessionColour(theme::kNeutralBorder), current ? 1.6 : 1));
  p.setBrush(current ? sessionColour(theme::kAccentTint) : QColor(255, 255, 255, pressed_ ? 30 : 10));
  p.drawRoundedRect(frame, 9, 9);

  const QRectF picture(4, 4, width() - 8, model_.pictureHeight - 4);
  p.save();
  QPainterPath clip;
  clip.addRoundedRect(picture, 6, 6);
  p.setClipPath(clip);
  p.fillRect(picture, QColor(0, 0, 0, 120));
  if (!thumbnail_.isNull()) {
    const QSizeF scaled = QSizeF(thumbnail_.size()).scaled(picture.size(), Qt::KeepAspectRatio);
    const QRectF target(picture.center().x() - scaled.width() / 2, picture.center().y() - scaled.height() / 2,
                        scaled.width(), scaled.height());
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(target, thumbnail_);
  } else {
    const double side = std::min(picture.width(), picture.height()) * 0.42;
    paintSessionIcon(p, model_.screen ? SessionIcon::monitor : SessionIcon::window,
                     QRectF(picture.center().x() - side / 2, picture.center().y() - side / 2, side, side),
                     QColor(255, 255, 255, 110));
  }
  p.restore();

  const QColor nameColour = current ? sessionColour(theme::kText) : sessionColour(theme::kTextDim);
  double y = model_.pictureHeight + 6;
  paintSessionIcon(p, model_.screen ? SessionIcon::monitor : SessionIcon::window, QRectF(8, y + 2, 14, 14),
                   current ? sessionColour(theme::kAccentLight) : sessionColour(theme::kTextMuted));
  p.setPen(nameColour);
  p.setFont(font());
  p.drawText(QRectF(26, y, width() - 30, 18), Qt::AlignLeft | Qt::AlignVCenter, shownName());
  y += 18;
  const QFont small = sessionFont(11);
  p.setFont(small);
  if (model_.duplicateLabel) {
    p.setPen(sessionColour(theme::kTextMuted));
    p.drawText(QRectF(8, y, width() - 12, 16), Qt::AlignLeft | Qt::AlignVCenter, qs(*model_.duplicateLabel));
    y += 16;
  }
  if (current) {
    p.setPen(sessionColour(theme::kAccentLight));
    p.drawText(QRectF(8, y, width() - 12, 16), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("当前"));
  }
}

void TargetCard::mousePressEvent(QMouseEvent* event) {
  pressed_ = true;
  update();
  event->accept();
}

void TargetCard::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  const bool tapped = pressed_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  update();
  if (tapped) onTap_(model_.id);
}

// ---- panel ----

TargetsPanel::TargetsPanel(SessionStageState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("targets-panel"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  loading_ = plainLabel(this, 13, theme::kTextDim);
  loading_->setObjectName(QStringLiteral("targets-loading"));
  loading_->setIndent(10);
  outer->addWidget(loading_);
  content_ = new QWidget(this);
  outer->addWidget(content_);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 8);
  column->setSpacing(6);

  auto* head = new QHBoxLayout;
  title_ = makePanelTitle(content_);
  head->addWidget(title_, 1);
  auto* refresh = new IconButton(SessionIcon::refresh, 26, content_);
  refresh->setObjectName(QStringLiteral("targets-refresh"));
  refresh->setToolTip(QStringLiteral("刷新"));
  refresh->setAccessibleName(QStringLiteral("刷新"));
  QObject::connect(refresh, &QAbstractButton::clicked, this, [this] { state_.refreshTargets(); });
  head->addWidget(refresh);
  head->addSpacing(30);  // the card's close button sits there
  column->addLayout(head);

  screensLabel_ = plainLabel(content_, 12, theme::kTextDim, true);
  screensLabel_->setIndent(10);
  column->addWidget(screensLabel_);
  screensBox_ = new QWidget(content_);
  screensFlow_ = new FlowLayout(screensBox_, 8);
  screensFlow_->setContentsMargins(8, 0, 4, 0);
  column->addWidget(screensBox_);
  noScreens_ = plainLabel(content_, 12, theme::kTextMuted);
  noScreens_->setIndent(10);
  noScreens_->setObjectName(QStringLiteral("targets-no-screens"));
  column->addWidget(noScreens_);

  search_ = new QLineEdit(content_);
  search_->setObjectName(QStringLiteral("targets-search"));
  search_->setClearButtonEnabled(true);
  search_->addAction(sessionIcon(SessionIcon::search, sessionColour(theme::kTextMuted), 16),
                     QLineEdit::LeadingPosition);
  search_->setFont(sessionFont(13));
  search_->setStyleSheet(QStringLiteral(
      "QLineEdit{background:rgba(255,255,255,18);border:1px solid rgba(255,255,255,45);border-radius:8px;"
      "color:#FFFFFF;padding:4px 6px;} QLineEdit:focus{border-color:#2E7CF6;}"));
  QPalette palette = search_->palette();
  palette.setColor(QPalette::PlaceholderText, sessionColour(theme::kTextMuted));
  search_->setPalette(palette);
  QObject::connect(search_, &QLineEdit::textChanged, this,
                   [this](const QString& text) { state_.setTargetQuery(text.toStdString()); });
  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(8, 4, 6, 0);
  searchRow->addWidget(search_);
  column->addLayout(searchRow);

  auto* filterRow = new QHBoxLayout;
  filterRow->setContentsMargins(8, 0, 6, 0);
  filterRow->setSpacing(6);
  const std::pair<TargetFilter, const char*> filters[] = {
      {TargetFilter::all, "targets-filter-all"}, {TargetFilter::terminal, "targets-filter-terminal"},
      {TargetFilter::ai, "targets-filter-ai"}};
  for (const auto& [filter, name] : filters) {
    auto* chip = new SegButton(content_);
    chip->setObjectName(QLatin1String(name));
    const TargetFilter chosen = filter;
    QObject::connect(chip, &QAbstractButton::clicked, this, [this, chosen] { state_.setTargetFilter(chosen); });
    filterRow->addWidget(chip);
    filters_.push_back(chip);
  }
  filterRow->addStretch(1);
  column->addLayout(filterRow);

  windowsTitle_ = makePanelTitle(content_);
  windowsTitle_->setObjectName(QStringLiteral("targets-windows-title"));
  column->addWidget(windowsTitle_);
  error_ = plainLabel(content_, 12, theme::kDanger);
  error_->setWordWrap(true);
  error_->setIndent(10);
  error_->setObjectName(QStringLiteral("targets-error"));
  column->addWidget(error_);
  groupsLayout_ = new QVBoxLayout;
  groupsLayout_->setSpacing(8);
  column->addLayout(groupsLayout_);
  empty_ = plainLabel(content_, 12, theme::kTextMuted);
  empty_->setIndent(10);
  empty_->setObjectName(QStringLiteral("targets-empty"));
  column->addWidget(empty_);
}

TargetCard* TargetsPanel::card(const std::string& id) const {
  const auto it = cards_.find(id);
  return it == cards_.end() ? nullptr : it->second;
}

const QImage& TargetsPanel::thumbnailFor(const TargetCardModel& model) {
  if (!model.thumbnail) {
    decoded_.erase(model.id);
    return none_;
  }
  auto it = decoded_.find(model.id);
  if (it != decoded_.end() && targetsBytesSame(it->second.bytes, *model.thumbnail)) return it->second.image;
  Decoded entry{*model.thumbnail, decodeTargetThumbnail(*model.thumbnail)};
  return (decoded_[model.id] = std::move(entry)).image;
}

TargetCard* TargetsPanel::cardFor(const TargetCardModel& model, QWidget* parent) {
  TargetCard*& card = cards_[model.id];
  if (card == nullptr) {
    card = new TargetCard(
        [this](const std::string& id) {
          for (const Json& entry : state_.viewer().targets()) {
            if (entry.is_object() && entry.value("id", Json()).is_string() && entry["id"].get<std::string>() == id) {
              state_.tapTarget(entry);
              return;
            }
          }
        },
        parent);
  } else if (card->parentWidget() != parent) {
    card->setParent(parent);
  }
  card->apply(model, thumbnailFor(model));
  card->show();
  return card;
}

void TargetsPanel::placeCards(FlowLayout* flow, const std::vector<TargetCard*>& cards) {
  bool same = flow->count() == static_cast<int>(cards.size());
  for (int i = 0; same && i < flow->count(); ++i) same = flow->itemAt(i)->widget() == cards[static_cast<std::size_t>(i)];
  if (same) return;
  while (QLayoutItem* item = flow->takeAt(0)) delete item;
  for (TargetCard* card : cards) flow->addWidget(card);
}

void TargetsPanel::apply(const TargetsPanelModel& m) {
  loading_->setVisible(m.loadingText.has_value());
  setLabelText(loading_, m.loadingText ? qs(*m.loadingText) : QString());
  content_->setVisible(!m.loadingText.has_value());
  std::map<std::string, bool> shown;
  if (!m.loadingText) {
    setLabelText(title_, qs(m.title));
    setLabelText(screensLabel_, qs(m.screensLabel));
    std::vector<TargetCard*> screens;
    for (const TargetCardModel& c : m.screens) {
      screens.push_back(cardFor(c, screensBox_));
      shown[c.id] = true;
    }
    placeCards(screensFlow_, screens);
    screensBox_->setVisible(!screens.empty());
    setLabelText(noScreens_, m.noScreensText ? qs(*m.noScreensText) : QString());
    noScreens_->setVisible(m.noScreensText.has_value());
    search_->setPlaceholderText(qs(m.searchHint));
    if (search_->text() != qs(m.query)) search_->setText(qs(m.query));
    for (std::size_t i = 0; i < filters_.size() && i < m.filters.size(); ++i) {
      filters_[i]->apply(m.filters[i].label, m.filters[i].selected);
      filters_[i]->setAccessibleName(qs(m.filters[i].label));
    }
    setLabelText(windowsTitle_, qs(m.windowsTitle));
    setLabelText(error_, m.error ? qs(*m.error) : QString());
    error_->setVisible(m.error.has_value());
    while (groups_.size() < m.groups.size()) {
      Group g;
      g.box = new QWidget(content_);
      auto* column = new QVBoxLayout(g.box);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(6);
      g.heading = plainLabel(g.box, 12, theme::kTextDim, true);
      g.heading->setIndent(10);
      column->addWidget(g.heading);
      g.cards = new QWidget(g.box);
      g.flow = new FlowLayout(g.cards, 8);
      g.flow->setContentsMargins(8, 0, 4, 0);
      column->addWidget(g.cards);
      groupsLayout_->addWidget(g.box);
      groups_.push_back(g);
    }
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      const bool present = i < m.groups.size();
      groups_[i].box->setVisible(present);
      if (!present) {
        placeCards(groups_[i].flow, {});
        continue;
      }
      setLabelText(groups_[i].heading, qs(m.groups[i].heading));
      std::vector<TargetCard*> cards;
      for (const TargetCardModel& c : m.groups[i].cards) {
        cards.push_back(cardFor(c, groups_[i].cards));
        shown[c.id] = true;
      }
      placeCards(groups_[i].flow, cards);
    }
    setLabelText(empty_, m.emptyText ? qs(*m.emptyText) : QString());
    empty_->setVisible(m.emptyText.has_value());
  }
  // Cards of targets no longer listed go.
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (shown.count(it->first)) {
      ++it;
      continue;
    }
    it->second->hide();
    it->second->deleteLater();
    decoded_.erase(it->first);
    it = cards_.erase(it);
  }
}

}  // namespace tarvo
