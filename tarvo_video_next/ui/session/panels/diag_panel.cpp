#include "tarvo_video_next/ui/session/panels/diag_panel.hpp"

#include <QBoxLayout>
#include <QLabel>

#include "tarvo_video_next/ui/session/chrome.hpp"
#include "tarvo_video_next/ui/session/session_theme.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"

namespace tarvo {

namespace {

// The labels of the rows, in their order.
constexpr const char* kDiagRowLabels[] = {"传输路径", "编码",     "画面",     "接收码率", "往返时延",
                                          "接收丢包", "抖动缓冲", "丢帧",     "输入确认", "当前 Relay"};

}  // namespace

DiagPanel::DiagPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("diag-panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 8);
  column->setSpacing(4);
  heading_ = makePanelTitle(this);
  column->addWidget(heading_);
  rowsBox_ = new QWidget(this);
  auto* rows = new QVBoxLayout(rowsBox_);
  rows->setContentsMargins(10, 0, 6, 0);
  rows->setSpacing(5);
  for (const char* label : kDiagRowLabels) {
    auto* row = new QWidget(rowsBox_);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    QLabel* name = plainLabel(row, 11, session_theme::kTextMuted);
    name->setText(QString::fromUtf8(label));
    name->setFixedWidth(78);
    QLabel* value = plainLabel(row, 11, session_theme::kText);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setObjectName(QStringLiteral("diag:") + QString::fromUtf8(label));
    line->addWidget(name);
    line->addWidget(value, 1);
    rows->addWidget(row);
    rows_[label] = {row, value};
  }
  column->addWidget(rowsBox_);
  statusLine_ = plainLabel(this, 12, session_theme::kTextDim);
  statusLine_->setWordWrap(true);
  statusLine_->setIndent(10);
  column->addWidget(statusLine_);
  status_ = plainLabel(this, 11, session_theme::kTextMuted);
  status_->setWordWrap(true);
  status_->setIndent(10);
  column->addSpacing(6);
  column->addWidget(status_);
  note_ = plainLabel(this, 11, session_theme::kTextMuted);
  note_->setWordWrap(true);
  note_->setIndent(10);
  column->addWidget(note_);
}

void DiagPanel::apply(const DiagPanelModel& model) {
  setLabelText(heading_, qs(model.heading));
  for (auto& [label, row] : rows_) {
    const MetricRow* found = nullptr;
    for (const MetricRow& r : model.rows) {
      if (r.label == label) found = &r;
    }
    if (found) setLabelText(row.second, qs(found->value));
    row.first->setVisible(found != nullptr);
  }
  rowsBox_->setVisible(!model.rows.empty());
  setLabelText(statusLine_, model.statusLine ? qs(*model.statusLine) : QString());
  statusLine_->setVisible(model.statusLine.has_value());
  setLabelText(status_, qs(model.status));
  setLabelText(note_, qs(model.note));
}

std::optional<QString> DiagPanel::value(const std::string& label) const {
  const auto it = rows_.find(label);
  if (it == rows_.end() || !it->second.first->isVisibleTo(this) || !rowsBox_->isVisibleTo(this)) return std::nullopt;
  return it->second.second->text();
}

}  // namespace tarvo
