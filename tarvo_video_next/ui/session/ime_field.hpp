#pragma once

// The hidden field the phone's keyboard types into: 1 x 1, transparent, focusable, no pointer events, out of
// the accessibility tree, named "remote-mobile-ime". Each input method event (the text being composed, the
// text committed, a replacement around the caret) and each Backspace, Return or typed key becomes the
// field's next value, which the IME bridge then reads.

#include <QString>
#include <QWidget>

#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/ui/session/mobile_ime.hpp"

class QInputMethodEvent;

namespace tarvo {

// The field's value after an input method event: the old composition is replaced, the replacement range
// (relative to the caret) removed, the committed text inserted at the caret, then the new composition.
ImeFieldValue imeValueAfterInputMethod(const ImeFieldValue& value, const QInputMethodEvent& event);
// After `text` typed at the caret (replacing a selection or composition).
ImeFieldValue imeValueAfterTyping(const ImeFieldValue& value, const QString& text);
// After a Backspace: the selection, else the character before the caret, goes.
ImeFieldValue imeValueAfterBackspace(const ImeFieldValue& value);

class MobileImeInput : public QWidget {
 public:
  explicit MobileImeInput(MobileImeController& controller, QWidget* parent = nullptr);
  ~MobileImeInput() override;

  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 protected:
  void inputMethodEvent(QInputMethodEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent*) override {}

 private:
  void edit(const ImeFieldValue& next);
  void fieldWritten();

  MobileImeController& controller_;
  Subscription fieldWrites_;
  bool editing_ = false;
  bool composing_ = false;
};

}  // namespace tarvo
