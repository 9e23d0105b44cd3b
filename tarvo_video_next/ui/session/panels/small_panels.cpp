#include "tarvo_video_next/ui/session/panels/small_panels.hpp"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>

#include "tarvo_video_next/ui/session/chrome.hpp"
#include "tarvo_video_next/ui/session/session_theme.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"

namespace tarvo {

namespace theme = session_theme;

// A switch with its title and subtitle; the whole row toggles it.
class SwitchRow : public QWidget {
 public:
  SwitchRow(const char* name, std::function<void(bool)> onToggle, QWidget* parent)
      : QWidget(parent), onToggle_(std::move(onToggle)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = plainLabel(this, 13, theme::kText);
    subtitle_ = plainLabel(this, 11, theme::kTextMuted);
    subtitle_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    switch_ = new SessionSwitch(this);
    switch_->setObjectName(QLatin1String(name));
    QObject::connect(switch_, &QAbstractButton::clicked, this, [this](bool on) { onToggle_(on); });
    row->addWidget(switch_, 0, Qt::AlignVCenter);
  }
  void apply(const SwitchRowModel& model) {
    setLabelText(title_, qs(model.label));
    setLabelText(subtitle_, qs(model.subtitle));
    switch_->setAccessibleName(title_->text());
    if (switch_->isChecked() != model.value) switch_->setChecked(model.value);
  }

 private:
  std::function<void(bool)> onToggle_;
  QLabel* title_;
  QLabel* subtitle_;
  SessionSwitch* switch_;
};

namespace {

QVBoxLayout* panelColumn(QWidget* panel) {
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 8);
  column->setSpacing(4);
  return column;
}

QLabel* panelNote(QWidget* parent) {
  QLabel* note = plainLabel(parent, 11, theme::kTextMuted);
  note->setWordWrap(true);
  note->setIndent(10);
  return note;
}

}  // namespace

// ---- operation ----

OperationPanel::OperationPanel(SessionStageState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("operation-panel"));
  QVBoxLayout* column = panelColumn(this);
  heading_ = makePanelTitle(this);
  column->addWidget(heading_);
  note_ = panelNote(this);
  column->addWidget(note_);
  const std::pair<SessionPanel, std::pair<const char*, SessionIcon>> tiles[] = {
      {SessionPanel::mouse, {"operation-mouse", SessionIcon::sliders}},
      {SessionPanel::display, {"operation-display", SessionIcon::monitor}},
      {SessionPanel::shortcuts, {"operation-shortcuts", SessionIcon::keyboard}},
      {SessionPanel::more, {"operation-more", SessionIcon::apps}}};
  for (const auto& [panel, look] : tiles) {
    auto* tile = new PanelTile(look.second, this);
    tile->setObjectName(QLatin1String(look.first));
    const SessionPanel opens = panel;
    QObject::connect(tile, &QAbstractButton::clicked, this, [this, opens] { state_.setPanel(opens); });
    column->addWidget(tile);
    tiles_[panel] = tile;
  }
}

void OperationPanel::apply(const OperationPanelModel& model) {
  setLabelText(heading_, qs(model.heading));
  setLabelText(note_, model.note ? qs(*model.note) : QString());
  note_->setVisible(model.note.has_value());
  for (auto& [panel, tile] : tiles_) {
    const OperationTile* found = nullptr;
    for (const OperationTile& t : model.tiles) {
      if (t.opens == panel) found = &t;
    }
    if (found) {
      tile->apply(found->tile.title, found->tile.subtitle, found->tile.selected);
      tile->setAccessibleName(qs(found->tile.title));
    }
    tile->setVisible(found != nullptr);
  }
}

// ---- mouse ----

MousePanel::MousePanel(SessionStageState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("mouse-panel"));
  QVBoxLayout* column = panelColumn(this);
  localCursor_ = new SwitchRow("switch-local-cursor", [this](bool on) { state_.setShowLocalCursor(on); }, this);
  column->addWidget(localCursor_);
  modesHeading_ = makePanelTitle(this);
  column->addWidget(modesHeading_);
  const std::pair<InputMode, const char*> modes[] = {
      {InputMode::pointer, "mode-pointer"}, {InputMode::touchpad, "mode-touchpad"}, {InputMode::direct, "mode-direct"}};
  for (const auto& [mode, name] : modes) {
    auto* tile = new PanelTile(mode == InputMode::direct ? SessionIcon::arrowUpRight : SessionIcon::sliders, this);
    tile->setObjectName(QLatin1String(name));
    const InputMode chosen = mode;
    QObject::connect(tile, &QAbstractButton::clicked, this, [this, chosen] { state_.setMode(chosen); });
    column->addWidget(tile);
    modes_.push_back(tile);
  }
  touchRing_ = new SwitchRow("switch-touch-ring", [this](bool on) { state_.setTouchRing(on); }, this);
  column->addWidget(touchRing_);
}

void MousePanel::apply(const MousePanelModel& model) {
  localCursor_->apply(model.localCursor);
  setLabelText(modesHeading_, qs(model.modesHeading));
  for (std::size_t i = 0; i < modes_.size() && i < model.modes.size(); ++i) {
    const PanelTileModel& t = model.modes[i].tile;
    modes_[i]->apply(t.title, t.subtitle, t.selected);
    modes_[i]->setAccessibleName(qs(t.title));
  }
  touchRing_->apply(model.touchRing);
}

// ---- shortcuts ----

ShortcutsPanel::ShortcutsPanel(SessionStageState& state, QWidget* parent)
    : QWidget(parent), state_(state), model_(shortcutsPanelModel(state)) {
  setObjectName(QStringLiteral("shortcuts-panel"));
  QVBoxLayout* column = panelColumn(this);
  for (const ShortcutGroup& group : model_.groups) {
    QLabel* heading = makePanelTitle(this, group.heading);
    column->addWidget(heading);
    headings_.push_back(heading);
    auto* box = new QWidget(this);
    auto* flow = new FlowLayout(box, 6);
    flow->setContentsMargins(8, 0, 4, 8);
    for (const ShortcutChip& chip : group.chips) {
      QAbstractButton* button = nullptr;
      if (chip.kind == ShortcutKind::latch) {
        auto* seg = new SegButton(box);
        seg->apply(chip.label, chip.selected);
        button = seg;
      } else {
        auto* flat = new FlatButton(FlatButtonKind::chip, box);
        flat->apply(chip.label);
        button = flat;
      }
      button->setObjectName(QStringLiteral("shortcut:") + qs(chip.label));
      button->setAccessibleName(qs(chip.label));
      const ShortcutChip tapped = chip;
      QObject::connect(button, &QAbstractButton::clicked, this, [this, tapped] { tapShortcut(state_, tapped); });
      flow->addWidget(button);
      chips_[chip.label] = button;
    }
    column->addWidget(box);
  }
  note_ = panelNote(this);
  column->addWidget(note_);
}

void ShortcutsPanel::apply(const ShortcutsPanelModel& model) {
  for (std::size_t g = 0; g < model.groups.size() && g < headings_.size(); ++g) {
    setLabelText(headings_[g], qs(model.groups[g].heading));
    for (const ShortcutChip& chip : model.groups[g].chips) {
      if (chip.kind != ShortcutKind::latch) continue;
      if (auto it = chips_.find(chip.label); it != chips_.end()) {
        static_cast<SegButton*>(it->second)->apply(chip.label, chip.selected);
      }
    }
  }
  setLabelText(note_, qs(model.note));
}

// ---- more ----

MorePanel::MorePanel(SessionStageState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("more-panel"));
  QVBoxLayout* column = panelColumn(this);
  heading_ = makePanelTitle(this);
  column->addWidget(heading_);
  auto* box = new QWidget(this);
  auto* flow = new FlowLayout(box, 6);
  flow->setContentsMargins(8, 0, 4, 4);
  const std::pair<MoreAction, const char*> chips[] = {
      {MoreAction::rightClick, "more-right-click"}, {MoreAction::escape, "more-escape"},
      {MoreAction::copyToPhone, "more-copy-to-phone"}, {MoreAction::pasteToMac, "more-paste-to-mac"},
      {MoreAction::tutorial, "more-tutorial"}, {MoreAction::report, "more-report"}};
  for (const auto& [action, name] : chips) {
    auto* chip = new FlatButton(FlatButtonKind::chip, box);
    chip->setObjectName(QLatin1String(name));
    const MoreAction tapped = action;
    QObject::connect(chip, &QAbstractButton::clicked, this, [this, tapped] { tapMoreChip(state_, tapped); });
    flow->addWidget(chip);
    chips_[action] = chip;
  }
  column->addWidget(box);
  clipboardStatus_ = panelNote(this);
  clipboardStatus_->setObjectName(QStringLiteral("more-clipboard-status"));
  column->addWidget(clipboardStatus_);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background:rgba(255,255,255,40);border:none;"));
  column->addSpacing(6);
  column->addWidget(divider);
  disconnect_ = new FlatButton(FlatButtonKind::danger, this);
  disconnect_->setObjectName(QStringLiteral("disconnect"));
  disconnect_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QObject::connect(disconnect_, &QAbstractButton::clicked, this, [this] { state_.tapDisconnect(); });
  column->addWidget(disconnect_);
}

void MorePanel::apply(const MorePanelModel& model) {
  setLabelText(heading_, qs(model.heading));
  for (const MoreChip& chip : model.chips) {
    FlatButton* button = chips_.at(chip.action);
    button->apply(chip.label, chip.enabled);
    button->setAccessibleName(qs(chip.label));
    setPlainToolTip(button, chip.tooltip);
  }
  setLabelText(clipboardStatus_, model.clipboardStatus ? qs(*model.clipboardStatus) : QString());
  clipboardStatus_->setVisible(model.clipboardStatus.has_value());
  disconnect_->apply(model.disconnectLabel);
  disconnect_->setAccessibleName(qs(model.disconnectLabel));
}

}  // namespace tarvo
