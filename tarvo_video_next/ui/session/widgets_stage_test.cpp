// The session stage's widgets through Qt Test: touches, mouse and wheel reaching the viewer, the hidden IME
// field fed with input method events, updates in place, the arrow's repaint, and key events left to the
// window.

#include <QAccessible>
#include <QInputMethodEvent>
#include <QPaintEvent>
#include <QPointingDevice>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include "tarvo_video_next/ui/session/canvas.hpp"
#include "tarvo_video_next/ui/session/ime_field.hpp"
#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "testing/video/widgets_test_fixture.hpp"

namespace tarvo::testing {
namespace {

QPointingDevice* stageTouchscreen() {
  static QPointingDevice* device = QTest::createTouchDevice();
  return device;
}

// The centre of `w` in the stage's coordinates.
QPoint centreInStage(QWidget* w, QWidget* stage) { return w->mapTo(stage, w->rect().center()); }

void sendWheel(QWidget* target, QPoint at, QPoint pixel, QPoint angle) {
  QWheelEvent e(QPointF(at), QPointF(target->mapToGlobal(at)), pixel, angle, Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &e);
}

// A mouse event as the platform delivers it: `held` are the other buttons still down.
void sendMouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, QPoint at, Qt::MouseButtons held = {}) {
  Qt::MouseButtons buttons = held;
  if (type != QEvent::MouseButtonRelease) buttons |= button;
  QMouseEvent e(type, QPointF(at), QPointF(target->mapToGlobal(at)), button, buttons, Qt::NoModifier,
                QPointingDevice::primaryPointingDevice());
  QApplication::sendEvent(target, &e);
}

void sendInputMethod(QWidget* field, const QString& preedit, const QString& commit) {
  QInputMethodEvent e(preedit, {});
  e.setCommitString(commit);
  QApplication::sendEvent(field, &e);
}

QString sentinel() { return QString(QChar(kImeSentinel)); }

// ---- touch, mouse, wheel ----

class StageInputTest : public WidgetStageFixture {};

TEST_F(StageInputTest, TouchesOnTheVideoReachTheViewerAndTouchesOnControlsStayWithThem) {
  open();
  // Direct mode: a tap clicks where it lands, a drag holds the left button.
  QTest::touchEvent(stage.get(), stageTouchscreen()).press(0, QPoint(500, 400), stage.get());
  QTest::touchEvent(stage.get(), stageTouchscreen()).release(0, QPoint(500, 400), stage.get());
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"move(0.5000,0.5000)", "click(left)"}));

  QTest::touchEvent(stage.get(), stageTouchscreen()).press(1, QPoint(250, 400), stage.get());
  QTest::touchEvent(stage.get(), stageTouchscreen()).move(1, QPoint(300, 400), stage.get());
  QTest::touchEvent(stage.get(), stageTouchscreen()).release(1, QPoint(300, 400), stage.get());
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"move(0.2500,0.5000)", "button(left,down)",
                                                     "move(0.3000,0.5000)", "button(left,up)"}));

  // Pointer mode: a quick slide moves the pointer relatively and clicks nothing.
  viewer.x = 0.5;
  viewer.y = 0.5;
  state().setMode(InputMode::pointer);
  state().dismissTutorial();
  settle();
  QTest::touchEvent(stage.get(), stageTouchscreen()).press(2, QPoint(500, 400), stage.get());
  QTest::touchEvent(stage.get(), stageTouchscreen()).move(2, QPoint(600, 400), stage.get());
  QTest::touchEvent(stage.get(), stageTouchscreen()).release(2, QPoint(600, 400), stage.get());
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"move(0.6000,0.5000)"}));

  // A tap on a toolbar item is that item's tap, not a touch of the remote screen.
  QWidget* keyboard = shown("toolbar-keyboard");
  const QPoint at = centreInStage(keyboard, stage.get());
  QTest::touchEvent(stage.get(), stageTouchscreen()).press(3, at, stage.get());
  QTest::touchEvent(stage.get(), stageTouchscreen()).release(3, at, stage.get());
  settle();
  EXPECT_EQ(state().panel, SessionPanel::keyboard);
  EXPECT_TRUE(viewer.take().empty());
}

TEST_F(StageInputTest, MouseButtonsDoubleClicksAndTheWheel) {
  open();
  QTest::mouseMove(stage.get(), QPoint(250, 400));
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"move(0.2500,0.5000)"}));

  // A double click, as platforms deliver it with and without the second press: two presses, two releases.
  using Sequence = std::vector<QEvent::Type>;
  for (const Sequence& sequence :
       {Sequence{QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                 QEvent::MouseButtonRelease},
        Sequence{QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonPress,
                 QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}}) {
    for (const QEvent::Type type : sequence) sendMouse(stage.get(), type, Qt::LeftButton, QPoint(500, 400));
    std::vector<std::string> buttons;
    for (const auto& call : viewer.take()) {
      if (call.rfind("input(", 0) == 0) buttons.push_back(call);
    }
    EXPECT_EQ(buttons, (std::vector<std::string>{"input(button,left,down)", "input(button,left,up)",
                                                 "input(button,left,down)", "input(button,left,up)"}));
  }

  // Left held, right pressed and let go, then left let go: each button goes on its own.
  sendMouse(stage.get(), QEvent::MouseButtonPress, Qt::LeftButton, QPoint(500, 400));
  sendMouse(stage.get(), QEvent::MouseButtonPress, Qt::RightButton, QPoint(500, 400), Qt::LeftButton);
  sendMouse(stage.get(), QEvent::MouseButtonRelease, Qt::RightButton, QPoint(500, 400), Qt::LeftButton);
  sendMouse(stage.get(), QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(500, 400));
  std::vector<std::string> held;
  for (const auto& call : viewer.take()) {
    if (call.rfind("input(", 0) == 0) held.push_back(call);
  }
  EXPECT_EQ(held, (std::vector<std::string>{"input(button,left,down)", "input(button,right,down)",
                                            "input(button,right,up)", "input(button,left,up)"}));

  // A notch toward the user, and a trackpad's pixel delta, which wins over the angle.
  sendWheel(stage.get(), QPoint(500, 400), QPoint(), QPoint(0, -120));
  sendWheel(stage.get(), QPoint(500, 400), QPoint(0, -30), QPoint(0, -120));
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"scroll(0,-120)", "scroll(0,-30)"}));

  // A trackpad's pinch gesture does nothing.
  QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(500, 400),
                            QPointF(500, 400), stage->mapToGlobal(QPointF(500, 400)), 0.5, QPointF(), 0);
  QApplication::sendEvent(stage.get(), &pinch);
  EXPECT_EQ(state().zoom, 1.0);

  // A view-only session sends nothing.
  viewer.grant("view", {"view"});
  notify();
  QTest::mouseClick(stage.get(), Qt::LeftButton, {}, QPoint(300, 300));
  sendWheel(stage.get(), QPoint(500, 400), QPoint(), QPoint(0, -120));
  settle();
  EXPECT_TRUE(viewer.take().empty());
}

TEST_F(StageInputTest, KeyEventsAreLeftToTheWindow) {
  QWidget window;
  struct KeySpy : QObject {
    std::vector<int> keys;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress) keys.push_back(static_cast<QKeyEvent*>(e)->key());
      return false;
    }
  } spy;
  window.installEventFilter(&spy);
  open();
  // The window owns the stage only during the test.
  struct Unparent {
    SessionStage* s;
    ~Unparent() { s->setParent(nullptr); }
  } unparent{stage.get()};
  stage->setParent(&window);
  window.resize(1000, 800);
  stage->setGeometry(0, 0, 1000, 800);
  stage->show();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  stage->setFocus();
  settle();
  ASSERT_TRUE(stage->hasFocus());
  QTest::keyClick(stage.get(), Qt::Key_A);
  QTest::keyClick(stage.get(), Qt::Key_Tab);
  QTest::keyClick(stage.get(), Qt::Key_Return);
  EXPECT_EQ(spy.keys, (std::vector<int>{Qt::Key_A, Qt::Key_Tab, Qt::Key_Return}));
  EXPECT_TRUE(stage->hasFocus()) << "Tab does not move the focus to a control";
  EXPECT_TRUE(viewer.take().empty());
}

// ---- the hidden IME field ----

class StageImeTest : public WidgetStageFixture {
 public:
  MobileImeInput* openKeyboard() {
    open();
    notify();  // the viewer's first news: the field now follows its target
    click("toolbar-keyboard");
    auto* field = find<MobileImeInput>(QString::fromLatin1(kImeFieldKey));
    EXPECT_TRUE(field != nullptr);
    viewer.take();
    return field;
  }
};

TEST_F(StageImeTest, TheFieldIsHiddenFocusedAndOutOfTheAccessibilityTree) {
  MobileImeInput* field = openKeyboard();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->size(), QSize(1, 1));
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_TRUE(field->testAttribute(Qt::WA_InputMethodEnabled));
  EXPECT_TRUE(field->testAttribute(Qt::WA_TransparentForMouseEvents));
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(field);
  ASSERT_NE(a11y, nullptr);
  EXPECT_TRUE(a11y->state().invisible);
  EXPECT_TRUE(a11y->text(QAccessible::Name).isEmpty());

  // "唤起手机输入法" focuses the field and, once a frame is drawn, asks for the soft keyboard.
  click("keyboard-open-phone");
  advance(10);
  EXPECT_EQ(systemUi->calls.back(), "soft-keyboard");
  EXPECT_EQ(QApplication::focusWidget(), field);
}

TEST_F(StageImeTest, CompositionsAndCommitsBecomeTextPiecesAndKeys) {
  MobileImeInput* field = openKeyboard();
  ASSERT_NE(field, nullptr);
  MobileImeController& ime = state().ime();

  // Pinyin: nothing goes while "ni" is composed; choosing 你 sends it and empties the field.
  sendInputMethod(field, QStringLiteral("ni"), {});
  EXPECT_TRUE(viewer.take().empty());
  EXPECT_EQ(ime.value().text, sentinel() + QStringLiteral("ni"));
  sendInputMethod(field, {}, QStringLiteral("你"));
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"text(你)"}));
  EXPECT_EQ(ime.value().text, sentinel());
  EXPECT_EQ(ime.value().composingStart, -1);

  // Text committed in front of a new composition goes; the composition stays after the sentinel.
  sendInputMethod(field, QStringLiteral("hao"), {});
  sendInputMethod(field, QStringLiteral("h"), QStringLiteral("好"));
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"text(好)"}));
  EXPECT_EQ(ime.value().text, sentinel() + QStringLiteral("h"));
  EXPECT_EQ(ime.value().composingStart, 1);
  EXPECT_EQ(ime.value().composingEnd, 2);
  sendInputMethod(field, {}, QStringLiteral("很"));
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"text(很)"}));

  // Backspace and Return on the empty field, and a replacement around the caret.
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"keyApplied(51)", "keyApplied(51)", "keyApplied(36)"}));
  QInputMethodEvent replace(QString(), {});
  replace.setCommitString(QStringLiteral("ok"), -1, 1);  // replaces the sentinel before the caret
  QApplication::sendEvent(field, &replace);
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"text(ok)"}));
  EXPECT_EQ(ime.value().text, sentinel());
}

TEST_F(StageImeTest, ANotificationKeepsTheCompositionAndATargetChangeDropsIt) {
  MobileImeInput* field = openKeyboard();
  ASSERT_NE(field, nullptr);
  MobileImeController& ime = state().ime();
  sendInputMethod(field, QStringLiteral("zhong"), {});
  const ImeFieldValue composing = ime.value();
  viewer.statusText = "已连接 · 可操作（统计已更新）";
  notify();
  EXPECT_EQ(ime.value(), composing) << "still connected, same target";
  EXPECT_EQ(find<MobileImeInput>(QString::fromLatin1(kImeFieldKey)), field);
  EXPECT_EQ(QApplication::focusWidget(), field);

  viewer.currentTarget = "w-2";
  notify();
  EXPECT_EQ(ime.value().text, sentinel());
  EXPECT_EQ(ime.value().composingStart, -1);
  // The platform's input method still thinks it composes; its next commit is plain text.
  sendInputMethod(field, {}, QStringLiteral("中"));
  settle();
  EXPECT_EQ(viewer.take(), (std::vector<std::string>{"text(中)"}));
}

// ---- updates in place ----

class StageUpdateTest : public WidgetStageFixture {};

TEST_F(StageUpdateTest, AHundredNotificationsKeepEveryWidgetTheFocusAndTheScroll) {
  MobileImeInput* field = nullptr;
  open();
  notify();
  click("toolbar-keyboard");
  field = find<MobileImeInput>(QString::fromLatin1(kImeFieldKey));
  ASSERT_NE(field, nullptr);
  sendInputMethod(field, QStringLiteral("shu"), {});
  const ImeFieldValue composing = state().ime().value();
  const QList<QWidget*> before = stage->findChildren<QWidget*>();
  for (int i = 0; i < 100; ++i) {
    viewer.stats = "video/H264 · 1920×1080 · " + std::to_string(20 + i % 10) + ".0 fps · host";
    viewer.x = 0.3 + 0.001 * i;
    viewer.notify();
  }
  settle();
  EXPECT_EQ(stage->findChildren<QWidget*>(), before);
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(state().ime().value(), composing);

  // The targets panel: its cards and its scroll position stay.
  for (int i = 0; i < 30; ++i) {
    viewer.targetList.push_back(Json{{"id", "w" + std::to_string(i)}, {"name", "窗口 " + std::to_string(i)},
                                     {"type", "window"}, {"owner", "Notes"}, {"bundle_id", "com.apple.Notes"}});
  }
  click("toolbar-targets");
  notify();
  auto* area = find<QWidget>(QStringLiteral("targets-card"))->findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  ASSERT_GT(area->verticalScrollBar()->maximum(), 300);
  area->verticalScrollBar()->setValue(300);
  QWidget* card = find(QStringLiteral("target:w12"));
  ASSERT_NE(card, nullptr);
  const QList<QWidget*> withTargets = stage->findChildren<QWidget*>();
  for (int i = 0; i < 100; ++i) {
    viewer.statusText = "已连接 · " + std::to_string(i);
    viewer.notify();
  }
  settle();
  EXPECT_EQ(area->verticalScrollBar()->value(), 300);
  EXPECT_EQ(find(QStringLiteral("target:w12")), card);
  EXPECT_EQ(stage->findChildren<QWidget*>(), withTargets);
}

// ---- the canvas ----

class StageCanvasTest : public WidgetStageFixture {
 public:
  struct PaintSpy : QObject {
    QRegion painted;
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) {
        painted += static_cast<QPaintEvent*>(e)->region();
        ++paints;
      }
      return false;
    }
  };
};

TEST_F(StageCanvasTest, ACursorMoveRepaintsTheArrowsOldAndNewPlaceOnly) {
  auto frames = std::make_shared<SyntheticFrameSource>(1600, 900);
  open();
  stage->setFrameSource(frames);
  state().hideHint();
  state().setShowLocalCursor(true);
  frames->push();
  settle();
  EXPECT_EQ(frames->framesTaken(), 1);
  EXPECT_EQ(frames->framesPainted(), 1);

  PaintSpy spy;
  stage->installEventFilter(&spy);
  const QPointF oldTip = stage->layout().layer(StageLayerKind::pointerArrow).rect.topLeft();
  viewer.x = 0.8;
  viewer.y = 0.2;
  notify();
  const QPointF newTip = stage->layout().layer(StageLayerKind::pointerArrow).rect.topLeft();
  EXPECT_EQ(newTip, QPointF(800, 118.75 + 0.2 * 562.5));
  QRegion expected(pointerArrowDamage(oldTip).toAlignedRect());
  expected += pointerArrowDamage(newTip).toAlignedRect();
  EXPECT_GT(spy.paints, 0);
  EXPECT_FALSE(spy.painted.isEmpty());
  EXPECT_TRUE((spy.painted - expected).isEmpty()) << "painted beyond the arrow";
  EXPECT_EQ(frames->framesTaken(), 1) << "the arrow's repaint takes no new picture";

  // A new picture repaints the picture and is taken once.
  spy.painted = QRegion();
  frames->push();
  settle();
  EXPECT_EQ(frames->framesTaken(), 2);
  EXPECT_EQ(frames->framesPainted(), 2);
  EXPECT_TRUE((QRegion(0, 119, 900, 560) - spy.painted).isEmpty()) << "the picture is repainted";
  stage->removeEventFilter(&spy);
}

}  // namespace
}  // namespace tarvo::testing
