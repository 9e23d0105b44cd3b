#pragma once

// The session screen's core as the widgets drive it, on a recording viewer, in-memory preferences, a memory
// clipboard and a recording system UI, all on the virtual clock. The stage is laid out on a 1000 x 800 window
// with a 1600 x 900 stream: the video is 1000 x 562.5 at (0, 118.75) of the stage.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/ui/session/input_router.hpp"
#include "tarvo_video_next/ui/session/stage_layout.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"
#include "testing/video/recording_viewer_port.hpp"

namespace tarvo::testing {

// Preferences whose reads fail.
class FailingPreferences : public PreferencesStore {
 public:
  std::optional<std::string> getString(const std::string&) const override {
    throw StorageException("Preferences unavailable");
  }
  void setString(const std::string&, const std::string&) override {}
  void remove(const std::string&) override {}
};

class StageFixture : public ::testing::Test {
 public:
  StageFixture() { viewer.configured = StreamIdentity{"display-1", 1, 1, 1600, 900}; }
  ~StageFixture() override {
    router.reset();
    state.reset();
  }

  // Makes the state (once) and opens the screen; the first layout follows.
  void open() {
    make();
    state->initState();
    layOut();
  }
  void make() {
    if (state) return;
    StageEnvironment env;
    env.clock = &time;
    env.timers = &time;
    env.preferences = store ? store : preferences;
    env.clipboard = clipboard;
    env.systemUi = systemUi;
    state = std::make_unique<SessionStageState>(viewer, env);
    router = std::make_unique<InputRouter>(*state);
  }
  StageLayout layOut(double width = 1000, double height = 800) {
    metrics.size = QSizeF(width, height);
    return layOutStage(*state, metrics);
  }

  // ---- touches: positions in stage coordinates, times from the virtual clock ----
  void down(std::int64_t id, double x, double y) { touch(PointerEventKind::down, id, x, y); }
  void moveTo(std::int64_t id, double x, double y) { touch(PointerEventKind::move, id, x, y); }
  void up(std::int64_t id) { touch(PointerEventKind::up, id, 0, 0); }
  void touch(PointerEventKind kind, std::int64_t id, double x, double y) {
    PointerEvent e;
    e.kind = kind;
    e.device = PointerDevice::touch;
    e.id = id;
    e.position = QPointF(x, y);
    router->handle(e);
  }
  void mouse(PointerEventKind kind, double x, double y, int buttons) {
    PointerEvent e;
    e.kind = kind;
    e.device = PointerDevice::mouse;
    e.position = QPointF(x, y);
    e.buttons = buttons;
    router->handle(e);
  }
  void wait(int ms) { time.advance(Duration{ms}); }

  VirtualTime time;
  RecordingViewerPort viewer;
  std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
  std::shared_ptr<PreferencesStore> store;  // in place of `preferences` when set
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<RecordingSystemUi> systemUi = std::make_shared<RecordingSystemUi>();
  WindowMetrics metrics;
  std::unique_ptr<SessionStageState> state;
  std::unique_ptr<InputRouter> router;
};

}  // namespace tarvo::testing
