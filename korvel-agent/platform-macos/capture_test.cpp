#include "korvel-agent/platform-macos/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::uint8_t> bytes(const core::CapturedFrame& f) { return f.pixels.to_vector(); }

struct Capturing {
  ManualClock clock;
  sim::SimSystem sim{sim::default_scene(), clock};
  MacCapture capture{sim.system()};

  std::size_t restore_runs() {
    std::size_t n = 0;
    for (const auto& c : sim.mac().journal()) n += c.program == "osascript";
    return n;
  }
};

TEST(WindowCapture, ConvertsBgraToRgb) {
  const std::uint8_t bitmap[] = {10, 20, 30, 255, 40, 50, 60, 255};
  const auto frame = bgra_to_rgb_frame(bitmap, 2, 1);
  EXPECT_EQ(frame.width, 2u);
  EXPECT_EQ(frame.height, 1u);
  EXPECT_EQ(bytes(frame), (std::vector<std::uint8_t>{30, 20, 10, 60, 50, 40}));
}

TEST(WindowCapture, CapturedTerminalShowsItsText) {
  Capturing c;
  core::WindowCapture& capture = c.capture;
  auto frame = capture.capture_window(3005);
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->width, 960u);
  EXPECT_EQ(frame->height, 600u);
  ASSERT_TRUE(frame->well_formed());
  // The very pixels the text grid draws...
  EXPECT_EQ(bytes(*frame), *c.sim.mac().render_window_rgb(3005));
  // ...and read back from them, the grid's text.
  const auto text = sim::read_grid_text(frame->pixels.view(), frame->width, frame->height, sim::Colors{});
  EXPECT_EQ(text, c.sim.mac().window_text(3005));
  EXPECT_EQ(text, (std::vector<std::string>{"dev@mac api % claude", "", "* Welcome to Claude Code!", "",
                                            "> Refactor the session parser"}));
}

TEST(WindowCapture, TypingChangesThePixels) {
  Capturing c;
  auto before = c.capture.capture_window(3001);
  ASSERT_TRUE(before);
  // A keystroke posted to Ghostty's process lands in its front window.
  c.sim.window_server().post_key_event({36, true, 0, {}}, 530);
  c.sim.window_server().post_key_event({0, true, 0, u"ls -la"}, 530);
  c.sim.window_server().post_key_event({0, false, 0, {}}, 530);
  auto after = c.capture.capture_window(3001);
  ASSERT_TRUE(after);
  EXPECT_NE(bytes(*before), bytes(*after));
  const auto text = sim::read_grid_text(after->pixels.view(), after->width, after->height, sim::Colors{});
  EXPECT_EQ(text.back(), "ls -la");
}

TEST(WindowCapture, LargeWindowsAreScaledTo2048) {
  ManualClock clock;
  auto scene = sim::parse_scene(R"({
    "applications": [{"name": "Ghostty", "bundle_id": "com.mitchellh.ghostty", "pid": 530}],
    "windows": [{"id": 1, "owner": "Ghostty", "title": "wide", "bounds": [0, 0, 4096, 1024], "lines": ["hello"]},
                {"id": 2, "owner": "Ghostty", "title": "fits", "bounds": [0, 0, 2048, 100]}]
  })");
  ASSERT_TRUE(scene);
  sim::SimSystem s(std::move(*scene), clock);
  MacCapture capture(s.system());
  auto wide = capture.capture_window(1);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width, 2048u);
  EXPECT_EQ(wide->height, 512u);
  EXPECT_TRUE(wide->well_formed());
  auto fits = capture.capture_window(2);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->width, 2048u);
  EXPECT_EQ(fits->height, 100u);
}

TEST(WindowCapture, MinimisedWindowIsRestoredOnceAndCaptured) {
  Capturing c;
  c.sim.mac().with_state([](sim::MacState& s) { s.window(3002)->minimized = true; });
  testing::LogCapture log("platform::macos");
  const Instant start = c.clock.now();
  auto frame = c.capture.capture_window(3002);
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(bytes(*frame), *c.sim.mac().render_window_rgb(3002));
  EXPECT_EQ(c.restore_runs(), 1u);
  const auto call = c.sim.mac().journal().front();
  EXPECT_EQ(call.args, (std::vector<std::string>{"-e", restore_window_script(3002)}));
  EXPECT_EQ(c.clock.now() - start, 80ms);
  EXPECT_FALSE(c.sim.mac().with_state([](sim::MacState& s) { return s.window(3002)->minimized; }));
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "capture failed for window 3002 (likely minimized); restoring then retry: "
                           "capture.screen_recording: CGWindowListCreateImage returned null for window 3002 "
                           "(enable Screen Recording for Tarvo-Agent)"));
}

TEST(WindowCapture, Failures) {
  struct Case {
    const char* name;
    std::function<void(sim::SimMac&)> setup;
    std::uint64_t window;
    std::string error;
    std::size_t restores;
  };
  const Case cases[] = {
      {"no screen recording",
       [](sim::SimMac& m) { m.with_state([](sim::MacState& s) { s.permissions.screen_recording = false; }); }, 3001,
       "capture still failing after restore of window 3001: capture.screen_recording: CGWindowListCreateImage "
       "returned null for window 3001 (enable Screen Recording for Tarvo-Agent): capture.screen_recording: "
       "CGWindowListCreateImage returned null for window 3001 (enable Screen Recording for Tarvo-Agent)",
       1},
      {"vanished window", [](sim::SimMac&) {}, 999, "no window 999 on this Mac (it may have closed)", 0},
      {"vanished window, no screen recording either",
       [](sim::SimMac& m) { m.with_state([](sim::MacState& s) { s.permissions.screen_recording = false; }); }, 999,
       "no window 999 on this Mac (it may have closed)", 0},
      {"empty image", [](sim::SimMac& m) { m.inject(sim::ImageFault{3001, sim::ImageFault::Mode::Empty}); }, 3001,
       "capture still failing after restore of window 3001: CGWindowListCreateImage returned 0x0 image for window "
       "3001: CGWindowListCreateImage returned 0x0 image for window 3001",
       1},
      {"no drawing context", [](sim::SimMac& m) { m.inject(sim::ImageFault{3001, sim::ImageFault::Mode::Context}); },
       3001, "CGBitmapContextCreate failed for window 3001", 0},
      {"restore script missing",
       [](sim::SimMac& m) {
         m.inject(sim::ImageFault{3001, sim::ImageFault::Mode::Null});
         m.inject(sim::ProgramFault::missing("osascript"));
       },
       3001,
       "capture still failing after restore of window 3001: capture.screen_recording: CGWindowListCreateImage "
       "returned null for window 3001 (enable Screen Recording for Tarvo-Agent): capture.screen_recording: "
       "CGWindowListCreateImage returned null for window 3001 (enable Screen Recording for Tarvo-Agent)",
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capturing c;
    tc.setup(c.sim.mac());
    auto frame = c.capture.capture_window(tc.window);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().to_string(), tc.error);
    EXPECT_EQ(c.restore_runs(), tc.restores);
  }
}

TEST(WindowCapture, HangingRestoreScriptIsCutOff) {
  Capturing c;
  c.sim.mac().with_state([](sim::MacState& s) { s.window(3002)->minimized = true; });
  c.sim.mac().inject(sim::ProgramFault::hang("osascript"));
  const Instant start = c.clock.now();
  EXPECT_FALSE(c.capture.capture_window(3002));
  EXPECT_EQ(c.clock.now() - start, kRestoreScriptTimeLimit + 80ms);
}

TEST(WindowCapture, FailedRestoreBacksOffPerWindow) {
  Capturing c;
  c.sim.mac().inject(sim::ImageFault{3001, sim::ImageFault::Mode::Null});
  c.sim.mac().inject(sim::ImageFault{3002, sim::ImageFault::Mode::Null});

  auto first = c.capture.capture_window(3001);
  ASSERT_FALSE(first);
  EXPECT_EQ(c.restore_runs(), 1u);
  // The next ticks within a second do not run the script again...
  c.clock.advance(500ms);
  auto held = c.capture.capture_window(3001);
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().to_string(),
              StartsWith("capture still failing after restore of window 3001: next restore in 500 ms: "
                         "capture.screen_recording: CGWindowListCreateImage returned null for window 3001"));
  EXPECT_EQ(c.restore_runs(), 1u);
  // ...another window is not held back...
  EXPECT_FALSE(c.capture.capture_window(3002));
  EXPECT_EQ(c.restore_runs(), 2u);
  // ...and after the pause the window is restored again, then paused twice as long.
  c.clock.advance(420ms);
  EXPECT_FALSE(c.capture.capture_window(3001));
  EXPECT_EQ(c.restore_runs(), 3u);
  c.clock.advance(1900ms);
  EXPECT_FALSE(c.capture.capture_window(3001));
  EXPECT_EQ(c.restore_runs(), 3u);
  c.clock.advance(100ms);
  EXPECT_FALSE(c.capture.capture_window(3001));
  EXPECT_EQ(c.restore_runs(), 4u);

  // The pause never exceeds 30 s.
  for (int i = 0; i < 10; ++i) {
    c.clock.advance(30s);
    EXPECT_FALSE(c.capture.capture_window(3001));
  }
  EXPECT_EQ(c.restore_runs(), 14u);

  // Once the window draws again it is captured at once, and its next failure starts over at 1 s.
  c.sim.mac().clear_faults();
  EXPECT_TRUE(c.capture.capture_window(3001));
  c.sim.mac().inject(sim::ImageFault{3001, sim::ImageFault::Mode::Null});
  EXPECT_FALSE(c.capture.capture_window(3001));
  EXPECT_EQ(c.restore_runs(), 15u);
  c.clock.advance(1s);
  EXPECT_FALSE(c.capture.capture_window(3001));
  EXPECT_EQ(c.restore_runs(), 16u);
}

class ThrowingWindowServer final : public WindowServer {
 public:
  std::optional<std::vector<WindowListEntry>> copy_window_info(WindowListOption) override { return std::nullopt; }
  std::unique_ptr<WindowImage> create_window_image(std::uint64_t) override { throw std::runtime_error("boom"); }
  DisplaySize main_display_pixels() override { return {}; }
  bool post_key_event(const KeyEvent&, std::optional<std::int32_t>) override { return false; }
  std::optional<SessionDictionary> copy_current_session_dictionary() override { return std::nullopt; }
  bool preflight_screen_capture_access() override { return false; }
  bool request_screen_capture_access() override { return false; }
};

TEST(WindowCapture, AbnormalEndPoisonsTheCapturer) {
  ManualClock clock;
  sim::SimSystem s(sim::default_scene(), clock);
  ThrowingWindowServer ws;
  MacSystem sys = s.system();
  MacCapture capture(MacSystem{sys.processes, ws, sys.accessibility, sys.folders, sys.clock});
  auto first = capture.capture_window(1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "capture of window 1 ended abnormally: boom: macOS capturer mutex poisoned");
  auto later = capture.capture_window(2);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "macOS capturer mutex poisoned");
}

TEST(WindowCapture, RestoreScriptText) {
  EXPECT_EQ(restore_window_script(42),
            "tell application \"System Events\"\n"
            "\tset matched to false\n"
            "\trepeat with p in (every process whose background only is false)\n"
            "\t\ttry\n"
            "\t\t\trepeat with w in (every window of p)\n"
            "\t\t\t\ttry\n"
            "\t\t\t\t\tif (value of attribute \"AXWindowNumber\" of w) is 42 then\n"
            "\t\t\t\t\t\ttry\n"
            "\t\t\t\t\t\t\tset value of attribute \"AXMinimized\" of w to false\n"
            "\t\t\t\t\t\tend try\n"
            "\t\t\t\t\t\ttry\n"
            "\t\t\t\t\t\t\tperform action \"AXRaise\" of w\n"
            "\t\t\t\t\t\tend try\n"
            "\t\t\t\t\t\tset matched to true\n"
            "\t\t\t\t\t\texit repeat\n"
            "\t\t\t\t\tend if\n"
            "\t\t\t\tend try\n"
            "\t\t\tend repeat\n"
            "\t\tend try\n"
            "\t\tif matched then exit repeat\n"
            "\tend repeat\n"
            "end tell");
}

}  // namespace
}  // namespace korvel::platform
