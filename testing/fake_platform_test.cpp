#include "testing/fake_platform.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace korvel::testing {
namespace {

TEST(FakePlatform, AnswersFromTheScriptAndRecordsEachCall) {
  FakePlatform fake;
  core::Platform p = fake.platform();
  fake.set_windows({FakePlatform::terminal_window(7, "zsh")});
  fake.set_frame(7, FakePlatform::solid_frame(4, 2, 1, 2, 3));
  fake.queue_frames(7, {FakePlatform::solid_frame(2, 2, 9, 9, 9)});
  fake.set_tabs(7, {{1, "zsh", true}});
  fake.set_lock_reason("screen locked");

  EXPECT_EQ(p.discovery->list_windows().value().at(0).id, 7u);
  const auto queued = p.capture->capture_window(7).value();
  EXPECT_EQ(queued.width, 2u);
  const auto steady = p.capture->capture_window(7).value();
  EXPECT_EQ(steady.width, 4u);
  EXPECT_TRUE(steady.well_formed());
  EXPECT_EQ(steady.pixels[3], 1);
  EXPECT_FALSE(p.capture->capture_window(8));  // nothing scripted

  EXPECT_EQ(p.input->lock_state().value(), "screen locked");
  EXPECT_TRUE(p.input->unlock("pw"));
  EXPECT_EQ(p.input->lock_state().value(), std::nullopt);
  EXPECT_TRUE(p.input->set_clipboard_and_paste("pasted"));
  EXPECT_EQ(p.input->get_clipboard().value(), "pasted");
  EXPECT_TRUE(p.input->key_press(0xff0d, {true, true, false}));
  p.input->set_target_window(7);
  p.input->hold_display_wake();
  EXPECT_EQ(p.input->list_tabs(7).value().size(), 1u);
  EXPECT_EQ(core::query_capabilities(*p.input),
            (core::InputCapabilities{true, true, true, true, true, true, true, true}));

  EXPECT_EQ(fake.target_window(), 7u);
  EXPECT_TRUE(fake.display_wake_held());
  EXPECT_EQ(fake.calls(PlatformOp::KeyPress).at(0).text(), "key_press(0xff0d, shift+control)");
  EXPECT_EQ(fake.calls(PlatformOp::Unlock).at(0).args, "\"pw\"");
  EXPECT_EQ(fake.count(PlatformOp::CaptureWindow), 3u);
  // The capability queries in the order the session announces them.
  const auto texts = fake.call_texts();
  const std::vector<std::string> caps(texts.end() - 8, texts.end());
  EXPECT_EQ(caps,
            (std::vector<std::string>{"supports_scroll_page()", "supports_clipboard()", "supports_clipboard_copy()",
                                      "supports_clipboard_paste()", "supports_lock_unlock()",
                                      "supports_terminal_activity()", "supports_tab_cycle()", "supports_tab_list()"}));
}

TEST(FakePlatform, ScriptedFailuresRunOut) {
  FakePlatform fake;
  core::Platform p = fake.platform();
  fake.fail(PlatformOp::Tap, core::Error("no target window"), 2);
  fake.fail(PlatformOp::ListWindows, core::Error("window server unavailable"));

  EXPECT_EQ(p.input->tap(0.5f, 0.5f).error().to_string(), "no target window");
  EXPECT_FALSE(p.input->tap(0.5f, 0.5f));
  EXPECT_TRUE(p.input->tap(0.5f, 0.5f));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.discovery->list_windows());
  fake.clear_failure(PlatformOp::ListWindows);
  EXPECT_TRUE(p.discovery->list_windows());
  EXPECT_EQ(fake.calls(PlatformOp::Tap).at(2).args, "0.5, 0.5");
}

TEST(FakePlatform, HooksHoldACallAndConcurrencyIsMeasured) {
  FakePlatform fake;
  core::Platform p = fake.platform();
  fake.set_frame(1, FakePlatform::solid_frame(1, 1, 0, 0, 0));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.on_call(PlatformOp::CaptureWindow, [released](const PlatformCall&) { released.wait(); });

  auto capture = std::async(std::launch::async, [&] { return p.capture->capture_window(1); });
  ASSERT_TRUE(fake.wait_for(PlatformOp::CaptureWindow, 1));
  // While the capture is held, another thread's call overlaps it.
  EXPECT_TRUE(p.input->tap(0, 0));
  EXPECT_EQ(fake.max_concurrent_calls(), 2);
  release.set_value();
  EXPECT_TRUE(capture.get());
  EXPECT_NE(fake.calls(PlatformOp::CaptureWindow).at(0).thread, std::this_thread::get_id());
}

TEST(FakePlatform, SafeUnderConcurrentCallsAndScripting) {
  FakePlatform fake;
  core::Platform p = fake.platform();
  std::atomic<bool> stop{false};
  std::thread scripter([&] {
    for (std::uint64_t i = 0; !stop; ++i) {
      fake.set_windows({FakePlatform::terminal_window(i, "t")});
      fake.set_frame(1, FakePlatform::solid_frame(2, 2, 0, 0, 0));
      (void)fake.count(PlatformOp::Tap);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        (void)p.discovery->list_windows();
        (void)p.capture->capture_window(1);
        (void)p.input->tap(0.1f, 0.2f);
      }
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  scripter.join();
  EXPECT_EQ(fake.count(PlatformOp::Tap), 800u);
  EXPECT_EQ(fake.count(PlatformOp::CaptureWindow), 800u);
}

}  // namespace
}  // namespace korvel::testing
