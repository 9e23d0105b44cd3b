#include "tarvo_video_next/ui/session/ime_field.hpp"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>

namespace tarvo {

namespace {

// The value split into its parts: the text without the composition, the caret in it, the anchor of the
// selection, and the composition that sat at the caret.
struct ImeEditParts {
  QString text;
  int caret = 0;
  int anchor = 0;
};

int imeClampOffset(int offset, qsizetype length) {
  return std::clamp(offset, 0, static_cast<int>(length));
}

// The text with the composition (or else the selection) taken out, the caret where it was.
ImeEditParts imeWithoutComposition(const ImeFieldValue& value) {
  ImeEditParts parts;
  parts.text = value.text;
  const qsizetype n = parts.text.size();
  int s = value.composingStart, e = value.composingEnd;
  if (s >= 0 && e >= 0 && s != e) {
    if (s > e) std::swap(s, e);
    s = imeClampOffset(s, n);
    e = imeClampOffset(e, n);
    parts.text.remove(s, e - s);
    parts.caret = parts.anchor = s;
    return parts;
  }
  int base = value.selectionBase < 0 ? static_cast<int>(n) : imeClampOffset(value.selectionBase, n);
  int extent = value.selectionExtent < 0 ? base : imeClampOffset(value.selectionExtent, n);
  parts.caret = extent;
  parts.anchor = base;
  return parts;
}

// Removes the selection of `parts` (anchor to caret).
void imeRemoveSelection(ImeEditParts& parts) {
  if (parts.anchor == parts.caret) return;
  const int from = std::min(parts.anchor, parts.caret), to = std::max(parts.anchor, parts.caret);
  parts.text.remove(from, to - from);
  parts.caret = parts.anchor = from;
}

ImeFieldValue imeValueWithCaret(const QString& text, int caret) {
  ImeFieldValue v;
  v.text = text;
  v.selectionBase = v.selectionExtent = caret;
  return v;
}

// Keeps the hidden field out of the accessibility tree: its interface is invisible and has no role.
class HiddenImeAccessible : public QAccessibleWidget {
 public:
  explicit HiddenImeAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
  QAccessible::State state() const override {
    QAccessible::State s;
    s.invisible = true;
    return s;
  }
  QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* hiddenImeAccessibleFactory(const QString& key, QObject* object) {
  if (key != QLatin1String("QWidget") || object == nullptr || !object->isWidgetType()) return nullptr;
  if (object->objectName() != QLatin1String(kImeFieldKey)) return nullptr;
  return new HiddenImeAccessible(static_cast<QWidget*>(object));
}

}  // namespace

ImeFieldValue imeValueAfterInputMethod(const ImeFieldValue& value, const QInputMethodEvent& event) {
  const bool hadComposition = value.composingStart >= 0 && value.composingEnd >= 0 &&
                              value.composingStart != value.composingEnd;
  ImeEditParts parts = imeWithoutComposition(value);
  if (!hadComposition && (!event.commitString().isEmpty() || !event.preeditString().isEmpty())) {
    imeRemoveSelection(parts);
  }
  if (event.replacementLength() > 0 || event.replacementStart() != 0) {
    const qsizetype n = parts.text.size();
    const int from = imeClampOffset(parts.caret + event.replacementStart(), n);
    const int to = imeClampOffset(from + event.replacementLength(), n);
    parts.text.remove(from, to - from);
    parts.caret = from;
  }
  parts.text.insert(parts.caret, event.commitString());
  parts.caret += static_cast<int>(event.commitString().size());

  const QString preedit = event.preeditString();
  ImeFieldValue next = imeValueWithCaret(parts.text, parts.caret);
  if (preedit.isEmpty()) return next;
  next.text.insert(parts.caret, preedit);
  next.composingStart = parts.caret;
  next.composingEnd = parts.caret + static_cast<int>(preedit.size());
  int cursor = static_cast<int>(preedit.size());
  for (const auto& attribute : event.attributes()) {
    if (attribute.type == QInputMethodEvent::Cursor) cursor = std::clamp(attribute.start, 0, cursor);
  }
  next.selectionBase = next.selectionExtent = parts.caret + cursor;
  return next;
}

ImeFieldValue imeValueAfterTyping(const ImeFieldValue& value, const QString& text) {
  ImeEditParts parts = imeWithoutComposition(value);
  imeRemoveSelection(parts);
  parts.text.insert(parts.caret, text);
  return imeValueWithCaret(parts.text, parts.caret + static_cast<int>(text.size()));
}

ImeFieldValue imeValueAfterBackspace(const ImeFieldValue& value) {
  ImeEditParts parts = imeWithoutComposition(value);
  if (parts.anchor != parts.caret) {
    imeRemoveSelection(parts);
  } else if (parts.caret > 0) {
    int from = parts.caret - 1;
    if (from > 0 && parts.text[from].isLowSurrogate() && parts.text[from - 1].isHighSurrogate()) --from;
    parts.text.remove(from, parts.caret - from);
    parts.caret = from;
  }
  return imeValueWithCaret(parts.text, parts.caret);
}

MobileImeInput::MobileImeInput(MobileImeController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(hiddenImeAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  setObjectName(QLatin1String(kImeFieldKey));
  setFixedSize(1, 1);
  setAttribute(Qt::WA_InputMethodEnabled);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhMultiLine);
  fieldWrites_ = controller_.listenField([this] { fieldWritten(); });
}

MobileImeInput::~MobileImeInput() = default;

void MobileImeInput::edit(const ImeFieldValue& next) {
  editing_ = true;
  controller_.edit(next);
  editing_ = false;
  const ImeFieldValue& now = controller_.value();
  composing_ = now.composingStart >= 0 && now.composingEnd >= 0 && now.composingStart != now.composingEnd;
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
}

void MobileImeInput::fieldWritten() {
  if (editing_) return;
  const ImeFieldValue& now = controller_.value();
  const bool composing = now.composingStart >= 0 && now.composingEnd >= 0 && now.composingStart != now.composingEnd;
  // The bridge dropped the composition (a reset): the platform's input method drops it too.
  const bool dropped = composing_ && !composing;
  composing_ = composing;
  if (!hasFocus()) return;
  if (dropped) QGuiApplication::inputMethod()->reset();
  QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
}

void MobileImeInput::inputMethodEvent(QInputMethodEvent* event) {
  edit(imeValueAfterInputMethod(controller_.value(), *event));
  event->accept();
}

void MobileImeInput::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Backspace) {
    edit(imeValueAfterBackspace(controller_.value()));
    return;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    edit(imeValueAfterTyping(controller_.value(), QStringLiteral("\n")));
    return;
  }
  const QString text = event->text();
  const bool command = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
  if (!command && !text.isEmpty() && text.at(0).isPrint()) {
    edit(imeValueAfterTyping(controller_.value(), text));
    return;
  }
  event->ignore();
}

QVariant MobileImeInput::inputMethodQuery(Qt::InputMethodQuery query) const {
  const ImeFieldValue& v = controller_.value();
  const ImeEditParts parts = imeWithoutComposition(v);
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImCursorRectangle:
    case Qt::ImAnchorRectangle:
      return QRectF(0, 0, 1, 1);
    case Qt::ImSurroundingText:
      return parts.text;
    case Qt::ImCursorPosition:
      return parts.caret;
    case Qt::ImAnchorPosition:
      return parts.anchor;
    case Qt::ImCurrentSelection:
      return parts.text.mid(std::min(parts.anchor, parts.caret), std::abs(parts.caret - parts.anchor));
    case Qt::ImHints:
      return static_cast<int>(inputMethodHints());
    case Qt::ImEnterKeyType:
      return static_cast<int>(Qt::EnterKeyReturn);
    case Qt::ImFont:
      return font();
    default:
      return QWidget::inputMethodQuery(query);
  }
}

}  // namespace tarvo
