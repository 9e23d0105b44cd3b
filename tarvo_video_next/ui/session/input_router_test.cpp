// Touch gestures in the three input modes, pinch zoom and pan, cancel, view-only sessions, the mouse and the
// wheel: scripts of pointer events at virtual times against the recording viewer, checking its calls in
// order.

#include "tarvo_video_next/ui/session/input_router.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "tarvo_video_next/ui/session/touch_controller.hpp"
#include "testing/video/stage_test_fixture.hpp"

namespace tarvo::testing {
namespace {

using Calls = std::vector<std::string>;

// One step of a touch script: 'd' down, 'm' move, 'u' up, 'c' cancel, 'w' wait `ms`.
struct TouchStep {
  char op;
  int id = 1;
  double x = 0, y = 0;
  int ms = 0;
};
TouchStep wt(int ms) { return {'w', 0, 0, 0, ms}; }

struct GestureCase {
  const char* name;
  InputMode mode;
  std::vector<TouchStep> steps;
  Calls calls;
};

class TouchInputTest : public StageFixture {
 public:
  void play(const std::vector<TouchStep>& steps) {
    for (const auto& s : steps) {
      switch (s.op) {
        case 'd':
          down(s.id, s.x, s.y);
          break;
        case 'm':
          moveTo(s.id, s.x, s.y);
          break;
        case 'u':
          up(s.id);
          break;
        case 'c':
          touch(PointerEventKind::cancel, s.id, 0, 0);
          break;
        case 'w':
          wait(s.ms);
          break;
      }
    }
  }
  // Each case on a fresh stage, with the remote cursor in the middle.
  void runAll(const std::vector<GestureCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      router.reset();
      state.reset();
      viewer.x = viewer.y = 0.5;
      open();
      state->mode = c.mode;
      viewer.take();
      play(c.steps);
      EXPECT_EQ(viewer.take(), c.calls);
    }
  }
};

// The video of the fixture is 1000 x 562.5 at (0, 118.75): (500, 400) is its centre, and 10 px across is
// 0.01 of its width.
TEST_F(TouchInputTest, PointerModeGestures) {
  const std::vector<GestureCase> cases = {
      {"a tap that moves 3 px is one left click",
       InputMode::pointer,
       {{'d', 1, 500, 400}, wt(80), {'m', 1, 503, 400}, wt(40), {'u'}},
       {"click(left)"}},
      {"a quick slide past 4 px only moves, and no click follows",
       InputMode::pointer,
       {{'d', 1, 500, 400}, wt(50), {'m', 1, 510, 400}, wt(50), {'m', 1, 520, 400}, {'u'}},
       {"move(0.5100,0.5000)", "move(0.5200,0.5000)"}},
      {"the first accepted move carries the distance travelled inside the slop",
       InputMode::pointer,
       {{'d', 1, 500, 400}, wt(50), {'m', 1, 503, 400}, wt(50), {'m', 1, 506, 400}, {'u'}},
       {"move(0.5060,0.5000)"}},
      {"rest 0.5 s, then move: a left drag",
       InputMode::pointer,
       {{'d', 1, 500, 400}, wt(500), {'m', 1, 510, 400}, wt(30), {'m', 1, 520, 410}, {'u'}},
       {"button(left,down)", "move(0.5100,0.5000)", "move(0.5200,0.5178)", "button(left,up)"}},
      {"a slide that pauses 400 ms turns into a drag at the continuation",
       InputMode::pointer,
       {{'d', 1, 500, 400}, wt(50), {'m', 1, 510, 400}, wt(400), {'m', 1, 520, 400}, {'u'}},
       {"move(0.5100,0.5000)", "button(left,down)", "move(0.5200,0.5000)", "button(left,up)"}},
      {"held still 2.5 s: one right click", InputMode::pointer, {{'d', 1, 500, 400}, wt(2500), {'u'}}, {"click(right)"}},
      {"held exactly 2 s: right", InputMode::pointer, {{'d', 1, 500, 400}, wt(2000), {'u'}}, {"click(right)"}},
      {"held 1999 ms: left", InputMode::pointer, {{'d', 1, 500, 400}, wt(1999), {'u'}}, {"click(left)"}},
      {"a second finger makes a pinch: no click when both lift",
       InputMode::pointer,
       {{'d', 1, 400, 400}, wt(30), {'d', 2, 600, 400}, wt(30), {'m', 2, 620, 400}, {'u', 2}, {'u', 1}},
       {}},
      {"a drag that a second finger interrupts is released",
       InputMode::pointer,
       {{'d', 1, 500, 400}, wt(400), {'m', 1, 510, 400}, {'d', 2, 700, 400}, {'u', 2}, {'u', 1}},
       {"button(left,down)", "move(0.5100,0.5000)", "button(left,up)"}},
      {"a touch in the letterbox still moves the relative pointer",
       InputMode::pointer,
       {{'d', 1, 500, 20}, wt(50), {'m', 1, 520, 20}, {'u'}},
       {"move(0.5200,0.5000)"}},
  };
  runAll(cases);
}

TEST_F(TouchInputTest, TouchpadModeGestures) {
  const std::vector<GestureCase> cases = {
      {"two fingers down and up without a move: one right click at the last lift",
       InputMode::touchpad,
       {{'d', 1, 400, 400}, {'d', 2, 600, 400}, wt(80), {'u', 1}, {'u', 2}},
       {"click(right)"}},
      {"each two-finger move event scrolls by itself, and the right click is off",
       InputMode::touchpad,
       {{'d', 1, 400, 400}, {'d', 2, 600, 400}, {'m', 1, 400, 390}, {'m', 2, 600, 390}, {'m', 1, 400, 393}, {'u', 1},
        {'u', 2}},
       {"scroll(0,20)", "scroll(0,20)", "scroll(0,-6)"}},
      {"a three-finger drag holds the left button until every finger is up",
       InputMode::touchpad,
       {{'d', 1, 400, 400}, {'d', 2, 500, 400}, {'d', 3, 600, 400}, {'m', 1, 410, 400}, {'u', 1}, {'u', 2},
        {'m', 3, 610, 410}, {'u', 3}},
       {"button(left,down)", "move(0.5100,0.5000)", "move(0.5200,0.5178)", "button(left,up)"}},
      {"one-finger tap", InputMode::touchpad, {{'d', 1, 500, 400}, wt(100), {'u'}}, {"click(left)"}},
      {"one finger slides: relative motion, no click",
       InputMode::touchpad,
       {{'d', 1, 500, 400}, {'m', 1, 503, 400}, {'m', 1, 513, 400}, {'u'}},
       {"move(0.5030,0.5000)", "move(0.5130,0.5000)"}},
      {"one finger held 2 s without moving: right click",
       InputMode::touchpad,
       {{'d', 1, 500, 400}, wt(2000), {'u'}},
       {"click(right)"}},
  };
  runAll(cases);
}

TEST_F(TouchInputTest, DirectModeGestures) {
  const std::vector<GestureCase> cases = {
      {"a tap: the pointer jumps to the finger, then a left click",
       InputMode::direct,
       {{'d', 1, 250, 400}, wt(100), {'u'}},
       {"move(0.2500,0.5000)", "click(left)"}},
      {"edges of the video count as inside",
       InputMode::direct,
       {{'d', 1, 0, 118.75}, {'u'}, {'d', 1, 1000, 681.25}, {'u'}},
       {"move(0.0000,0.0000)", "click(left)", "move(1.0000,1.0000)", "click(left)"}},
      {"a touch in the letterbox sends nothing, down, move or up",
       InputMode::direct,
       {{'d', 1, 500, 50}, {'m', 1, 500, 300}, {'m', 1, 520, 400}, {'u'}},
       {}},
      {"a drag presses beyond 4 px and keeps the button down after leaving the video",
       InputMode::direct,
       {{'d', 1, 100, 400}, {'m', 1, 103, 400}, {'m', 1, 110, 400}, {'m', 1, 110, 700}, {'m', 1, 120, 750}, {'u'}},
       {"move(0.1000,0.5000)", "move(0.1030,0.5000)", "button(left,down)", "move(0.1100,0.5000)", "button(left,up)"}},
      {"a second finger ends the drag before the pinch begins; no click at the lift",
       InputMode::direct,
       {{'d', 1, 100, 400}, {'m', 1, 110, 400}, {'d', 2, 600, 400}, {'m', 2, 650, 400}, {'u', 2}, {'u', 1}},
       {"move(0.1000,0.5000)", "button(left,down)", "move(0.1100,0.5000)", "button(left,up)"}},
      {"held 2 s: the pointer jumps, then a right click",
       InputMode::direct,
       {{'d', 1, 750, 400}, wt(2100), {'u'}},
       {"move(0.7500,0.5000)", "click(right)"}},
      {"a third finger moves the pointer to it during a pinch",
       InputMode::direct,
       {{'d', 1, 400, 400}, {'d', 2, 600, 400}, {'d', 3, 900, 400}, {'u', 3}, {'u', 2}, {'u', 1}},
       {"move(0.4000,0.5000)", "move(0.9000,0.5000)"}},
  };
  runAll(cases);
}

TEST_F(TouchInputTest, PinchZoomsAboutTheFingersWithinLimitsAndPansWithinTheVideo) {
  open();
  down(1, 400, 400);
  down(2, 600, 400);
  viewer.take();
  moveTo(2, 800, 400);  // twice the distance, focal point (600, 400)
  EXPECT_DOUBLE_EQ(state->zoom, 2.0);
  EXPECT_EQ(state->pan, QPointF(100, 0));
  // The picture point that was under the fingers' first midpoint (500, 400) is now under the new one.
  const auto q = state->videoLocal(QPointF(600, 400), state->videoSize);
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->x(), 500, 1e-9);

  moveTo(2, 4000, 400);  // far beyond 4x
  EXPECT_DOUBLE_EQ(state->zoom, 4.0);
  // At zoom 4 the pan may reach (1000 x 4 - 1000) / 2 = 1500 across and (562.5 x 4 - 562.5) / 2 down.
  moveTo(1, -3000, 3000);
  moveTo(2, -2000, 3000);
  EXPECT_LE(std::abs(state->pan.x()), 1500);
  EXPECT_LE(std::abs(state->pan.y()), 843.75);
  const QPointF topLeft = state->videoTopLeft(state->videoSize);
  EXPECT_LE(topLeft.x(), 0);
  EXPECT_LE(topLeft.y(), 118.75);
  EXPECT_GE(topLeft.x() + 4000, 1000);
  EXPECT_GE(topLeft.y() + 2250, 681.25);

  moveTo(1, 500, 400);
  moveTo(2, 501, 400);  // back below 1x
  EXPECT_EQ(state->zoom, 1.0);
  EXPECT_EQ(state->pan, QPointF(0, 0));
  up(1);
  up(2);
  EXPECT_TRUE(viewer.take().empty());
  EXPECT_FALSE(state->pinching);
}

TEST_F(TouchInputTest, CancelReleasesEverythingAndEndsTheDragItCut) {
  open();
  down(1, 100, 400);
  moveTo(1, 120, 400);
  touch(PointerEventKind::cancel, 1, 0, 0);
  EXPECT_EQ(viewer.take(), (Calls{"move(0.1000,0.5000)", "button(left,down)", "move(0.1200,0.5000)", "release()"}));
  EXPECT_FALSE(state->ringAt);

  // The release let go of the button: the next drag presses it again rather than dragging without it.
  down(1, 100, 400);
  moveTo(1, 120, 400);
  up(1);
  EXPECT_EQ(viewer.take(),
            (Calls{"move(0.1000,0.5000)", "button(left,down)", "move(0.1200,0.5000)", "button(left,up)"}));
}

TEST_F(TouchInputTest, ViewOnlySessionsOnlyZoomAndStillReleaseOnCancel) {
  viewer.grant("view", {"view"});
  for (const InputMode mode : {InputMode::pointer, InputMode::touchpad, InputMode::direct}) {
    state.reset();
    router.reset();
    open();
    state->mode = mode;
    state->ime().edit({QStringLiteral("\u200Bni"), 3, 3, 1, 3});  // a word being composed
    down(1, 500, 400);
    EXPECT_EQ(state->ime().value().text, QString(QChar(kImeSentinel))) << "the first touch resets the field";
    EXPECT_FALSE(state->ringAt);
    wait(600);
    moveTo(1, 530, 420);
    down(2, 700, 400);
    down(3, 800, 400);
    moveTo(2, 900, 400);
    up(3);
    up(2);
    up(1);
    down(1, 500, 400);
    wait(2500);
    up(1);
    EXPECT_TRUE(viewer.take().empty()) << static_cast<int>(mode);
    if (mode != InputMode::touchpad) {
      EXPECT_GT(state->zoom, 1.0) << "pinch zoom works";
    }
    down(1, 500, 400);
    touch(PointerEventKind::cancel, 1, 0, 0);
    EXPECT_EQ(viewer.take(), Calls{"release()"});
  }
}

TEST_F(TouchInputTest, RingFollowsTheFingerAndGoesWhenAllAreUp) {
  open();
  down(1, 100, 400);
  ASSERT_TRUE(state->ringAt);
  EXPECT_EQ(*state->ringAt, QPointF(100, 400));
  moveTo(1, 100.5, 400);  // within 1 px: stays
  EXPECT_EQ(*state->ringAt, QPointF(100, 400));
  moveTo(1, 110, 400);
  EXPECT_EQ(*state->ringAt, QPointF(110, 400));
  EXPECT_EQ(layOut().layer(StageLayerKind::touchRing).rect, QRectF(95, 385, 30, 30));
  up(1);
  EXPECT_FALSE(state->ringAt);

  state->setTouchRing(false);
  down(1, 100, 400);
  EXPECT_FALSE(state->ringAt);
}

// ---- mouse ----

class MouseInputTest : public StageFixture {};

TEST_F(MouseInputTest, PressMovesFirstAndButtonsFollowTheMaskInOrder) {
  open();
  state->ime().edit({QStringLiteral("\u200Bni"), 3, 3, 1, 3});
  mouse(PointerEventKind::down, 250, 400, kMouseLeft);
  EXPECT_EQ(state->ime().value().text, QString(QChar(kImeSentinel))) << "a press resets the IME field";
  mouse(PointerEventKind::up, 250, 400, 0);
  EXPECT_EQ(viewer.take(), (Calls{"move(0.2500,0.5000)", "input(button,left,down)", "input(button,left,up)"}));

  mouse(PointerEventKind::down, 250, 400, kMouseLeft);
  mouse(PointerEventKind::move, 500, 400, kMouseLeft | kMouseRight);  // right pressed while left is held
  mouse(PointerEventKind::up, 500, 400, 0);                            // both released at once
  EXPECT_EQ(viewer.take(), (Calls{"move(0.2500,0.5000)", "input(button,left,down)", "move(0.5000,0.5000)",
                                  "input(button,right,down)", "input(button,left,up)", "input(button,right,up)"}));

  mouse(PointerEventKind::down, 0, 400, kMouseMiddle);
  mouse(PointerEventKind::up, 0, 400, 0);
  EXPECT_EQ(viewer.take(), (Calls{"move(0.0000,0.5000)", "input(button,middle,down)", "input(button,middle,up)"}));
}

TEST_F(MouseInputTest, LeavingTheVideoFollowsItsEdge) {
  open();
  mouse(PointerEventKind::down, 900, 400, kMouseLeft);
  mouse(PointerEventKind::move, 1200, 900, kMouseLeft);
  mouse(PointerEventKind::move, -50, 20, kMouseLeft);
  mouse(PointerEventKind::hover, 500, 10, 0);
  EXPECT_EQ(viewer.take(), (Calls{"move(0.9000,0.5000)", "input(button,left,down)", "move(1.0000,1.0000)",
                                  "move(0.0000,0.0000)", "move(0.5000,0.0000)"}));
}

TEST_F(MouseInputTest, ZoomedAndPannedVideoPressesThePointUnderThePointer) {
  open();
  state->zoom = 2;
  state->pan = QPointF(100, -50);
  // The zoomed video is 2000 x 1125 with its top-left corner at (-400, -212.5).
  mouse(PointerEventKind::hover, 600, 400, 0);
  mouse(PointerEventKind::hover, 100, 200, 0);
  EXPECT_EQ(viewer.take(), (Calls{"move(0.5000,0.5444)", "move(0.2500,0.3667)"}));
  // A finger in direct mode lands on the same picture point.
  down(1, 100, 200);
  EXPECT_EQ(viewer.take(), Calls{"move(0.2500,0.3667)"});
}

TEST_F(MouseInputTest, WheelTakesPixelDeltasFirstAndScrollsTheOtherWay) {
  open();
  struct WheelCase {
    QPointF pixel, angle;
    const char* call;
  };
  const WheelCase cases[] = {
      {{0, 0}, {0, -120}, "scroll(0,-120)"},  // a notch toward the user
      {{0, 0}, {0, 120}, "scroll(0,120)"},
      {{0, -2.6}, {0, 0}, "scroll(0,-3)"},
      {{0, -2.5}, {0, 0}, "scroll(0,-3)"},
      {{-1.5, 0}, {0, 0}, "scroll(-2,0)"},
      {{0, -3}, {0, -120}, "scroll(0,-3)"},          // the pixel delta wins
      {{0, -5000}, {0, 0}, "scroll(0,-5000)"},      // the viewer clamps to 2000
  };
  for (const auto& c : cases) {
    PointerEvent e;
    e.kind = PointerEventKind::scroll;
    e.device = PointerDevice::mouse;
    e.pixelDelta = c.pixel;
    e.angleDelta = c.angle;
    router->handle(e);
    EXPECT_EQ(viewer.take(), Calls{c.call});
  }
}

TEST_F(MouseInputTest, ViewOnlySendsNothingAndKeepsTheMask) {
  viewer.grant("view", {"view"});
  open();
  mouse(PointerEventKind::hover, 500, 400, 0);
  mouse(PointerEventKind::down, 500, 400, kMouseLeft);
  mouse(PointerEventKind::move, 600, 400, kMouseLeft);
  mouse(PointerEventKind::up, 600, 400, 0);
  PointerEvent wheel;
  wheel.kind = PointerEventKind::scroll;
  wheel.device = PointerDevice::mouse;
  wheel.angleDelta = QPointF(0, -120);
  router->handle(wheel);
  EXPECT_TRUE(viewer.take().empty());
  EXPECT_EQ(state->mouseButtons, 0);
}

TEST_F(MouseInputTest, NothingMovesBeforeTheVideoHasASize) {
  make();
  state->initState();
  mouse(PointerEventKind::hover, 500, 400, 0);
  down(1, 500, 400);
  EXPECT_TRUE(viewer.take().empty());
}

}  // namespace
}  // namespace tarvo::testing
