#pragma once

// The session screen's file transfer: the files panel on the viewer's file channel, the transfer history
// dialog (also opened by the desktop shell for the sharing side's channel), the question about an incoming
// file, and the size text both screens use. File names from the other side are shown without control and
// direction characters, cut in the middle so the size stays visible.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QWidget>

#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/task.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/ui/session/panels_model.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace tarvo {

class FileTransferChannel;
class FlatButton;
class ProgressLine;

// A text with a file name in it: one line when it fits, else the words before the name on a line of their
// own; the name is cut in the middle so that what follows it (the size) stays visible.
class FileNameLine : public QWidget {
 public:
  FileNameLine(int pixelSize, std::uint32_t colour, QWidget* parent = nullptr);
  void setParts(const QString& before, const QString& name, const QString& after);
  // The lines as shown at the current width, and the same joined.
  QStringList shownLines() const;
  QString shownText() const;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QString fullText() const { return before_ + name_ + after_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString before_, name_, after_;
  QColor colour_;
};

class FileTransferPanel : public QWidget {
 public:
  FileTransferPanel(SessionStageState& state, QWidget* parent = nullptr);
  // Shows the channel's state; nothing: no file channel yet.
  void apply(const FileTransferChannel* channel);

  // "1.5 MiB" from 1,048,576 bytes on, else the KiB rounded up ("2 KiB" for 1,500 bytes).
  static std::string formatTransferSize(std::int64_t bytes);
  // A file name as the screen shows it: without C0 and C1 control characters and without the marks and
  // embeddings that change the direction of text.
  static QString displayFileName(const std::string& name);
  // Opens the history of `channel` in a dialog over `parent`; completes when the dialog is closed.
  static Completion<void> showFileTransferHistoryDialog(QWidget* parent, FileTransferChannel& channel);

 private:
  SessionStageState& state_;
  QLabel* heading_;
  QLabel* channelLine_;
  QWidget* offerBody_;
  FileNameLine* offerText_;
  QWidget* progressBody_;
  ProgressLine* progress_;
  QLabel* statusText_;
  QWidget* verifiedBody_;
  FileNameLine* verifiedText_;
  std::vector<FlatButton*> buttons_;  // reject, accept, cancel, send, save
  QLabel* note_;
  QWidget* historyBox_;
  QLabel* historyHeading_;
  FlatButton* clearHistory_;
  struct HistoryLine {
    QWidget* row;
    QLabel* arrow;
    FileNameLine* name;
    QLabel* result;
  };
  std::vector<HistoryLine> history_;
};

// The transfer history of one channel, rebuilt whenever the channel changes.
class FileHistoryDialog : public QDialog {
 public:
  FileHistoryDialog(FileTransferChannel& channel, QWidget* parent = nullptr);
  ~FileHistoryDialog() override;
  void refresh();
  Completion<void> closed() const { return closed_; }

 protected:
  void done(int result) override;

 private:
  FileTransferChannel& channel_;
  Subscription subscription_;
  QStackedWidget* pages_;
  QLabel* empty_;
  QWidget* list_;
  struct Row {
    QWidget* row;
    QLabel* arrow;
    FileNameLine* name;
    QLabel* detail;
    QLabel* time;
  };
  std::vector<Row> rows_;
  Completion<void> closed_;
  TaskSet tasks_;
};

// The question about an incoming file. It must be answered: Esc and the window's close button do
// nothing, and "拒绝" is the default button. The stage closes it unanswered when its offer ends.
class IncomingFileDialog : public QDialog {
 public:
  IncomingFileDialog(const IncomingFileQuestion& question, std::function<void(bool accept)> answered,
                     QWidget* parent = nullptr);
  const std::string& transferId() const { return transferId_; }
  QString shownText() const;

  void reject() override {}
  // Closes the dialog without an answer: its offer has ended.
  void closeUnanswered();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void done(int result) override;

 private:
  std::string transferId_;
  std::function<void(bool)> answered_;
  FileNameLine* text_;
  bool answeredOnce_ = false;
};

}  // namespace tarvo
