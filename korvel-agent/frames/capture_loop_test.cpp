#include "korvel-agent/frames/capture_loop.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include "korvel-agent/base/logging.hpp"
#include "testing/capture_numbering.hpp"
#include "testing/fake_platform.hpp"
#include "testing/terminal_screen.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::PlatformOp;

constexpr std::uint64_t kWindow = 42;
constexpr std::uint64_t kEpochMs = 1'760'000'000'000;

// A session and server around one capture loop: the fake platform behind an async mutex, server cells, a
// one-slot-per-window frame buffer whose "writer" the test drives, and an outbound queue that keeps what it
// is given.
class TestHost final : public CaptureHost {
 public:
  TestHost(testing::TestRuntime& rt, FakePlatform& fake) : rt_(rt), platform_(fake.platform()), start_(rt.clock().now()) {}

  // ---- CaptureHost --------------------------------------------------------------------------------------
  Clock& clock() override { return rt_.clock(); }
  BlockingPool& blocking() override { return rt_.blocking(); }
  std::uint64_t wall_clock_ms() override {
    return kEpochMs + std::chrono::duration_cast<std::chrono::milliseconds>(rt_.clock().now() - start_).count();
  }
  std::uint32_t active_fps() override { return fps; }
  std::uint32_t active_jpeg_quality() override { return quality; }
  void set_active_jpeg_quality(std::uint32_t q) override { quality = q; }
  std::uint32_t jpeg_quality_ceiling() override { return ceiling; }
  bool p2p_active() override { return p2p; }
  RelaySignals relay_signals() override {
    RelaySignals s;
    s.backpressure = [this] { return backpressure; };
    s.active_relay_url = [] { return std::optional<std::string>(); };
    s.leg_rtt_ms = [](std::string_view) { return std::optional<std::uint64_t>(); };
    return s;
  }
  Awaitable<Expected<CapturedFrame>> capture_window(std::uint64_t window_id) override {
    auto platform = co_await platform_.lock();
    co_return platform->capture->capture_window(window_id);
  }
  std::unique_ptr<FrameSlot> reserve_frame_slot(std::uint64_t window_id) override {
    std::lock_guard lock(mutex_);
    if (slots_.count(window_id)) return nullptr;
    const std::uint64_t lease = ++next_lease_;
    slots_[window_id] = Slot{lease, std::nullopt};
    return std::make_unique<TestSlot>(this, window_id, lease);
  }
  void notify_writer() override {
    ++notifications;
    if (auto_send) deliver();
  }
  void record_skip(std::uint64_t, TimePoint) override { ++skips; }
  Awaitable<bool> queue_message(ServerMessage message) override {
    std::lock_guard lock(mutex_);
    control.push_back(std::move(message));
    co_return true;
  }

  // ---- The test's side ----------------------------------------------------------------------------------
  // The writer: sends every committed frame and frees its slot.
  void deliver() {
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.message) {
        sent.push_back(std::move(*it->second.message));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // LatestFrameBuffer::remove: the window's slot and any frame in it go.
  void remove_slot(std::uint64_t window_id) {
    std::lock_guard lock(mutex_);
    slots_.erase(window_id);
  }
  bool slot_held(std::uint64_t window_id) {
    std::lock_guard lock(mutex_);
    return slots_.count(window_id) > 0;
  }

  std::uint32_t fps = 10;
  std::uint32_t quality = 55;
  std::uint32_t ceiling = 55;
  bool p2p = false;
  std::uint64_t backpressure = 0;
  bool auto_send = true;
  int notifications = 0;
  int skips = 0;
  std::vector<ServerMessage> sent;     // frames, in the order the writer took them
  std::vector<ServerMessage> control;  // the outbound queue

 private:
  struct Slot {
    std::uint64_t lease;
    std::optional<ServerMessage> message;
  };
  class TestSlot final : public FrameSlot {
   public:
    TestSlot(TestHost* host, std::uint64_t window, std::uint64_t lease) : host_(host), window_(window), lease_(lease) {}
    ~TestSlot() override {
      if (committed_) return;
      std::lock_guard lock(host_->mutex_);
      auto it = host_->slots_.find(window_);
      if (it != host_->slots_.end() && it->second.lease == lease_) host_->slots_.erase(it);
    }
    bool commit(ServerMessage message) override {
      std::lock_guard lock(host_->mutex_);
      auto it = host_->slots_.find(window_);
      if (it == host_->slots_.end() || it->second.lease != lease_) return false;
      it->second.message = std::move(message);
      committed_ = true;
      return true;
    }

   private:
    TestHost* host_;
    std::uint64_t window_;
    std::uint64_t lease_;
    bool committed_ = false;
  };

  testing::TestRuntime& rt_;
  Locked<Platform> platform_;
  TimePoint start_;
  std::mutex mutex_;
  std::map<std::uint64_t, Slot> slots_;
  std::uint64_t next_lease_ = 0;
};

class CaptureLoopTest : public ::testing::Test {
 protected:
  CaptureLoopTest() {
    host = std::make_shared<TestHost>(rt, fake);
    window.window_id = kWindow;
    window.full_frame_requested = std::make_shared<std::atomic<bool>>(false);
    window.burst = std::make_shared<InputCaptureBurst>();
    window.sequence = make_sequence_counter();
    // Every capture shows one more typed character, unless the test freezes the picture.
    fake.set_frame_source([this](std::uint64_t, std::uint64_t) -> Expected<CapturedFrame> {
      std::lock_guard lock(screen_mutex);
      if (std::exchange(oversized_next, false)) return FakePlatform::solid_frame(70000, 1, 0, 0, 0);
      if (!frozen) screen.type("x");
      return screen.render();
    });
    fake.on_call(PlatformOp::CaptureWindow, [this](const testing::PlatformCall&) {
      std::lock_guard lock(screen_mutex);
      capture_times.push_back(rt.clock().now() - start);
    });
    screen.fill(3);
  }
  ~CaptureLoopTest() override {
    window.token.cancel();
    rt.run_ready();
  }

  void start_loop() { handle = spawn_capture_loop(rt.executor(), host, window); }

  std::vector<Duration> captures() {
    std::lock_guard lock(screen_mutex);
    return capture_times;
  }
  void freeze(bool f) {
    std::lock_guard lock(screen_mutex);
    frozen = f;
  }

  static const ServerMessage::FrameFull* full(const ServerMessage& m) { return m.get_if<ServerMessage::FrameFull>(); }
  static const ServerMessage::FrameDiff* diff(const ServerMessage& m) { return m.get_if<ServerMessage::FrameDiff>(); }

  testing::TestRuntime rt;
  FakePlatform fake;
  std::shared_ptr<TestHost> host;
  CaptureWindow window;
  JoinHandle<void> handle;
  TimePoint start = rt.clock().now();
  std::mutex screen_mutex;
  testing::TerminalScreen screen{160, 90};
  bool frozen = false;
  bool oversized_next = false;  // the next capture is wider than a JPEG can be
  std::vector<Duration> capture_times;
};

TEST(CaptureInterval, DurationPerFrameRate) {
  const std::pair<std::uint32_t, Duration> cases[] = {{0, 1s},     {1, 1s},      {2, 500ms}, {5, 200ms},
                                                      {10, 100ms}, {15, 66ms},   {20, 50ms}, {30, 33ms}};
  for (auto [fps, want] : cases) EXPECT_EQ(capture_interval_duration(fps), want) << fps;
}

TEST_F(CaptureLoopTest, CapturesAtTheActiveRateAndNumbersTheFrames) {
  start_loop();
  rt.run_for(950ms);
  EXPECT_EQ(captures(), (std::vector<Duration>{0ms, 100ms, 200ms, 300ms, 400ms, 500ms, 600ms, 700ms, 800ms, 900ms}));
  ASSERT_EQ(host->sent.size(), 10u);
  ASSERT_TRUE(full(host->sent[0]));
  EXPECT_EQ(full(host->sent[0])->seq, 1u);
  EXPECT_EQ(full(host->sent[0])->window_id, kWindow);
  for (std::size_t i = 1; i < host->sent.size(); ++i) {
    const auto* d = diff(host->sent[i]);
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->seq, i + 1);
    EXPECT_EQ(d->base_seq, i);
  }
  EXPECT_EQ(host->notifications, 10);
  EXPECT_EQ(window.sequence->load(), 11u);
}

// The threads on which one logger's lines are written.
class LineThreads {
 public:
  explicit LineThreads(std::string_view target) : logger_(logger(target)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LineThreads() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // The threads of the lines that contain `part`.
  std::vector<std::size_t> of(std::string_view part) const {
    std::lock_guard lock(sink_->lines_mutex);
    std::vector<std::size_t> out;
    for (const auto& [text, thread] : sink_->lines) {
      if (text.find(part) != std::string::npos) out.push_back(thread);
    }
    return out;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(std::string(msg.payload.data(), msg.payload.size()), msg.thread_id);
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<std::pair<std::string, std::size_t>> lines;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

TEST_F(CaptureLoopTest, APictureTheCaptureNumberedUnchangedIsSettledOnTheLoopsThread) {
  testing::CaptureNumbering numbering;
  fake.set_frame_source([&](std::uint64_t, std::uint64_t) -> Expected<CapturedFrame> {
    std::lock_guard lock(screen_mutex);
    if (!frozen) screen.type("x");
    return numbering.number(screen.render());
  });
  LineThreads threads("core::frame_transport");
  freeze(true);
  start_loop();
  rt.run_for(550ms);
  ASSERT_EQ(host->sent.size(), 1u);
  const std::size_t loop_thread = spdlog::details::os::thread_id();  // the runtime runs on the test's thread
  EXPECT_EQ(threads.of("FrameUnchanged"), std::vector<std::size_t>(5, loop_thread));

  // A changed picture is encoded on the blocking pool.
  freeze(false);
  rt.run_for(100ms);
  ASSERT_EQ(host->sent.size(), 2u);
  const auto diff_threads = threads.of("FrameDiff window=");
  ASSERT_EQ(diff_threads.size(), 1u);
  EXPECT_NE(diff_threads[0], loop_thread);
}

TEST_F(CaptureLoopTest, ABusySlotSkipsTheTickWithoutCapturing) {
  host->auto_send = false;
  start_loop();
  rt.run_for(350ms);
  EXPECT_EQ(captures().size(), 1u);  // the first frame waits for the writer
  EXPECT_EQ(host->skips, 3);
  host->deliver();
  rt.run_for(100ms);
  EXPECT_EQ(captures().size(), 2u);
  EXPECT_TRUE(host->slot_held(kWindow));
}

TEST_F(CaptureLoopTest, UnchangedPictureFreesTheSlotAndSendsNothing) {
  freeze(true);
  host->auto_send = false;
  start_loop();
  rt.run_for(10ms);
  host->deliver();
  rt.run_for(500ms);
  EXPECT_EQ(captures().size(), 6u);
  EXPECT_EQ(host->sent.size(), 1u);
  EXPECT_FALSE(host->slot_held(kWindow));
  EXPECT_EQ(host->skips, 0);
}

TEST_F(CaptureLoopTest, FrameCreditHoldsTheNextFrameUntilAcknowledged) {
  window.credit = FrameCredit::create();
  start_loop();
  rt.run_for(500ms);
  ASSERT_EQ(captures().size(), 1u);
  EXPECT_EQ(host->skips, 5);
  EXPECT_EQ(window.credit->in_flight(), 1u);

  ASSERT_TRUE(window.credit->applied(1, rt.clock().now()));
  rt.run_for(100ms);
  EXPECT_EQ(captures().size(), 2u);
  ASSERT_EQ(host->sent.size(), 2u);
  EXPECT_EQ(diff(host->sent[1])->base_seq, 1u);
  EXPECT_FALSE(window.credit->applied(99, rt.clock().now()));  // unknown seq: nothing changes
  EXPECT_EQ(window.credit->in_flight(), 1u);
}

TEST_F(CaptureLoopTest, UnacknowledgedFramesLowerTheQualityAndTurnOnCompactMode) {
  window.credit = FrameCredit::create();
  host->quality = host->ceiling = 85;
  start_loop();
  rt.run_for(900ms);
  EXPECT_EQ(host->quality, 85u);
  rt.run_for(100ms);  // the frame has waited 1 s: delivery wait is congestion
  EXPECT_EQ(host->quality, 65u);
  rt.run_for(2s);
  EXPECT_EQ(host->quality, 55u);
  // A very late acknowledgement switches the encoder to compact mode: a change of the whole picture now comes
  // as a bounded diff instead of a full frame.
  ASSERT_TRUE(window.credit->applied(1, rt.clock().now()));
  {
    std::lock_guard lock(screen_mutex);
    screen.fill(77);
    frozen = true;
  }
  rt.run_for(100ms);
  ASSERT_EQ(host->sent.size(), 2u);
  const auto* d = diff(host->sent[1]);
  ASSERT_TRUE(d);
  EXPECT_LE(d->regions.size(), 64u);
}

TEST_F(CaptureLoopTest, RecoveryRequestAllowsOneExtraFrame) {
  window.credit = FrameCredit::create();
  start_loop();
  rt.run_for(200ms);
  ASSERT_EQ(captures().size(), 1u);
  window.credit->request_recovery();
  window.full_frame_requested->store(true);
  rt.run_for(100ms);
  ASSERT_EQ(captures().size(), 2u);
  ASSERT_EQ(host->sent.size(), 2u);
  EXPECT_TRUE(full(host->sent[1]));  // the requested full frame
  EXPECT_FALSE(window.full_frame_requested->load());
  rt.run_for(300ms);
  EXPECT_EQ(captures().size(), 2u);  // the window is full again
}

TEST_F(CaptureLoopTest, InputBurstTakesThreeQuickCaptures) {
  host->fps = 2;
  start_loop();
  rt.run_for(100ms);
  window.burst->trigger();
  rt.run_for(50ms);
  window.burst->trigger();  // an input during the burst starts it over
  rt.run_for(350ms);
  EXPECT_EQ(captures(), (std::vector<Duration>{0ms, 100ms, 140ms, 180ms, 220ms, 260ms, 500ms}));
  EXPECT_EQ(window.burst->remaining.load(), 0u);
}

TEST_F(CaptureLoopTest, TriggerInputBurstOnlyForAKnownWindow) {
  std::map<std::uint64_t, std::shared_ptr<InputCaptureBurst>> bursts{{kWindow, window.burst}};
  trigger_input_burst(bursts, 7);
  EXPECT_EQ(window.burst->remaining.load(), 0u);
  trigger_input_burst(bursts, kWindow);
  EXPECT_EQ(window.burst->remaining.load(), 3u);
  EXPECT_TRUE(window.burst->notify.try_take());
}

TEST_F(CaptureLoopTest, SkippedBurstKeepsItsCountForTheNextWakeUp) {
  host->fps = 2;
  host->auto_send = false;
  start_loop();
  rt.run_for(100ms);
  window.burst->trigger();
  rt.run_for(100ms);
  EXPECT_EQ(captures().size(), 1u);  // the slot is busy: the burst stops at once
  EXPECT_EQ(window.burst->remaining.load(), 3u);
  host->deliver();
  window.burst->notify.notify_one();  // as an acknowledgement that matched would
  rt.run_for(10ms);
  EXPECT_EQ(captures().size(), 2u);
  EXPECT_EQ(window.burst->remaining.load(), 2u);
}

TEST_F(CaptureLoopTest, RefusedCommitMakesTheNextFrameFull) {
  start_loop();
  rt.run_for(150ms);
  ASSERT_EQ(host->sent.size(), 2u);
  // The read loop removes the window's slot while the capture runs: the frame is dropped.
  fake.on_call(PlatformOp::CaptureWindow, [this](const testing::PlatformCall&) { host->remove_slot(kWindow); });
  rt.run_for(100ms);
  ASSERT_EQ(host->sent.size(), 2u);
  fake.on_call(PlatformOp::CaptureWindow, [](const testing::PlatformCall&) {});
  rt.run_for(100ms);
  ASSERT_EQ(host->sent.size(), 3u);
  ASSERT_TRUE(full(host->sent[2]));  // not a diff against the frame the app never got
  EXPECT_EQ(full(host->sent[2])->seq, 4u);
}

TEST_F(CaptureLoopTest, CaptureAndEncodeErrorsAreSkipped) {
  window.credit = FrameCredit::create();
  fake.fail(PlatformOp::CaptureWindow, Error("window server gone"), 1);
  start_loop();
  rt.run_for(50ms);
  EXPECT_TRUE(host->sent.empty());
  EXPECT_FALSE(host->slot_held(kWindow));
  EXPECT_EQ(window.credit->in_flight(), 0u);  // the credit entry went with the failed step
  rt.run_for(100ms);
  ASSERT_EQ(host->sent.size(), 1u);
  EXPECT_TRUE(full(host->sent[0]));

  // A picture the encoder refuses: logged, nothing sent, the loop goes on.
  ASSERT_TRUE(window.credit->applied(1, rt.clock().now()));
  {
    std::lock_guard lock(screen_mutex);
    oversized_next = true;
  }
  rt.run_for(100ms);
  EXPECT_EQ(host->sent.size(), 1u);
  EXPECT_EQ(window.credit->in_flight(), 0u);
  rt.run_for(100ms);
  EXPECT_EQ(host->sent.size(), 2u);
}

TEST_F(CaptureLoopTest, ReportsIdleAfterThirtyQuietSecondsAndActiveAtTheNextChange) {
  freeze(true);
  host->fps = 2;
  start_loop();
  rt.run_for(29500ms);
  EXPECT_TRUE(host->control.empty());
  rt.run_for(500ms);
  ASSERT_EQ(host->control.size(), 1u);
  const auto* idle = host->control[0].get_if<ServerMessage::TerminalActivityState>();
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, (ServerMessage::TerminalActivityState{kWindow, false, kEpochMs, 30000}));
  rt.run_for(10s);
  EXPECT_EQ(host->control.size(), 1u);
  freeze(false);
  rt.run_for(500ms);
  ASSERT_EQ(host->control.size(), 2u);
  EXPECT_EQ(*host->control[1].get_if<ServerMessage::TerminalActivityState>(),
            (ServerMessage::TerminalActivityState{kWindow, true, kEpochMs + 40500, 0}));
}

TEST_F(CaptureLoopTest, PeriodicRefreshOnlyOnTheDirectPath) {
  freeze(true);
  start_loop();
  rt.run_for(5s);
  EXPECT_EQ(host->sent.size(), 1u);
  host->p2p = true;
  rt.run_for(100ms);  // the last full frame is more than 3 s old
  ASSERT_EQ(host->sent.size(), 2u);
  EXPECT_TRUE(full(host->sent[1]));
  rt.run_for(2900ms);
  EXPECT_EQ(host->sent.size(), 2u);
  rt.run_for(100ms);
  EXPECT_EQ(host->sent.size(), 3u);
}

TEST_F(CaptureLoopTest, CongestionAtTheQualityFloorHalvesTheFrameRate) {
  host->quality = host->ceiling = 40;
  start_loop();
  rt.run_for(50ms);
  host->backpressure = 1;  // seen at the 100 ms tick: divisor 2 from the next tick
  rt.run_for(1000ms);
  const auto times = captures();
  ASSERT_GE(times.size(), 4u);
  EXPECT_EQ(times[0], 0ms);
  EXPECT_EQ(times[1], 100ms);
  EXPECT_EQ(times[2], 200ms);  // rate changes at this tick; the next comes one new period later
  EXPECT_EQ(times[3], 400ms);
  EXPECT_EQ(host->quality, 40u);
}

TEST_F(CaptureLoopTest, EncodesWithTheLowerOfCeilingAndActiveQuality) {
  host->quality = 85;
  host->ceiling = 65;
  start_loop();
  rt.run_for(10ms);
  ASSERT_EQ(host->sent.size(), 1u);
  // The first luminance quantiser (Annex K: 16) after SOI, APP0, SOF0 and the DQT header: 11 at quality 65,
  // 5 at 85.
  const Buffer& jpeg = full(host->sent[0])->data;
  ASSERT_GT(jpeg.size(), 44u);
  ASSERT_EQ(jpeg[40], 0xDB);
  EXPECT_EQ(jpeg[44], 11);
}

TEST_F(CaptureLoopTest, CancellationEndsTheLoop) {
  start_loop();
  rt.run_for(250ms);
  window.token.cancel();
  rt.run_for(10ms);
  ASSERT_TRUE(handle.is_finished());
  const std::size_t n = captures().size();
  rt.run_for(1s);
  EXPECT_EQ(captures().size(), n);
}

TEST_F(CaptureLoopTest, CancellationWhileWaitingForThePlatform) {
  // The token fires while the capture runs: the frame is dropped and the loop ends.
  fake.on_call(PlatformOp::CaptureWindow, [&](const testing::PlatformCall&) {
    window.token.cancel();
  });
  start_loop();
  rt.run_for(50ms);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(host->sent.empty());
  EXPECT_FALSE(host->slot_held(kWindow));
}

}  // namespace
}  // namespace korvel::core
