#include "tarvo_video_next/ui/session/keyboard_card.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "tarvo_video_next/ui/session/ime_field.hpp"
#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "tarvo_video_next/ui/session/session_theme.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"

namespace tarvo {

namespace theme = session_theme;

// The card's header: dragging it moves the card by each step of the drag.
class CardDragHeader : public QWidget {
 public:
  CardDragHeader(std::function<void(QPointF)> onDrag, QWidget* parent)
      : QWidget(parent), onDrag_(std::move(onDrag)) {
    setObjectName(QStringLiteral("keyboard-header"));
    setFixedHeight(static_cast<int>(kKeyboardHeaderHeight));
    setCursor(Qt::SizeAllCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    last_ = event->globalPosition();
    event->accept();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    event->accept();
    if (!last_) return;
    const QPointF delta = event->globalPosition() - *last_;
    last_ = event->globalPosition();
    if (!delta.isNull()) onDrag_(delta);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    last_.reset();
    event->accept();
  }

 private:
  std::function<void(QPointF)> onDrag_;
  std::optional<QPointF> last_;
};

KeyboardCard::KeyboardCard(SessionStageState& state, std::function<void(std::function<void()>)> afterFrame,
                           QWidget* parent)
    : ChromeBox(theme::kPanelSurface, 12, parent), state_(state), afterFrame_(std::move(afterFrame)) {
  setObjectName(QStringLiteral("keyboard-card"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 4, 6, 6);
  column->setSpacing(4);

  header_ = new CardDragHeader([this](QPointF d) { state_.dragKeyboard(d); }, this);
  auto* headerRow = new QHBoxLayout(header_);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(4);
  const char* const pageNames[2] = {"keyboard-page-ime", "keyboard-page-keys"};
  for (int i = 0; i < 2; ++i) {
    pages_[i] = new SegButton(header_);
    pages_[i]->setObjectName(QLatin1String(pageNames[i]));
    pages_[i]->setFixedHeight(24);
    QObject::connect(pages_[i], &QAbstractButton::clicked, this, [this, i] { state_.chooseKeyboardPage(i); });
    headerRow->addWidget(pages_[i]);
  }
  headerRow->addStretch(1);
  resize_ = new IconButton(SessionIcon::expand, 24, header_);
  resize_->setObjectName(QStringLiteral("keyboard-resize"));
  QObject::connect(resize_, &QAbstractButton::clicked, this, [this] { state_.toggleKeyboardSize(); });
  headerRow->addWidget(resize_);
  close_ = new IconButton(SessionIcon::close, 24, header_);
  close_->setObjectName(QStringLiteral("keyboard-close"));
  close_->setToolTip(QStringLiteral("关闭"));
  QObject::connect(close_, &QAbstractButton::clicked, this, [this] { state_.closeKeyboard(); });
  headerRow->addWidget(close_);
  column->addWidget(header_);

  // The input method page.
  imePage_ = new QWidget(this);
  auto* imeColumn = new QVBoxLayout(imePage_);
  imeColumn->setContentsMargins(4, 0, 4, 0);
  imeColumn->setSpacing(8);
  MobileImeController& ime = state_.ime();
  field_ = new MobileImeInput(ime, imePage_);
  imeColumn->addWidget(field_, 0, Qt::AlignLeft);
  controls_ = new QWidget(imePage_);
  auto* controlsColumn = new QVBoxLayout(controls_);
  controlsColumn->setContentsMargins(0, 0, 0, 0);
  controlsColumn->setSpacing(8);
  hint_ = plainLabel(controls_, 12, theme::kTextDim);
  hint_->setWordWrap(true);
  controlsColumn->addWidget(hint_);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* openKeyboard = new IconButton(SessionIcon::keyboard, 34, controls_);
  openKeyboard->setObjectName(QStringLiteral("keyboard-open-phone"));
  QObject::connect(openKeyboard, &QAbstractButton::clicked, this, [this] {
    state_.openPhoneKeyboard();
    afterFrame_([this] { state_.phoneKeyboardFrameDrawn(); });
  });
  row->addWidget(openKeyboard);
  auto* enter = new FlatButton(FlatButtonKind::outlined, controls_);
  enter->setObjectName(QStringLiteral("keyboard-enter"));
  QObject::connect(enter, &QAbstractButton::clicked, this, [this] { state_.ime().key(kImeKeyReturn); });
  row->addWidget(enter, 1);
  auto* backspace = new FlatButton(FlatButtonKind::outlined, controls_);
  backspace->setObjectName(QStringLiteral("keyboard-backspace"));
  QObject::connect(backspace, &QAbstractButton::clicked, this, [this] { state_.ime().key(kImeKeyBackspace); });
  row->addWidget(backspace, 1);
  controlsColumn->addLayout(row);
  imeColumn->addWidget(controls_);
  retry_ = new FlatButton(FlatButtonKind::outlined, imePage_);
  retry_->setObjectName(QStringLiteral("keyboard-retry"));
  QObject::connect(retry_, &QAbstractButton::clicked, this, [this] { state_.ime().retryFailed(); });
  imeColumn->addWidget(retry_);
  imeColumn->addStretch(1);
  column->addWidget(imePage_);

  // The computer keyboard page.
  keysPage_ = new QWidget(this);
  auto* keysColumn = new QVBoxLayout(keysPage_);
  keysColumn->setContentsMargins(0, 6, 0, 0);
  keysColumn->setSpacing(4);
  for (const auto& keys : keyboardRows()) {
    auto* keyRow = new QHBoxLayout;
    keyRow->setSpacing(4);
    for (const KeyboardKey& key : keys) {
      auto* button = new FlatButton(FlatButtonKind::chip, keysPage_);
      button->setObjectName(QStringLiteral("key:%1").arg(key.code));
      button->apply(key.label);
      button->setAccessibleName(qs(key.label));
      button->setFixedHeight(static_cast<int>(kKeyboardKeyHeight));
      button->setMinimumWidth(10);
      button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
      const std::int64_t code = key.code;
      QObject::connect(button, &QAbstractButton::clicked, this, [this, code] { state_.keyWithMods(code); });
      keyRow->addWidget(button, key.weight);
    }
    keysColumn->addLayout(keyRow);
  }
  keysColumn->addStretch(1);
  column->addWidget(keysPage_);
}

void KeyboardCard::apply(const KeyboardPanelModel& model) {
  for (int i = 0; i < 2; ++i) pages_[i]->apply(model.pages[static_cast<std::size_t>(i)], model.page == i);
  resize_->setSessionIcon(model.expanded ? SessionIcon::shrink : SessionIcon::expand);
  setLabelText(hint_, qs(model.hint));
  auto* openKeyboard = controls_->findChild<IconButton*>(QStringLiteral("keyboard-open-phone"));
  setPlainToolTip(openKeyboard, model.openKeyboardTooltip);
  controls_->findChild<FlatButton*>(QStringLiteral("keyboard-enter"))->apply(model.enterLabel);
  controls_->findChild<FlatButton*>(QStringLiteral("keyboard-backspace"))->apply(model.backspaceLabel);
  controls_->setVisible(model.showHint);
  retry_->apply(model.retryLabel, model.retryEnabled);
  retry_->setVisible(model.retryVisible);
  imePage_->setVisible(model.page == 0);
  keysPage_->setVisible(model.page == 1);
}

}  // namespace tarvo
