#include "tarvo_video_next/ui/session/panels/file_transfer_panel.hpp"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/ui/session/chrome.hpp"
#include "tarvo_video_next/ui/session/session_theme.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"

namespace tarvo {

namespace theme = session_theme;

namespace {

bool fileNameDropsCodePoint(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

QString fileNameElided(const QFontMetrics& fm, const QString& before, const QString& name, const QString& after,
                       int width) {
  const int room = width - fm.horizontalAdvance(before) - fm.horizontalAdvance(after);
  const int least = fm.horizontalAdvance(QChar(0x2026));
  return before + fm.elidedText(name, Qt::ElideMiddle, std::max(room, least)) + after;
}

// Action buttons of the panel, in the order of `FileTransferPanel::buttons_`.
constexpr std::pair<FilePanelAction, const char*> kFilePanelButtons[] = {
    {FilePanelAction::reject, "files-reject"},
    {FilePanelAction::accept, "files-accept"},
    {FilePanelAction::cancel, "files-cancel"},
    {FilePanelAction::pickAndSend, "files-send"},
    {FilePanelAction::save, "files-save"}};

}  // namespace

// ---- one line with a file name ----

FileNameLine::FileNameLine(int pixelSize, std::uint32_t colour, QWidget* parent)
    : QWidget(parent), colour_(sessionColour(colour)) {
  setFont(sessionFont(pixelSize));
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void FileNameLine::setParts(const QString& before, const QString& name, const QString& after) {
  if (before == before_ && name == name_ && after == after_) return;
  before_ = before;
  name_ = name;
  after_ = after;
  setAccessibleName(fullText());
  updateGeometry();
  update();
}

QStringList FileNameLine::shownLines() const {
  const QFontMetrics& fm = fontMetrics();
  const QString whole = fullText();
  if (fm.horizontalAdvance(whole) <= width() || before_.isEmpty()) {
    return {fileNameElided(fm, before_, name_, after_, width())};
  }
  // Too narrow for one line: the words before the name get a line of their own.
  return {fm.elidedText(before_, Qt::ElideRight, width()), fileNameElided(fm, QString(), name_, after_, width())};
}

QString FileNameLine::shownText() const { return shownLines().join(QString()); }

bool FileNameLine::hasHeightForWidth() const { return true; }

int FileNameLine::heightForWidth(int width) const {
  const QFontMetrics& fm = fontMetrics();
  const bool twoLines = !before_.isEmpty() && fm.horizontalAdvance(fullText()) > width;
  return fm.lineSpacing() * (twoLines ? 2 : 1) + 2;
}

QSize FileNameLine::sizeHint() const {
  return {fontMetrics().horizontalAdvance(fullText()) + 2, fontMetrics().lineSpacing() + 2};
}

QSize FileNameLine::minimumSizeHint() const {
  const QFontMetrics& fm = fontMetrics();
  return {fm.horizontalAdvance(QChar(0x2026) + after_), fm.lineSpacing() + 2};
}

void FileNameLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(colour_);
  p.setFont(font());
  const int line = fontMetrics().lineSpacing();
  int y = 1;
  for (const QString& text : shownLines()) {
    p.drawText(QRect(0, y, width(), line), Qt::AlignLeft | Qt::AlignVCenter, text);
    y += line;
  }
}

// ---- the panel ----

std::string FileTransferPanel::formatTransferSize(std::int64_t bytes) { return transferSizeText(bytes); }

QString FileTransferPanel::displayFileName(const std::string& name) {
  const QString raw = QString::fromStdString(name);
  QString out;
  out.reserve(raw.size());
  for (qsizetype i = 0; i < raw.size(); ++i) {
    char32_t cp = raw[i].unicode();
    qsizetype units = 1;
    if (raw[i].isHighSurrogate() && i + 1 < raw.size() && raw[i + 1].isLowSurrogate()) {
      cp = QChar::surrogateToUcs4(raw[i], raw[i + 1]);
      units = 2;
    }
    if (!fileNameDropsCodePoint(cp)) out += raw.mid(i, units);
    i += units - 1;
  }
  return out;
}

FileTransferPanel::FileTransferPanel(SessionStageState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("files-panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 8);
  column->setSpacing(6);
  heading_ = makePanelTitle(this);
  column->addWidget(heading_);
  channelLine_ = plainLabel(this, 11, theme::kTextMuted);
  channelLine_->setIndent(10);
  channelLine_->setObjectName(QStringLiteral("files-channel-line"));
  column->addWidget(channelLine_);

  for (const auto& [action, name] : kFilePanelButtons) {
    auto* button = new FlatButton(action == FilePanelAction::accept || action == FilePanelAction::pickAndSend ||
                                          action == FilePanelAction::save
                                      ? FlatButtonKind::filled
                                      : FlatButtonKind::outlined,
                                  this);
    button->setObjectName(QLatin1String(name));
    const FilePanelAction tapped = action;
    QObject::connect(button, &QAbstractButton::clicked, this, [this, tapped] { tapFileButton(state_, tapped); });
    buttons_.push_back(button);
  }

  offerBody_ = new QWidget(this);
  auto* offer = new QVBoxLayout(offerBody_);
  offer->setContentsMargins(10, 4, 6, 4);
  offer->setSpacing(8);
  offerText_ = new FileNameLine(13, theme::kText, offerBody_);
  offerText_->setObjectName(QStringLiteral("files-offer-text"));
  offer->addWidget(offerText_);
  auto* offerButtons = new QHBoxLayout;
  offerButtons->addWidget(buttons_[0], 1);
  offerButtons->addWidget(buttons_[1], 1);
  offer->addLayout(offerButtons);
  column->addWidget(offerBody_);

  progressBody_ = new QWidget(this);
  auto* progress = new QVBoxLayout(progressBody_);
  progress->setContentsMargins(10, 4, 6, 4);
  progress->setSpacing(8);
  progress_ = new ProgressLine(progressBody_);
  progress_->setObjectName(QStringLiteral("files-progress"));
  progress->addWidget(progress_);
  statusText_ = plainLabel(progressBody_, 12, theme::kTextDim);
  statusText_->setWordWrap(true);
  statusText_->setObjectName(QStringLiteral("files-status"));
  progress->addWidget(statusText_);
  buttons_[2]->setParent(progressBody_);
  buttons_[3]->setParent(progressBody_);
  progress->addWidget(buttons_[2]);
  progress->addWidget(buttons_[3]);
  column->addWidget(progressBody_);

  verifiedBody_ = new QWidget(this);
  auto* verified = new QVBoxLayout(verifiedBody_);
  verified->setContentsMargins(10, 4, 6, 4);
  verified->setSpacing(8);
  verifiedText_ = new FileNameLine(13, theme::kText, verifiedBody_);
  verifiedText_->setObjectName(QStringLiteral("files-verified-text"));
  verified->addWidget(verifiedText_);
  buttons_[4]->setParent(verifiedBody_);
  verified->addWidget(buttons_[4]);
  column->addWidget(verifiedBody_);

  note_ = plainLabel(this, 11, theme::kTextMuted);
  note_->setWordWrap(true);
  note_->setContentsMargins(10, 2, 4, 2);
  column->addWidget(note_);

  historyBox_ = new QWidget(this);
  auto* history = new QVBoxLayout(historyBox_);
  history->setContentsMargins(0, 4, 0, 0);
  history->setSpacing(4);
  auto* historyHead = new QHBoxLayout;
  historyHeading_ = makePanelTitle(historyBox_);
  historyHead->addWidget(historyHeading_, 1);
  clearHistory_ = new FlatButton(FlatButtonKind::text, historyBox_);
  clearHistory_->setObjectName(QStringLiteral("files-clear-history"));
  QObject::connect(clearHistory_, &QAbstractButton::clicked, this,
                   [this] { tapFileButton(state_, FilePanelAction::clearHistory); });
  historyHead->addWidget(clearHistory_);
  history->addLayout(historyHead);
  for (int i = 0; i < 5; ++i) {
    HistoryLine line{};
    line.row = new QWidget(historyBox_);
    line.row->setObjectName(QStringLiteral("files-history-%1").arg(i));
    auto* row = new QHBoxLayout(line.row);
    row->setContentsMargins(10, 0, 6, 0);
    row->setSpacing(6);
    line.arrow = plainLabel(line.row, 13, theme::kAccentLight);
    line.name = new FileNameLine(12, theme::kText, line.row);
    line.result = plainLabel(line.row, 11, theme::kTextMuted);
    row->addWidget(line.arrow);
    row->addWidget(line.name, 1);
    row->addWidget(line.result);
    history->addWidget(line.row);
    history_.push_back(line);
  }
  column->addWidget(historyBox_);
}

void FileTransferPanel::apply(const FileTransferChannel* channel) {
  if (channel == nullptr) {
    setLabelText(heading_, QStringLiteral("文件传输"));
    setLabelText(channelLine_, QStringLiteral("正在建立安全文件通道…"));
    offerBody_->hide();
    verifiedBody_->hide();
    progressBody_->show();
    progress_->hide();
    statusText_->hide();
    buttons_[2]->hide();
    buttons_[3]->apply("选择文件发送", false);
    buttons_[3]->show();
    note_->setText(QStringLiteral("单文件上限 1 GiB。接收数据流式写入临时文件，校验后再保存。"));
    historyBox_->hide();
    return;
  }
  const FileTransferPanelModel m = fileTransferPanelModel(*channel);
  setLabelText(heading_, qs(m.heading));
  setLabelText(channelLine_, qs(m.channelLine));
  const auto& offer = channel->incomingOffer();
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const FileButtonModel* found = nullptr;
    for (const FileButtonModel& b : m.buttons) {
      if (b.action == kFilePanelButtons[i].first) found = &b;
    }
    if (found) buttons_[i]->apply(found->label, found->enabled);
    buttons_[i]->setVisible(found != nullptr);
  }
  offerBody_->setVisible(m.body == FilePanelBody::offer);
  progressBody_->setVisible(m.body == FilePanelBody::progress);
  verifiedBody_->setVisible(m.body == FilePanelBody::verified);
  switch (m.body) {
    case FilePanelBody::offer:
      offerText_->setParts(QStringLiteral("对方请求发送 "), offer ? displayFileName(offer->name) : QString(),
                           QStringLiteral("（") + qs(formatTransferSize(offer ? offer->size : 0)) +
                               QStringLiteral("）"));
      break;
    case FilePanelBody::progress:
      progress_->setVisible(m.progress.has_value());
      progress_->setValue(m.progress.value_or(0));
      setLabelText(statusText_, qs(m.statusText));
      statusText_->setVisible(!m.statusText.empty());
      break;
    case FilePanelBody::verified:
      verifiedText_->setParts(QString(), offer ? displayFileName(offer->name) : QStringLiteral("文件"),
                              QStringLiteral(" · 校验通过"));
      break;
  }
  setLabelText(note_, qs(m.note));
  historyBox_->setVisible(m.historyShown);
  setLabelText(historyHeading_, qs(m.historyHeading));
  clearHistory_->apply(m.clearHistory.label, m.clearHistory.enabled);
  for (std::size_t i = 0; i < history_.size(); ++i) {
    const bool shown = i < m.history.size();
    history_[i].row->setVisible(shown);
    if (!shown) continue;
    const FileHistoryLine& line = m.history[i];
    setLabelText(history_[i].arrow, line.sent ? QStringLiteral("↗") : QStringLiteral("↙"));
    history_[i].name->setParts(QString(), displayFileName(line.name), QString());
    setLabelText(history_[i].result, qs(line.result));
  }
}

Completion<void> FileTransferPanel::showFileTransferHistoryDialog(QWidget* parent, FileTransferChannel& channel) {
  auto* dialog = new FileHistoryDialog(channel, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  Completion<void> closed = dialog->closed();
  dialog->open();
  return closed;
}

// ---- history dialog ----

FileHistoryDialog::FileHistoryDialog(FileTransferChannel& channel, QWidget* parent)
    : QDialog(parent), channel_(channel) {
  setObjectName(QStringLiteral("file-history-dialog"));
  setWindowTitle(QStringLiteral("文件传输记录"));
  setModal(true);
  auto* column = new QVBoxLayout(this);
  pages_ = new QStackedWidget(this);
  pages_->setFixedSize(420, 320);
  empty_ = new QLabel(pages_);
  empty_->setTextFormat(Qt::PlainText);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setObjectName(QStringLiteral("file-history-empty"));
  pages_->addWidget(empty_);
  auto* scroll = new QScrollArea(pages_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget;
  auto* rows = new QVBoxLayout(list_);
  rows->setContentsMargins(4, 4, 4, 4);
  rows->setSpacing(8);
  rows->addStretch(1);
  scroll->setWidget(list_);
  pages_->addWidget(scroll);
  column->addWidget(pages_);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* clear = new QPushButton(QStringLiteral("清空记录"), this);
  clear->setObjectName(QStringLiteral("file-history-clear"));
  clear->setAutoDefault(false);
  QObject::connect(clear, &QPushButton::clicked, this, [this] { tasks_.start(channel_.clearHistory()); });
  actions->addWidget(clear);
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  close->setObjectName(QStringLiteral("file-history-close"));
  QObject::connect(close, &QPushButton::clicked, this, [this] { accept(); });
  actions->addWidget(close);
  column->addLayout(actions);
  subscription_ = channel_.listen([this] { refresh(); });
  refresh();
}

FileHistoryDialog::~FileHistoryDialog() {
  subscription_.reset();
  tasks_.clear();
  closed_.set();
}

void FileHistoryDialog::done(int result) {
  QDialog::done(result);
  closed_.set();
}

void FileHistoryDialog::refresh() {
  const FileHistoryDialogModel m = fileHistoryDialogModel(channel_);
  if (m.emptyText) {
    empty_->setText(qs(*m.emptyText));
    pages_->setCurrentIndex(0);
  } else {
    pages_->setCurrentIndex(1);
  }
  auto* rows = static_cast<QVBoxLayout*>(list_->layout());
  while (rows_.size() < m.rows.size()) {
    Row r{};
    r.row = new QWidget(list_);
    r.row->setObjectName(QStringLiteral("file-history-row-%1").arg(rows_.size()));
    auto* line = new QHBoxLayout(r.row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    r.arrow = new QLabel(r.row);
    r.arrow->setTextFormat(Qt::PlainText);
    line->addWidget(r.arrow, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    r.name = new FileNameLine(13, 0xFF1B1E25, r.row);
    texts->addWidget(r.name);
    r.detail = new QLabel(r.row);
    r.detail->setTextFormat(Qt::PlainText);
    r.detail->setStyleSheet(QStringLiteral("color:#6B7280;"));
    texts->addWidget(r.detail);
    line->addLayout(texts, 1);
    r.time = new QLabel(r.row);
    r.time->setTextFormat(Qt::PlainText);
    line->addWidget(r.time, 0, Qt::AlignTop);
    rows->insertWidget(rows->count() - 1, r.row);
    rows_.push_back(r);
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool shown = i < m.rows.size();
    rows_[i].row->setVisible(shown);
    if (!shown) continue;
    const FileHistoryRow& row = m.rows[i];
    setLabelText(rows_[i].arrow, row.sent ? QStringLiteral("↗") : QStringLiteral("↙"));
    rows_[i].name->setParts(QString(), FileTransferPanel::displayFileName(row.name), QString());
    setLabelText(rows_[i].detail, qs(row.detail));
    setLabelText(rows_[i].time, qs(row.time));
  }
}

// ---- incoming file ----

IncomingFileDialog::IncomingFileDialog(const IncomingFileQuestion& question, std::function<void(bool)> answered,
                                       QWidget* parent)
    : QDialog(parent), transferId_(question.transferId), answered_(std::move(answered)) {
  setObjectName(QStringLiteral("incoming-file-dialog"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setModal(true);
  const IncomingFileDialogModel m = incomingFileDialogModel(question);
  setWindowTitle(qs(m.title));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 14);
  column->setSpacing(14);
  auto* title = new QLabel(qs(m.title), this);
  title->setTextFormat(Qt::PlainText);
  QFont bold = sessionFont(16, true);
  title->setFont(bold);
  column->addWidget(title);
  text_ = new FileNameLine(13, 0xFF30343C, this);
  text_->setObjectName(QStringLiteral("incoming-file-text"));
  text_->setMinimumWidth(320);
  text_->setParts(QStringLiteral("对方请求发送“"), FileTransferPanel::displayFileName(question.name),
                  QStringLiteral("”（") + qs(FileTransferPanel::formatTransferSize(question.size)) +
                      QStringLiteral("）。"));
  column->addWidget(text_);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* reject = new QPushButton(qs(m.rejectLabel), this);
  reject->setObjectName(QStringLiteral("incoming-file-reject"));
  reject->setDefault(true);
  reject->setAutoDefault(true);
  QObject::connect(reject, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  actions->addWidget(reject);
  auto* accept = new QPushButton(qs(m.acceptLabel), this);
  accept->setObjectName(QStringLiteral("incoming-file-accept"));
  accept->setAutoDefault(false);
  QObject::connect(accept, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  actions->addWidget(accept);
  column->addLayout(actions);
  setFixedWidth(400);
}

QString IncomingFileDialog::shownText() const { return text_->shownText(); }

void IncomingFileDialog::closeEvent(QCloseEvent* event) {
  if (!answeredOnce_) event->ignore();
}

void IncomingFileDialog::closeUnanswered() {
  if (answeredOnce_) return;
  answeredOnce_ = true;
  QDialog::done(QDialog::Rejected);
}

void IncomingFileDialog::done(int result) {
  if (answeredOnce_) return;
  answeredOnce_ = true;
  QDialog::done(result);
  if (answered_) answered_(result == QDialog::Accepted);
}

}  // namespace tarvo
