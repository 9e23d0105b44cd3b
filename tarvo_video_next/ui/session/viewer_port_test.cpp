// The session screen's core on the real viewer: the viewer connected through the test rig (fake relay on
// 127.0.0.1, scripted sharing side on a fake peer with in-memory channels), what the sharing side receives
// for the screen's preferences, mouse, wheel and keys, and the two-step disconnect ending the session.

#include "tarvo_video_next/ui/session/viewer_port.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/ui/session/input_router.hpp"
#include "tarvo_video_next/ui/session/stage_layout.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"
#include "testing/video/viewer_rig.hpp"

namespace tarvo::testing {
namespace {

// The input actions the sharing side received, in order, after the first `skip`.
std::vector<std::string> sharingInputs(const ViewerRig& rig, std::size_t skip = 0) {
  std::vector<std::string> out;
  for (const auto& text : rig.sharing.received) {
    const Json m = parseJson(text);
    if (!m.contains("message") || m["message"]["type"] != "input") continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(dumpJson(m["message"]["body"]["action"]));
  }
  return out;
}

TEST(SessionStageOnViewer, TheScreensInputReachesTheSharingSideThroughTheRealViewer) {
  ViewerRig rig;
  auto preferences = std::make_shared<InMemoryPreferences>();
  preferences->setString("pref.quality", "720");
  ViewerPortOnViewer port(*rig.viewer);
  StageEnvironment env;
  env.clock = &rig.time;
  env.timers = &rig.time;
  env.preferences = preferences;
  SessionStageState state(port, env);
  InputRouter router(state);
  state.initState();

  rig.connect(rig.route(0));
  ASSERT_TRUE(rig.waitStatus("已连接 · 可操作")) << rig.viewer->status();
  WindowMetrics metrics;
  metrics.size = QSizeF(1000, 800);
  layOutStage(state, metrics);
  EXPECT_TRUE(state.prefsApplied);
  EXPECT_EQ(state.videoSize, QSizeF(1000, 562.5)) << "the configured 1920 x 1080 stream";
  ASSERT_EQ(sharingInputs(rig), std::vector<std::string>{R"({"kind":"release_all"})"}) << "the set-up's own";

  PointerEvent e;
  e.device = PointerDevice::mouse;
  e.kind = PointerEventKind::down;
  e.position = QPointF(500, 400);
  e.buttons = kMouseLeft;
  router.handle(e);
  e.kind = PointerEventKind::up;
  e.buttons = 0;
  router.handle(e);
  e.kind = PointerEventKind::scroll;
  e.angleDelta = QPointF(0, -120);
  router.handle(e);
  e.angleDelta = QPointF(0, 0);
  e.pixelDelta = QPointF(0, -5000);
  router.handle(e);
  state.toggleLatch(LatchedModifier::command);
  state.keyWithMods(8);
  ASSERT_TRUE(rig.pump([&] { return rig.viewer->inputAcks() >= 10; }));

  const std::vector<std::string> expected = {
      R"({"kind":"pointer_move","x":960,"y":540})",
      R"({"kind":"button","button":"left","pressed":true})",
      R"({"kind":"button","button":"left","pressed":false})",
      R"({"kind":"scroll","dx":0,"dy":-120})",
      R"({"kind":"scroll","dx":0,"dy":-2000})",
      R"({"kind":"key","code":55,"pressed":true})",
      R"({"kind":"key","code":8,"pressed":true})",
      R"({"kind":"key","code":8,"pressed":false})",
      R"({"kind":"key","code":55,"pressed":false})",
  };
  EXPECT_EQ(sharingInputs(rig, 1), expected);
  // The stored 720 went out as a quality request when the viewer was first seen connected.
  bool quality = false;
  for (const auto& text : rig.sharing.received) quality |= text == R"({"type":"quality","target_height":720})";
  EXPECT_TRUE(quality);
  EXPECT_EQ(state.cursor, QPointF(0.5, 0.5));

  state.tapDisconnect();
  state.tapDisconnect();
  ASSERT_TRUE(rig.pump([&] { return !rig.viewer->sessionActive(); }));
  EXPECT_FALSE(port.sessionActive());
  state.dispose();
}

}  // namespace
}  // namespace tarvo::testing
