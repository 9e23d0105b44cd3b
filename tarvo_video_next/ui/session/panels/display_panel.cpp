#include "tarvo_video_next/ui/session/panels/display_panel.hpp"

#include <QBoxLayout>
#include <QLabel>

#include "tarvo_video_next/ui/session/chrome.hpp"
#include "tarvo_video_next/ui/session/session_theme.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"

namespace tarvo {

DisplayPanel::DisplayPanel(SessionStageState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("display-panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 8);
  column->setSpacing(4);
  fit_ = addGroup("fit-contain", "fit-cover");
  quality_ = addGroup("quality-native", "quality-720");
  qualityNote_ = plainLabel(this, 11, session_theme::kTextMuted);
  qualityNote_->setWordWrap(true);
  qualityNote_->setContentsMargins(10, 0, 4, 4);
  column->insertWidget(column->count(), qualityNote_);
  fps_ = addGroup("fps-30", "fps-60");
  bottom_ = new ElidedLabel(11, session_theme::kTextMuted, 4, this);
  bottom_->setObjectName(QStringLiteral("display-stats"));
  bottom_->setContentsMargins(10, 8, 4, 0);
  column->addSpacing(6);
  column->addWidget(bottom_);

  QObject::connect(fit_.first, &QAbstractButton::clicked, this, [this] { state_.setFitContain(true); });
  QObject::connect(fit_.second, &QAbstractButton::clicked, this, [this] { state_.setFitContain(false); });
  QObject::connect(quality_.first, &QAbstractButton::clicked, this, [this] { state_.applyQuality(100); });
  QObject::connect(quality_.second, &QAbstractButton::clicked, this, [this] { state_.applyQuality(146); });
  QObject::connect(fps_.first, &QAbstractButton::clicked, this, [this] { state_.applyFps(30); });
  QObject::connect(fps_.second, &QAbstractButton::clicked, this, [this] { state_.applyFps(60); });
}

DisplayPanel::Group DisplayPanel::addGroup(const char* firstName, const char* secondName) {
  auto* column = static_cast<QVBoxLayout*>(layout());
  Group g;
  g.heading = makePanelTitle(this);
  column->addWidget(g.heading);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(8, 0, 4, 6);
  row->setSpacing(6);
  g.first = new SegButton(this);
  g.first->setObjectName(QLatin1String(firstName));
  g.second = new SegButton(this);
  g.second->setObjectName(QLatin1String(secondName));
  g.first->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  g.second->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  row->addWidget(g.first, 1);
  row->addWidget(g.second, 1);
  column->addLayout(row);
  return g;
}

void DisplayPanel::apply(const DisplayPanelModel& model) {
  const auto applyGroup = [](Group& g, const SegGroupModel& m) {
    setLabelText(g.heading, qs(m.heading));
    g.first->apply(m.first.label, m.first.selected);
    g.first->setAccessibleName(qs(m.first.label));
    g.second->apply(m.second.label, m.second.selected);
    g.second->setAccessibleName(qs(m.second.label));
  };
  applyGroup(fit_, model.fit);
  applyGroup(quality_, model.quality);
  applyGroup(fps_, model.fps);
  setLabelText(qualityNote_, qs(model.qualityNote));
  bottom_->setText(qs(model.bottomText));
}

}  // namespace tarvo
