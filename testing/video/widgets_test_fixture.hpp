#pragma once

// The session stage as a user meets it: a real SessionStage window on the offscreen platform, driven with
// Qt Test's mouse, touch and key events, on a recording viewer, in-memory preferences, a memory clipboard,
// a recording system UI and synthetic frames, all on the virtual clock. The window is 1000 x 800 with a
// 1600 x 900 stream: the video is 1000 x 562.5 at (0, 118.75).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QTest>

#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/ui/session/session_stage.hpp"
#include "testing/video/recording_viewer_port.hpp"
#include "testing/video/synthetic_frames.hpp"

namespace tarvo::testing {

class WidgetStageFixture : public ::testing::Test {
 public:
  WidgetStageFixture() { viewer.configured = StreamIdentity{"display-1", 1, 1, 1600, 900}; }
  ~WidgetStageFixture() override { stage.reset(); }

  void open(QSize size = QSize(1000, 800)) {
    SessionStageOptions options;
    options.environment.clock = &time;
    options.environment.timers = &time;
    options.environment.preferences = preferences;
    options.environment.clipboard = clipboard;
    options.environment.systemUi = systemUi;
    stage = std::make_unique<SessionStage>(viewer, std::move(options));
    stage->resize(size);
    stage->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(stage.get()));
    settle();
    viewer.take();
  }
  // Runs what is due now and the events waiting.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      time.runDue();
      QCoreApplication::processEvents();
    }
  }
  void advance(int ms) {
    for (int t = 0; t < ms; t += 5) time.advance(Duration{5});
    settle();
  }
  void notify() {
    viewer.notify();
    settle();
  }
  SessionStageState& state() { return stage->state(); }

  template <typename T = QWidget>
  T* find(const QString& name) const {
    return stage->findChild<T*>(name);
  }
  // A visible control, or a test failure.
  QWidget* shown(const QString& name) const {
    QWidget* w = find(name);
    EXPECT_TRUE(w != nullptr) << name.toStdString();
    if (w != nullptr) {
      EXPECT_TRUE(w->isVisible()) << name.toStdString();
    }
    return w;
  }
  bool visible(const QString& name) const {
    QWidget* w = find(name);
    return w != nullptr && w->isVisible();
  }
  void click(const QString& name) {
    QWidget* w = shown(name);
    if (w == nullptr || !w->isVisible()) return;
    QTest::mouseClick(w, Qt::LeftButton);
    settle();
  }

  VirtualTime time;
  RecordingViewerPort viewer;
  std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<RecordingSystemUi> systemUi = std::make_shared<RecordingSystemUi>();
  std::unique_ptr<SessionStage> stage;
};

}  // namespace tarvo::testing
