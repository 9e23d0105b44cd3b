// The pane of a foldable window, the stage's layers in both orientations, the card sizes, the number texts,
// and the stage's life: one stage for the whole viewer session, its preferences, the opening hint, and its
// reaction to viewer changes.

#include "tarvo_video_next/ui/session/stage_layout.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tarvo_video_next/ui/session/foldable_layout.hpp"
#include "tarvo_video_next/ui/session/keyboard_model.hpp"
#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "tarvo_video_next/ui/session/number_text.hpp"
#include "tarvo_video_next/ui/session/targets_model.hpp"
#include "testing/video/stage_test_fixture.hpp"

namespace tarvo::testing {
namespace {

using Calls = std::vector<std::string>;

DisplayFeature hingeAt(double x, double y, double w, double h) {
  return {DisplayFeatureType::hinge, QRectF(x, y, w, h)};
}

TEST(NumberText, RoundsHalvesAwayFromZeroAndFormatsTheExactDouble) {
  const std::pair<double, std::int64_t> rounding[] = {
      {-1.5, -2}, {2.5, 3}, {0.49999999999999994, 0}, {-0.5, -1}, {0.5, 1}, {-2.4, -2}, {41.5, 42}, {1e300, INT64_MAX}};
  for (const auto& [v, want] : rounding) EXPECT_EQ(roundHalfAway(v), want) << v;
  EXPECT_EQ(roundHalfAway(std::nan("")), 0);

  struct FixedCase {
    double value;
    int decimals;
    const char* text;
  };
  const FixedCase fixed[] = {{29.25, 1, "29.2"}, {0.125, 2, "0.12"}, {2.5, 2, "2.50"}, {1.23, 1, "1.2"},
                             {0.15, 1, "0.1"},   {0.05, 1, "0.1"},  {-0.04, 1, "-0.0"}, {1.5, 1, "1.5"}};
  for (const auto& c : fixed) EXPECT_EQ(fixedDecimals(c.value, c.decimals), c.text) << c.value;
  EXPECT_EQ(fixedDecimals(std::numeric_limits<double>::infinity(), 1), "Infinity");
}

TEST(FoldableLayout, ChoosesTheLargestPaneLeftByTheHinges) {
  struct PaneCase {
    const char* name;
    QSizeF size;
    EdgeInsets padding;
    std::vector<DisplayFeature> features;
    QRectF pane;
  };
  const std::vector<PaneCase> cases = {
      {"no feature", {1000, 800}, {}, {}, {0, 0, 1000, 800}},
      {"a 20 px vertical hinge at 400: the larger right pane", {1000, 800}, {}, {hingeAt(400, 0, 20, 800)},
       {420, 0, 580, 800}},
      {"equal sides: the left pane wins", {1000, 800}, {}, {hingeAt(490, 0, 20, 800)}, {0, 0, 490, 800}},
      {"a hinge half as tall as the area splits nothing", {1000, 800}, {}, {hingeAt(400, 0, 20, 400)},
       {0, 0, 1000, 800}},
      {"a hinge wider than 30 % splits nothing", {1000, 800}, {}, {hingeAt(300, 0, 320, 800)}, {0, 0, 1000, 800}},
      {"a horizontal hinge: the larger lower pane", {1000, 800}, {}, {hingeAt(0, 300, 1000, 20)},
       {0, 320, 1000, 480}},
      {"equal halves one above the other: the top wins", {1000, 800}, {}, {hingeAt(0, 390, 1000, 20)},
       {0, 0, 1000, 390}},
      {"a fold is not a hinge", {1000, 800}, {}, {{DisplayFeatureType::fold, QRectF(400, 0, 20, 800)}},
       {0, 0, 1000, 800}},
      {"an empty hinge is skipped", {1000, 800}, {}, {hingeAt(400, 0, 0, 800)}, {0, 0, 1000, 800}},
      {"the hinge is taken in padded coordinates", {1000, 800}, {30, 20, 10, 0}, {hingeAt(430, 0, 20, 800)},
       {420, 0, 540, 780}},
      {"a hinge reaching past the area is clamped", {1000, 800}, {}, {hingeAt(400, -100, 20, 1200)},
       {420, 0, 580, 800}},
      {"two hinges split the panes they cross", {1000, 800}, {},
       {hingeAt(400, 0, 20, 800), hingeAt(0, 600, 1000, 20)}, {420, 0, 580, 600}},
      {"padding wider than the window leaves an empty pane", {100, 800}, {80, 0, 80, 0},
       {hingeAt(40, 0, 10, 800)}, {0, 0, 0, 800}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionFoldableLayout::safePane(c.features, c.padding, c.size), c.pane) << c.name;
  }
}

class StageLayoutTest : public StageFixture {};

TEST_F(StageLayoutTest, LandscapeLayersAndTheirPlaces) {
  open();
  state->panel = SessionPanel::operation;
  auto layout = layOut();
  EXPECT_EQ(layout.stage, QRectF(0, 0, 1000, 800));
  EXPECT_FALSE(layout.portrait);
  EXPECT_EQ(layout.video, QRectF(0, 118.75, 1000, 562.5));
  EXPECT_EQ(state->videoSize, QSizeF(1000, 562.5));
  EXPECT_EQ(state->stageWidth, 1000);

  struct LayerCase {
    StageLayerKind kind;
    bool present;
    QRectF rect;
  };
  const LayerCase expanded[] = {
      {StageLayerKind::video, true, {0, 118.75, 1000, 562.5}},
      {StageLayerKind::inputSurface, true, {0, 0, 1000, 800}},
      {StageLayerKind::pointerArrow, false, {500, 400, 18, 22}},
      {StageLayerKind::touchRing, false, {}},
      {StageLayerKind::spinner, false, {482, 382, 36, 36}},
      {StageLayerKind::statusCapsule, true, {12, 10, 0, 0}},
      {StageLayerKind::scrollStrip, true, {912, 336, 34, 128}},
      {StageLayerKind::toolbar, true, {952, 46, 42, 742}},
      {StageLayerKind::targetsPanel, false, {8, 40, 940, 752}},
      {StageLayerKind::otherPanel, true, {720, 0, 232, 800}},
      {StageLayerKind::keyboardPanel, false, {24, 48, 320, 168}},
      {StageLayerKind::switchOverlay, false, {0, 0, 1000, 800}},
      {StageLayerKind::recoveryOverlay, false, {0, 0, 1000, 800}},
      {StageLayerKind::openingHint, true, {500, 790, 0, 0}},
      {StageLayerKind::gestureTutorial, false, {0, 0, 1000, 800}},
  };
  for (const auto& c : expanded) {
    const auto& layer = layout.layer(c.kind);
    EXPECT_EQ(layer.present, c.present) << stageLayerName(c.kind);
    EXPECT_EQ(layer.rect, c.rect) << stageLayerName(c.kind);
  }

  state->toolbarCollapsed = true;
  state->panel = SessionPanel::targets;
  layout = layOut();
  EXPECT_EQ(layout.layer(StageLayerKind::toolbar).rect, QRectF(972, 46, 22, 44));
  EXPECT_EQ(layout.layer(StageLayerKind::targetsPanel).rect, QRectF(8, 40, 964, 752));
  EXPECT_FALSE(layout.layer(StageLayerKind::scrollStrip).present) << "the targets panel hides the strip";
  EXPECT_FALSE(layout.layer(StageLayerKind::otherPanel).present);
  state->panel = SessionPanel::diag;
  layout = layOut();
  EXPECT_EQ(layout.layer(StageLayerKind::otherPanel).rect, QRectF(758, 0, 232, 800));
  EXPECT_EQ(layout.layer(StageLayerKind::scrollStrip).rect, QRectF(958, 336, 34, 128));
}

TEST_F(StageLayoutTest, PortraitLayersAndTheStrictRule) {
  open();
  state->panel = SessionPanel::more;
  auto layout = layOut(600, 1000);
  EXPECT_TRUE(layout.portrait);
  EXPECT_TRUE(layout.toolbarHorizontal);
  EXPECT_EQ(layout.video, QRectF(0, 331.25, 600, 337.5));
  EXPECT_EQ(layout.layer(StageLayerKind::toolbar).rect, QRectF(8, 942, 584, 50));
  EXPECT_EQ(layout.layer(StageLayerKind::toolbar).anchor, LayerAnchor::bottomCentre);
  EXPECT_EQ(layout.layer(StageLayerKind::scrollStrip).rect, QRectF(558, 802, 34, 128));
  EXPECT_EQ(layout.layer(StageLayerKind::otherPanel).rect, QRectF(8, 416, 584, 520));
  EXPECT_EQ(layout.layer(StageLayerKind::openingHint).rect, QRectF(300, 934, 0, 0));
  state->panel = SessionPanel::targets;
  state->toolbarCollapsed = true;
  layout = layOut(600, 1000);
  EXPECT_EQ(layout.layer(StageLayerKind::targetsPanel).rect, QRectF(8, 40, 584, 896));
  EXPECT_EQ(layout.layer(StageLayerKind::toolbar).rect, QRectF(289, 970, 22, 22));
  // A short portrait pane keeps the panel at least 120 high.
  state->panel = SessionPanel::more;
  EXPECT_EQ(layOut(100, 150).layer(StageLayerKind::otherPanel).rect, QRectF(8, -34, 84, 120));

  EXPECT_FALSE(layOut(800, 800).portrait) << "a square pane is landscape";
  EXPECT_TRUE(layOut(799, 800).portrait);
}

TEST_F(StageLayoutTest, HingePaddingAndSoftKeyboardPlaceTheStage) {
  open();
  metrics.displayFeatures = {hingeAt(400, 0, 20, 800)};
  auto layout = layOut(1000, 800);
  EXPECT_EQ(layout.pane, QRectF(420, 0, 580, 800));
  EXPECT_EQ(layout.stage, QRectF(420, 0, 580, 800));
  EXPECT_TRUE(layout.portrait);
  EXPECT_EQ(layout.video, QRectF(0, 236.875, 580, 326.25));

  metrics.displayFeatures.clear();
  metrics.padding = {30, 20, 10, 0};
  metrics.keyboardInset = 300;
  layout = layOut(600, 1000);
  EXPECT_EQ(layout.stage, QRectF(30, 20, 560, 680));
  EXPECT_TRUE(state->phoneKeyboardVisible());

  metrics.padding = {700, 0, 0, 0};
  layout = layOut(600, 1000);
  EXPECT_TRUE(layout.stage.isEmpty());
  for (const auto& layer : layout.layers) EXPECT_FALSE(layer.present) << stageLayerName(layer.kind);
}

TEST_F(StageLayoutTest, KeyboardAndTargetCardSizes) {
  EXPECT_EQ(keyboardCardWidth(false, 300), 288);
  EXPECT_EQ(keyboardCardWidth(true, 700), 520);
  EXPECT_EQ(keyboardCardWidth(true, 0), 520);
  EXPECT_EQ(keyboardCardWidth(false, 5), 0);
  EXPECT_EQ(keyboardCardHeight(0, true, 1), 116);
  EXPECT_EQ(keyboardCardHeight(0, false, 0), 168);
  EXPECT_EQ(keyboardCardHeight(1, true, 3), 260);

  const std::pair<double, double> widths[] = {{0, 150}, {399, 150}, {400, 190}, {699, 190}, {700, 230}};
  for (const auto& [stage, width] : widths) EXPECT_EQ(targetCardWidth(stage), width) << stage;

  // The card stays inside the stage however far its header was dragged.
  open();
  state->panel = SessionPanel::keyboard;
  state->dragKeyboard(QPointF(-100, 5000));
  EXPECT_EQ(layOut().layer(StageLayerKind::keyboardPanel).rect, QRectF(0, 632, 320, 168));
  state->kbKind = 1;
  state->kbExpanded = true;
  state->kbOffset = QPointF(900, 10);
  EXPECT_EQ(layOut().layer(StageLayerKind::keyboardPanel).rect, QRectF(480, 10, 520, 260));
}

TEST_F(StageLayoutTest, PointerArrowSitsOnTheRemoteCursor) {
  open();
  state->setShowLocalCursor(true);
  viewer.x = 0;
  viewer.y = 0;
  viewer.notify();
  EXPECT_EQ(layOut().layer(StageLayerKind::pointerArrow).rect.topLeft(), QPointF(0, 118.75));
  viewer.x = 1;
  viewer.y = 1;
  viewer.notify();
  EXPECT_EQ(layOut().layer(StageLayerKind::pointerArrow).rect.topLeft(), QPointF(1000, 681.25));
  state->zoom = 2;
  state->pan = QPointF(500, 281.25);  // the limit: the video's top-left corner on the stage's
  viewer.x = 0.25;
  viewer.y = 0.5;
  viewer.notify();
  // The picture pixel under the arrow is the one under the cursor: 0.25 across the zoomed video.
  EXPECT_EQ(layOut().layer(StageLayerKind::pointerArrow).rect.topLeft(), QPointF(500, 681.25));
  EXPECT_TRUE(layOut().layer(StageLayerKind::pointerArrow).present);
  viewer.grant("view", {"view"});
  EXPECT_FALSE(layOut().layer(StageLayerKind::pointerArrow).present);
}

// ---- the stage's life ----

class StageLifeTest : public StageFixture {};

TEST_F(StageLifeTest, OpensImmersiveHidesTheHintAfterSevenSecondsAndRestoresTheBars) {
  open();
  EXPECT_EQ(systemUi->calls, (Calls{"orientations", "immersive"}));
  EXPECT_TRUE(state->hintVisible);
  wait(6999);
  EXPECT_TRUE(layOut().layer(StageLayerKind::openingHint).present);
  wait(1);
  EXPECT_FALSE(layOut().layer(StageLayerKind::openingHint).present);
  state->dispose();
  EXPECT_EQ(systemUi->calls, (Calls{"orientations", "immersive", "orientations", "edge-to-edge"}));
  EXPECT_EQ(time.activeTimers(), 0u);
}

TEST_F(StageLifeTest, AConnectionSlowerThanTheHintNeverShowsIt) {
  viewer.isConnected = false;
  viewer.isConnecting = true;
  open();
  EXPECT_TRUE(layOut().layer(StageLayerKind::spinner).present);
  EXPECT_FALSE(layOut().layer(StageLayerKind::openingHint).present);
  wait(8000);
  viewer.isConnecting = false;
  viewer.isConnected = true;
  viewer.notify();
  EXPECT_FALSE(layOut().layer(StageLayerKind::openingHint).present);
  EXPECT_FALSE(layOut().layer(StageLayerKind::spinner).present);
}

TEST_F(StageLifeTest, StoredModeSelectsTheModeAndItsTutorial) {
  struct ModeCase {
    std::optional<std::string> stored;
    InputMode mode;
    bool tutorial;
  };
  const ModeCase cases[] = {{std::nullopt, InputMode::direct, false},
                            {"pointer", InputMode::pointer, false},
                            {"touchpad", InputMode::touchpad, true},
                            {"direct", InputMode::direct, true},
                            {"Touchpad", InputMode::direct, true}};
  for (const auto& c : cases) {
    state.reset();
    router.reset();
    preferences = std::make_shared<InMemoryPreferences>();
    if (c.stored) preferences->setString("pref.mode", *c.stored);
    open();
    EXPECT_EQ(state->mode, c.mode) << c.stored.value_or("none");
    EXPECT_EQ(state->tutorialVisible, c.tutorial) << c.stored.value_or("none");
  }
}

TEST_F(StageLifeTest, StoredQualityFpsAndRingAreAppliedAtTheFirstConnection) {
  struct PrefCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;
    Calls calls;
    bool ring;
  };
  const std::vector<PrefCase> cases = {
      {"nothing stored", {}, {}, true},
      {"720", {{"pref.quality", "720"}}, {"setQuality(fps=-,scale=146)"}, true},
      {"60", {{"pref.fps", "60"}}, {"setQuality(fps=60,scale=-)"}, true},
      {"720 and 60 in one request", {{"pref.quality", "720"}, {"pref.fps", "60"}}, {"setQuality(fps=60,scale=146)"},
       true},
      {"auto and 30 ask for nothing", {{"pref.quality", "auto"}, {"pref.fps", "30"}}, {}, true},
      {"ring off", {{"pref.ring", "false"}, {"pref.quality", "720"}}, {"setQuality(fps=-,scale=146)"}, false},
      {"a ring value that is not a bool is a failed read", {{"pref.ring", "maybe"}, {"pref.quality", "720"}}, {},
       true},
  };
  for (const auto& c : cases) {
    state.reset();
    router.reset();
    preferences = std::make_shared<InMemoryPreferences>();
    for (const auto& [k, v] : c.stored) preferences->setString(k, v);
    viewer.isConnected = false;
    viewer.isConnecting = true;
    open();
    viewer.take();
    viewer.isConnecting = false;
    viewer.isConnected = true;
    viewer.notify();
    viewer.notify();
    EXPECT_EQ(viewer.take(), c.calls) << c.name;
    EXPECT_EQ(state->touchRing, c.ring) << c.name;
    EXPECT_EQ(state->qualityScale, 100) << c.name;
    EXPECT_EQ(state->fpsCap, 30) << c.name;
  }

  // A store that cannot be read leaves every default.
  state.reset();
  router.reset();
  store = std::make_shared<FailingPreferences>();
  open();
  viewer.notify();
  EXPECT_EQ(state->mode, InputMode::direct);
  EXPECT_FALSE(state->tutorialVisible);
  EXPECT_TRUE(state->touchRing);
  EXPECT_TRUE(state->prefsApplied);
  EXPECT_TRUE(viewer.take().empty());
}

// One stage lives through a recovery and a target switch: what the user set stays, the preferences are
// applied once, and the overlays show while the session is brought back.
TEST_F(StageLifeTest, OneStageLivesThroughRecoveriesAndSwitches) {
  preferences->setString("pref.quality", "720");
  viewer.isConnected = false;
  viewer.isConnecting = true;
  open();
  auto layout = layOut();
  EXPECT_TRUE(layout.layer(StageLayerKind::spinner).present);
  EXPECT_FALSE(layout.layer(StageLayerKind::recoveryOverlay).present) << "the first connection shows the spinner only";

  viewer.isConnecting = false;
  viewer.isConnected = true;
  viewer.notify();
  EXPECT_EQ(viewer.take(), Calls{"setQuality(fps=-,scale=146)"});
  state->setMode(InputMode::touchpad);
  state->zoom = 2;
  state->pan = QPointF(40, 0);
  state->setPanel(SessionPanel::display);
  state->lastReceivedTransferId = "t-1";

  struct Phase {
    const char* name;
    bool connecting, connected, waiting, switching;
    bool spinner, recovery, switchOverlay;
  };
  const Phase phases[] = {
      {"the link broke: between attempts", false, false, false, false, false, true, false},
      {"waiting to retry", false, false, true, false, false, true, false},
      {"the next attempt connects", true, false, false, false, true, true, false},
      {"back", false, true, false, false, false, false, false},
      {"a switched target waits for its frame", false, false, false, true, false, false, true},
      {"the switch's first frame", false, true, false, false, false, false, false},
  };
  for (const auto& p : phases) {
    viewer.isConnecting = p.connecting;
    viewer.isConnected = p.connected;
    viewer.isWaitingToRetry = p.waiting;
    viewer.switching = p.switching;
    viewer.notify();
    layout = layOut();
    EXPECT_EQ(layout.layer(StageLayerKind::spinner).present, p.spinner) << p.name;
    EXPECT_EQ(layout.layer(StageLayerKind::recoveryOverlay).present, p.recovery) << p.name;
    EXPECT_EQ(layout.layer(StageLayerKind::switchOverlay).present, p.switchOverlay) << p.name;
  }
  EXPECT_TRUE(viewer.take().empty()) << "the preferences are applied once per session";
  EXPECT_EQ(state->mode, InputMode::touchpad);
  EXPECT_EQ(state->zoom, 2);
  EXPECT_EQ(state->pan, QPointF(40, 0));
  EXPECT_EQ(state->panel, SessionPanel::display);
  EXPECT_EQ(state->lastReceivedTransferId, "t-1");

  // The session is over: nothing brings it back, so no overlay.
  viewer.isSessionActive = false;
  viewer.isConnected = false;
  viewer.notify();
  EXPECT_FALSE(layOut().layer(StageLayerKind::recoveryOverlay).present);
}

TEST_F(StageLifeTest, ViewerChangesResetTheImeFollowTheCursorAndDropLatches) {
  open();
  viewer.notify();  // the screen learns the current target
  std::vector<QPointF> arrow;
  auto cursorSubscription = state->listenCursor([&](QPointF c) { arrow.push_back(c); });
  const ImeFieldValue composing{QStringLiteral("\u200Bni"), 3, 3, 1, 3};

  state->ime().edit(composing);
  viewer.notify();
  EXPECT_EQ(state->ime().value(), composing) << "same target, connected: the word stays";
  viewer.currentTarget = "win-7";
  viewer.notify();
  EXPECT_EQ(state->ime().value().text, QString(QChar(kImeSentinel))) << "a new target drops the word";
  EXPECT_EQ(state->lastTargetId, "win-7");

  viewer.move(0.25, 0.75);
  EXPECT_EQ(arrow, std::vector<QPointF>{QPointF(0.25, 0.75)});
  viewer.notify();
  EXPECT_EQ(arrow.size(), 1u) << "no change, no call";

  state->cmdLatched = state->shiftLatched = true;
  state->directDragging = true;
  viewer.isConnected = false;
  viewer.isConnecting = true;
  state->ime().edit(composing);
  viewer.notify();
  EXPECT_EQ(state->ime().value().text, QString(QChar(kImeSentinel))) << "not connected: reset at every change";
  EXPECT_TRUE(state->cmdLatched) << "kept while connecting";
  viewer.isConnecting = false;
  viewer.notify();
  EXPECT_FALSE(state->cmdLatched || state->shiftLatched || state->directDragging);
}

TEST_F(StageLifeTest, NothingChangesAfterTheScreenHasGone) {
  open();
  state->tapDisconnect();
  state->dispose();
  viewer.currentTarget = "win-9";
  viewer.notify();
  time.advance(Duration{10000});
  EXPECT_TRUE(state->lastTargetId.empty());
  EXPECT_TRUE(state->hintVisible);
  EXPECT_TRUE(state->disconnectArmed);
}

}  // namespace
}  // namespace tarvo::testing
