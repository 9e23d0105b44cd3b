#include "tarvo_video_next/ui/dialogs.hpp"

#include <vector>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "common/text.hpp"
#include "tarvo_video_next/foundation/text.hpp"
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

}  // namespace tarvo::ui
