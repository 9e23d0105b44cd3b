#include "korvel-agent/platform-macos/capture.hpp"

#include <cstring>
#include <functional>
#include <random>
#include <string>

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

std::vector<std::uint8_t> bytes(const core::CapturedFrame& f) { return {f.pixels.begin(), f.pixels.end()}; }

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

// ---------------------------------------------------------------------------------------------------------
// Kept pictures

// The simulated Mac's window server, with its images handed out in another way: drawn only (no bytes of their
// own, as an image in another layout), or made of new bytes every time (as a Mac's window server makes them).
// The last image's bytes may be changed behind the capture's back, for a change the window server made that
// shows in alpha only.
class OtherImages final : public WindowServer {
 public:
  enum class Kind { Drawn, NewBytes };
  OtherImages(WindowServer& inner, Kind kind) : inner_(inner), kind_(kind) {}

  std::unique_ptr<WindowImage> create_window_image(std::uint64_t window_id) override {
    auto image = inner_.create_window_image(window_id);
    if (!image || image->width() == 0) return image;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{image->width()} * image->height() * 4);
    if (!image->draw_bgra(*bytes)) return image;
    if (alpha_) (*bytes)[3] = *alpha_;
    return std::make_unique<Image>(image->width(), image->height(), std::move(bytes), kind_ == Kind::NewBytes);
  }
  void set_first_alpha(std::uint8_t a) { alpha_ = a; }

  std::optional<std::vector<WindowListEntry>> copy_window_info(WindowListOption o) override {
    return inner_.copy_window_info(o);
  }
  DisplaySize main_display_pixels() override { return inner_.main_display_pixels(); }
  bool post_key_event(const KeyEvent& e, std::optional<std::int32_t> pid) override {
    return inner_.post_key_event(e, pid);
  }
  std::optional<SessionDictionary> copy_current_session_dictionary() override {
    return inner_.copy_current_session_dictionary();
  }
  bool preflight_screen_capture_access() override { return inner_.preflight_screen_capture_access(); }
  bool request_screen_capture_access() override { return inner_.request_screen_capture_access(); }

 private:
  class Image final : public WindowImage {
   public:
    Image(std::uint32_t w, std::uint32_t h, std::shared_ptr<std::vector<std::uint8_t>> bytes, bool own)
        : w_(w), h_(h), bytes_(std::move(bytes)), own_(own) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    bool draw_bgra(std::span<std::uint8_t> bitmap) override {
      // Drawing over what the bitmap held would show: it must have been cleared.
      for (const std::uint8_t b : bitmap) {
        if (b != 0) return false;
      }
      std::memcpy(bitmap.data(), bytes_->data(), bitmap.size());
      return true;
    }
    std::optional<std::span<const std::uint8_t>> bgra_bytes() const override {
      if (!own_) return std::nullopt;
      return std::span<const std::uint8_t>(*bytes_);
    }

   private:
    std::uint32_t w_, h_;
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
    bool own_;
  };

  WindowServer& inner_;
  Kind kind_;
  std::optional<std::uint8_t> alpha_;
};

// Tiles (side 32) in which two pictures of the same size differ, found pixel by pixel.
std::vector<std::uint8_t> differing_tiles(const core::CapturedFrame& a, const core::CapturedFrame& b) {
  const std::uint32_t cols = (a.width + kCaptureTile - 1) / kCaptureTile;
  const std::uint32_t rows = (a.height + kCaptureTile - 1) / kCaptureTile;
  std::vector<std::uint8_t> out(std::size_t{cols} * rows, 0);
  for (std::uint32_t y = 0; y < a.height; ++y) {
    for (std::uint32_t x = 0; x < a.width; ++x) {
      const std::size_t at = (std::size_t{y} * a.width + x) * 3;
      if (std::memcmp(a.pixels.data() + at, b.pixels.data() + at, 3) != 0) {
        out[std::size_t{y / kCaptureTile} * cols + x / kCaptureTile] = 1;
      }
    }
  }
  return out;
}

TEST(KeptPicture, AnUnchangedWindowKeepsItsNumberAndItsBytes) {
  Capturing c;
  auto first = c.capture.capture_window(3001);
  auto second = c.capture.capture_window(3001);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->picture_id, 0u);
  EXPECT_EQ(second->picture_id, first->picture_id);
  EXPECT_TRUE(second->pixels.shares_storage_with(first->pixels));
  EXPECT_EQ(first->change, nullptr);  // nothing to compare the first picture with
}

enum class ImageKind { OwnBytes, Drawn, NewBytes };

class KeptPictureProperty : public ::testing::TestWithParam<ImageKind> {};

// Whatever the window goes through, every capture is exactly the window's picture; a changed picture gets a new
// number and the tiles that changed since the last one; frames handed out earlier never change.
TEST_P(KeptPictureProperty, EveryCaptureIsTheWindowsPicture) {
  ManualClock clock;
  auto scene = sim::parse_scene(R"({
    "applications": [{"name": "Ghostty", "bundle_id": "com.mitchellh.ghostty", "pid": 530}],
    "windows": [{"id": 3001, "owner": "Ghostty", "title": "small", "bounds": [0, 0, 330, 170],
                 "lines": ["dev@mac ~ % make", "ok"]}]
  })");
  ASSERT_TRUE(scene);
  sim::SimSystem sim{std::move(*scene), clock};
  OtherImages other(sim.window_server(),
                    GetParam() == ImageKind::Drawn ? OtherImages::Kind::Drawn : OtherImages::Kind::NewBytes);
  const MacSystem sys = sim.system();
  WindowServer& window_server =
      GetParam() == ImageKind::OwnBytes ? static_cast<WindowServer&>(sim.window_server()) : other;
  MacCapture capture(MacSystem{sys.processes, window_server, sys.accessibility, sys.folders, sys.clock});
  std::mt19937 rng(2024);
  std::optional<core::CapturedFrame> last;
  std::vector<std::pair<core::CapturedFrame, std::vector<std::uint8_t>>> held;  // frames and their bytes then
  int changes = 0;
  for (int step = 0; step < 120; ++step) {
    switch (rng() % 7) {
      case 0: sim.mac().type_into_window(3001, std::string(1, static_cast<char>('a' + rng() % 26))); break;
      case 1: sim.mac().type_into_window(3001, "\b"); break;
      case 2: sim.mac().type_into_window(3001, "\n$ make"); break;
      case 3:
        for (int i = 0; i < 4; ++i) sim.mac().type_into_window(3001, "\nbuilding target " + std::to_string(i));
        break;
      case 4: sim.mac().with_state([](sim::MacState& m) { m.window(3001)->active().grid.clear(); }); break;
      default: break;  // nothing changes
    }
    auto frame = capture.capture_window(3001);
    ASSERT_TRUE(frame) << frame.error().to_string();
    ASSERT_EQ(bytes(*frame), *sim.mac().render_window_rgb(3001)) << "step " << step;
    if (last) {
      if (*frame == *last) {
        EXPECT_EQ(frame->picture_id, last->picture_id) << "step " << step;
      } else {
        ++changes;
        EXPECT_NE(frame->picture_id, last->picture_id);
        ASSERT_TRUE(frame->change) << "step " << step;
        EXPECT_EQ(frame->change->from_id, last->picture_id);
        EXPECT_EQ(frame->change->tile, kCaptureTile);
        EXPECT_EQ(frame->change->dirty, differing_tiles(*last, *frame)) << "step " << step;
      }
    }
    if (rng() % 4 == 0) held.emplace_back(*frame, bytes(*frame));
    last = *frame;
  }
  EXPECT_GT(changes, 40);
  for (const auto& [frame, then] : held) EXPECT_EQ(bytes(frame), then);
}

INSTANTIATE_TEST_SUITE_P(ImageKinds, KeptPictureProperty,
                         ::testing::Values(ImageKind::OwnBytes, ImageKind::Drawn, ImageKind::NewBytes),
                         [](const auto& info) {
                           switch (info.param) {
                             case ImageKind::OwnBytes: return "OwnBytes";
                             case ImageKind::Drawn: return "Drawn";
                             case ImageKind::NewBytes: return "NewBytes";
                           }
                           return "";
                         });

TEST(KeptPicture, AChangeOfAlphaAloneIsNoNewPicture) {
  Capturing c;
  OtherImages other(c.sim.window_server(), OtherImages::Kind::NewBytes);
  MacSystem sys = c.sim.system();
  MacCapture capture(MacSystem{sys.processes, other, sys.accessibility, sys.folders, sys.clock});
  auto first = capture.capture_window(3001);
  other.set_first_alpha(128);
  auto second = capture.capture_window(3001);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->picture_id, first->picture_id);
}

TEST(KeptPicture, WhatTheNextCaptureIsComparedWith) {
  Capturing c;
  struct Case {
    const char* what;
    std::function<void(Capturing&)> between;
    bool compared;  // the next picture tells what changed since the last one
  };
  const Case cases[] = {
      {"a typed key", [](Capturing& c) { c.sim.mac().type_into_window(3001, "k"); }, true},
      {"two other windows captured in between",
       [](Capturing& c) {
         c.sim.mac().type_into_window(3001, "k");
         (void)c.capture.capture_window(3002);
         (void)c.capture.capture_window(3003);
       },
       false},
      {"one other window captured in between",
       [](Capturing& c) {
         c.sim.mac().type_into_window(3001, "k");
         (void)c.capture.capture_window(3002);
       },
       true},
      {"a resized window",
       [](Capturing& c) { c.sim.accessibility().set_size(530, AxWindow{3001, 3001}, 880, 540); }, false},
      {"a failed capture",
       [](Capturing& c) {
         c.sim.mac().type_into_window(3001, "k");
         c.sim.mac().inject(sim::ImageFault{3001, sim::ImageFault::Mode::Context});
         (void)c.capture.capture_window(3001);
         c.sim.mac().clear_faults();
       },
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Capturing fresh;
    auto before = fresh.capture.capture_window(3001);
    ASSERT_TRUE(before);
    tc.between(fresh);
    auto after = fresh.capture.capture_window(3001);
    ASSERT_TRUE(after);
    EXPECT_EQ(bytes(*after), *fresh.sim.mac().render_window_rgb(3001));
    EXPECT_NE(after->picture_id, before->picture_id);
    EXPECT_EQ(after->change != nullptr, tc.compared);
    if (after->change) {
      EXPECT_EQ(after->change->from_id, before->picture_id);
    }
  }
}

TEST(KeptPicture, AScaledWindowKeepsItsNumberWhileUnchanged) {
  ManualClock clock;
  auto scene = sim::parse_scene(R"({
    "applications": [{"name": "Ghostty", "bundle_id": "com.mitchellh.ghostty", "pid": 530}],
    "windows": [{"id": 1, "owner": "Ghostty", "title": "wide", "bounds": [0, 0, 3000, 200], "lines": ["hello"]}]
  })");
  ASSERT_TRUE(scene);
  sim::SimSystem s(std::move(*scene), clock);
  MacCapture capture(s.system());
  auto a = capture.capture_window(1);
  auto b = capture.capture_window(1);
  s.mac().type_into_window(1, "!");
  auto c = capture.capture_window(1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->width, 2048u);
  EXPECT_EQ(b->picture_id, a->picture_id);
  EXPECT_NE(c->picture_id, a->picture_id);
  EXPECT_EQ(c->change, nullptr);  // the scaled picture is compared by the frame pipeline
  EXPECT_NE(*c, *a);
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
