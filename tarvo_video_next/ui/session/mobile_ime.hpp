#pragma once

// The phone IME bridge: a hidden one-line field receives what the phone's keyboard produces. Text still
// being composed stays in the field; committed text goes to the remote computer as text pieces of at most
// 1024 code points cut along grapheme clusters, Return as key 36 and a Backspace on the empty field as key
// 51. Every piece must be acknowledged; unacknowledged pieces stay until the user sends them again.
//
// The field's value is a plain model: the widget writes what the platform reports through `edit` and shows
// `value` after each `listenField` call.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QString>

#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/task.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

namespace tarvo {

// Offsets count UTF-16 code units; -1 means none.
struct ImeFieldValue {
  QString text;
  int selectionBase = -1;
  int selectionExtent = -1;
  int composingStart = -1;
  int composingEnd = -1;

  bool operator==(const ImeFieldValue&) const = default;
};

inline constexpr char16_t kImeSentinel = u'\u200B';
inline constexpr std::size_t kImeMaxPieceCodePoints = 1024;
inline constexpr std::int64_t kImeKeyReturn = 36;
inline constexpr std::int64_t kImeKeyBackspace = 51;
inline constexpr const char* kImeFieldKey = "remote-mobile-ime";

class MobileImeController {
 public:
  using TextSender = std::function<Completion<bool>(const std::string&)>;
  using KeySender = std::function<Completion<bool>(std::int64_t)>;

  MobileImeController(TextSender send, KeySender key, std::function<void()> failure);
  ~MobileImeController();
  MobileImeController(const MobileImeController&) = delete;
  MobileImeController& operator=(const MobileImeController&) = delete;

  const ImeFieldValue& value() const { return value_; }
  // The platform changed the field.
  void edit(ImeFieldValue value);
  // The field at rest: the sentinel, the caret after it, nothing composing.
  void reset();
  // Sends a key as a piece of its own (the card's "Enter" and "退格").
  void key(std::int64_t code);
  void retryFailed();
  void dispose();

  std::size_t failedCount() const { return failed_.size(); }
  int inFlight() const { return inFlight_; }
  bool disposed() const { return disposed_; }

  // Asks the widget to focus the field.
  void requestFocus();
  int focusRequests() const { return focusRequests_; }

  // After every answer, retry and focus request.
  Subscription listen(std::function<void()> changed);
  // After every write of the field by the bridge itself.
  Subscription listenField(std::function<void()> written);

 private:
  struct Piece {
    std::optional<std::int64_t> key;
    std::optional<std::string> text;
  };
  void set(ImeFieldValue value);
  void commit(const QString& text);
  void commitLine(const QString& line);
  void dispatch(Piece piece);
  Task<void> awaitPieceAnswer(std::int64_t seq, Piece piece, Completion<bool> answer);
  void answered(std::int64_t seq, Piece piece, bool applied);

  TextSender send_;
  KeySender key_;
  std::function<void()> failure_;
  ImeFieldValue value_;
  std::map<std::int64_t, Piece> failed_;
  std::int64_t nextSeq_ = 0;
  int inFlight_ = 0;
  bool disposed_ = false;
  int focusRequests_ = 0;
  Broadcast<int> changes_;
  Broadcast<int> fieldWrites_;
  TaskSet answers_;  // last: waiting answers go first
};

}  // namespace tarvo
