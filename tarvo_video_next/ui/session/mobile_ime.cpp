#include "tarvo_video_next/ui/session/mobile_ime.hpp"

#include <algorithm>
#include <vector>

#include <QStringList>
#include <QTextBoundaryFinder>

namespace tarvo {

namespace {

// Code points of a QString range; a lone surrogate counts as one.
std::size_t imeCodePointCount(const QString& s) {
  std::size_t n = 0;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ++i;
    ++n;
  }
  return n;
}

// The grapheme clusters of `line`; a cluster longer than the piece limit is cut into its code points, so
// that no piece ever exceeds the limit.
std::vector<QString> imeClusters(const QString& line) {
  std::vector<QString> out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
  qsizetype start = 0;
  while (start < line.size()) {
    qsizetype end = finder.toNextBoundary();
    if (end <= start || end > line.size()) end = line.size();
    const QString cluster = line.mid(start, end - start);
    if (imeCodePointCount(cluster) <= kImeMaxPieceCodePoints) {
      out.push_back(cluster);
    } else {
      for (qsizetype i = 0; i < cluster.size(); ++i) {
        const bool pair = cluster[i].isHighSurrogate() && i + 1 < cluster.size() && cluster[i + 1].isLowSurrogate();
        out.push_back(cluster.mid(i, pair ? 2 : 1));
        if (pair) ++i;
      }
    }
    start = end;
  }
  return out;
}

}  // namespace

MobileImeController::MobileImeController(TextSender send, KeySender key, std::function<void()> failure)
    : send_(std::move(send)), key_(std::move(key)), failure_(std::move(failure)) {
  reset();
}

MobileImeController::~MobileImeController() { disposed_ = true; }

Subscription MobileImeController::listen(std::function<void()> changed) {
  return changes_.listen([fn = std::move(changed)](const int&) { fn(); });
}

Subscription MobileImeController::listenField(std::function<void()> written) {
  return fieldWrites_.listen([fn = std::move(written)](const int&) { fn(); });
}

void MobileImeController::reset() {
  ImeFieldValue rest;
  rest.text = QString(QChar(kImeSentinel));
  rest.selectionBase = 1;
  rest.selectionExtent = 1;
  set(std::move(rest));
}

void MobileImeController::set(ImeFieldValue value) {
  value_ = std::move(value);
  if (!disposed_) fieldWrites_.publish(0);
}

void MobileImeController::edit(ImeFieldValue value) {
  if (disposed_) return;
  value_ = std::move(value);
  const QString t = value_.text;
  if (t.isEmpty()) {
    key(kImeKeyBackspace);
    reset();
    return;
  }
  int s = value_.composingStart, e = value_.composingEnd;
  if (s >= 0 && e >= 0 && s != e) {
    const int length = static_cast<int>(t.size());
    if (s > e) std::swap(s, e);
    s = std::min(s, length);
    e = std::min(e, length);
    QString committed = t.left(s);
    if (committed.startsWith(QChar(kImeSentinel))) committed.remove(0, 1);
    if (committed.isEmpty()) return;
    commit(committed);
    const QString rest = t.mid(s);
    const int restLength = static_cast<int>(rest.size());
    const auto moved = [&](int offset) { return std::clamp(offset - s + 1, 1, restLength + 1); };
    ImeFieldValue back;
    back.text = QString(QChar(kImeSentinel)) + rest;
    back.selectionBase = moved(value_.selectionBase);
    back.selectionExtent = moved(value_.selectionExtent);
    back.composingStart = 1;
    back.composingEnd = e - s + 1;
    set(std::move(back));
    return;
  }
  QString committed = t;
  if (committed.startsWith(QChar(kImeSentinel))) committed.remove(0, 1);
  if (!committed.isEmpty()) commit(committed);
  reset();
}

void MobileImeController::commit(const QString& text) {
  QString normalized = text;
  normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  normalized.replace(QChar('\r'), QChar('\n'));
  const QStringList lines = normalized.split(QChar('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) key(kImeKeyReturn);
    commitLine(lines[i]);
  }
}

void MobileImeController::commitLine(const QString& line) {
  QString piece;
  std::size_t count = 0;
  const auto flush = [&] {
    Piece p;
    p.text = piece.toStdString();
    dispatch(std::move(p));
    piece.clear();
    count = 0;
  };
  for (const QString& cluster : imeClusters(line)) {
    const std::size_t n = imeCodePointCount(cluster);
    if (count + n > kImeMaxPieceCodePoints && !piece.isEmpty()) flush();
    piece += cluster;
    count += n;
  }
  if (!piece.isEmpty()) flush();
}

void MobileImeController::key(std::int64_t code) {
  Piece p;
  p.key = code;
  dispatch(std::move(p));
}

void MobileImeController::dispatch(Piece piece) {
  const std::int64_t seq = ++nextSeq_;
  ++inFlight_;
  Completion<bool> answer;
  try {
    answer = piece.text ? send_(*piece.text) : key_(*piece.key);
  } catch (...) {
    answer = Completion<bool>();
    answer.set(false);
  }
  answers_.start(awaitPieceAnswer(seq, std::move(piece), std::move(answer)));
}

Task<void> MobileImeController::awaitPieceAnswer(std::int64_t seq, Piece piece, Completion<bool> answer) {
  bool applied = false;
  try {
    applied = co_await answer;
  } catch (...) {
    applied = false;
  }
  answered(seq, std::move(piece), applied);
}

void MobileImeController::answered(std::int64_t seq, Piece piece, bool applied) {
  if (disposed_) return;
  --inFlight_;
  if (!applied) {
    const bool wasEmpty = failed_.empty();
    failed_[seq] = std::move(piece);
    if (wasEmpty && failure_) failure_();
  }
  changes_.publish(0);
}

void MobileImeController::retryFailed() {
  if (disposed_ || inFlight_ != 0) return;
  auto pieces = std::move(failed_);
  failed_.clear();
  for (auto& [seq, piece] : pieces) dispatch(std::move(piece));
  changes_.publish(0);
}

void MobileImeController::requestFocus() {
  if (disposed_) return;
  ++focusRequests_;
  changes_.publish(0);
}

void MobileImeController::dispose() { disposed_ = true; }

}  // namespace tarvo
