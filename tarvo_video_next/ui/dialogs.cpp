#include "tarvo_video_next/ui/dialogs.hpp"

#include <memory>
#include <vector>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "common/text.hpp"
#include "tarvo_video_next/agent/agent_text.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/rtc/file_transfer.hpp"
#include "tarvo_video_next/ui/widget_kit.hpp"

namespace tarvo::ui {

namespace {

bool isHiddenOrControlCodePoint(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// A window-modal dialog that deletes itself when closed, with its title and text laid out; the column for
// its actions.
QVBoxLayout* layoutMessageDialog(QDialog* dialog, const std::string& title, const std::string& text,
                                 const char* textName) {
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(QString::fromStdString(title));
  dialog->setMinimumWidth(380);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(14);
  layout->addWidget(plainLabel(title, dialog, 17, true));
  auto* body = plainLabel(text, dialog);
  body->setObjectName(textName);
  body->setWordWrap(true);
  layout->addWidget(body);
  return layout;
}

// A dialog whose Esc, close button and reject all answer "no" once.
class ConfirmDialog : public QDialog {
 public:
  ConfirmDialog(QWidget* parent, std::function<void(bool)> answered) : QDialog(parent), answered_(std::move(answered)) {}
  void answer(bool yes) {
    if (auto fn = std::exchange(answered_, {})) fn(yes);
  }

 protected:
  void done(int result) override {
    QDialog::done(result);
    answer(result == QDialog::Accepted);
  }

 private:
  std::function<void(bool)> answered_;
};

class FileTransferHistoryDialog : public QDialog {
 public:
  FileTransferHistoryDialog(QWidget* parent, FileTransferChannel& channel) : QDialog(parent), channel_(channel) {
    setObjectName("file-transfer-history-dialog");
    setWindowTitle("文件传输记录");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel("文件传输记录", this, 18, true));
    content_ = new QWidget(this);
    content_->setFixedSize(420, 320);
    layout->addWidget(content_);
    auto* actions = new QHBoxLayout();
    actions->addStretch();
    auto* clear = new ThemedButton("清空记录", ButtonStyle::text, this);
    auto* close = new ThemedButton("关闭", ButtonStyle::text, this);
    close->setDefault(true);
    actions->addWidget(clear);
    actions->addWidget(close);
    layout->addLayout(actions);
    connect(clear, &QPushButton::clicked, this, [this] { tasks_.start(clearHistory()); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    changes_ = channel_.listen([this] { rebuild(); });
    rebuild();
  }

 private:
  Task<void> clearHistory() {
    try {
      auto clearing = channel_.clearHistory();
      co_await std::move(clearing);
    } catch (const std::exception&) {
      // The list is already empty in memory; a store that failed keeps the old one until the next save.
    }
  }

  void rebuild() {
    delete content_->layout();
    for (auto* child : content_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->deleteLater();
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto entries = channel_.history();
    if (entries.empty()) {
      auto* empty = plainLabel("暂无传输记录", content_);
      empty->setObjectName("file-transfer-history-empty");
      empty->setAlignment(Qt::AlignCenter);
      setTextColor(empty, kHint);
      layout->addWidget(empty);
      return;
    }
    auto* scroll = new QScrollArea(content_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setSpacing(8);
    for (const auto& entry : entries) {
      auto* row = new QWidget(list);
      row->setObjectName("file-transfer-history-row");
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      const bool sent = entry.direction == FileTransferDirection::sent;
      line->addWidget(glyphLabel(sent ? Glyph::arrowUpRight : Glyph::arrowDownLeft, kAccent, 20, row));
      auto* texts = new QVBoxLayout();
      auto* name = plainLabel(displayFileName(entry.name), row);
      name->setMaximumWidth(300);
      name->setText(name->fontMetrics().elidedText(name->text(), Qt::ElideRight, 300));
      texts->addWidget(name);
      auto* detail = plainLabel(std::string(sent ? "已发送" : "已接收") + " · " + transferSizeText(entry.size) + " · " +
                                    entry.result,
                                row, 12);
      setTextColor(detail, kHint);
      texts->addWidget(detail);
      line->addLayout(texts, 1);
      line->addWidget(plainLabel(formatLocalHourMinute(entry.updatedAt), row, 12));
      rows->addWidget(row);
    }
    rows->addStretch();
    scroll->setWidget(list);
    layout->addWidget(scroll);
  }

  FileTransferChannel& channel_;
  QWidget* content_ = nullptr;
  Subscription changes_;
  TaskSet tasks_;
};

}  // namespace

std::string displayFileName(const std::string& name) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < name.size();) {
    const auto cp = text::nextCodePoint(name, i);
    points.push_back(!cp || isHiddenOrControlCodePoint(*cp) ? U'\uFFFD' : *cp);
  }
  constexpr std::size_t kLimit = 80, kHead = 56, kTail = 20;
  std::string out;
  if (points.size() <= kLimit) {
    for (const char32_t cp : points) korvel::common::append_utf8(out, cp);
    return out;
  }
  for (std::size_t i = 0; i < kHead; ++i) korvel::common::append_utf8(out, points[i]);
  out += "…";
  for (std::size_t i = points.size() - kTail; i < points.size(); ++i) korvel::common::append_utf8(out, points[i]);
  return out;
}

QDialog* openConfirmDialog(QWidget* parent, const std::string& title, const std::string& text, const std::string& no,
                           const std::string& yes, std::function<void(bool yes)> answered) {
  auto* dialog = new ConfirmDialog(parent, std::move(answered));
  auto* layout = layoutMessageDialog(dialog, title, text, "confirm-dialog-text");
  auto* actions = new QHBoxLayout();
  actions->addStretch();
  auto* noButton = new ThemedButton(no, ButtonStyle::text, dialog);
  noButton->setObjectName("confirm-dialog-no");
  auto* yesButton = new ThemedButton(yes, ButtonStyle::filled, dialog);
  yesButton->setObjectName("confirm-dialog-yes");
  noButton->setAutoDefault(true);
  noButton->setDefault(true);
  actions->addWidget(noButton);
  actions->addWidget(yesButton);
  layout->addLayout(actions);
  QObject::connect(noButton, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(yesButton, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->open();
  noButton->setFocus();
  return dialog;
}

QDialog* openNoticeDialog(QWidget* parent, const std::string& title, const std::string& text, const std::string& ok) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("notice-dialog");
  auto* layout = layoutMessageDialog(dialog, title, text, "notice-dialog-text");
  auto* button = new ThemedButton(ok, ButtonStyle::text, dialog);
  button->setDefault(true);
  layout->addWidget(button, 0, Qt::AlignRight);
  QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->open();
  return dialog;
}

QDialog* openFileTransferHistoryDialog(QWidget* parent, FileTransferChannel& channel) {
  auto* dialog = new FileTransferHistoryDialog(parent, channel);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  return dialog;
}

}  // namespace tarvo::ui
