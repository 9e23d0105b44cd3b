// A window's capture loop inside a live session, end to end: the real server and writer, the test client over
// a loopback WebSocket, the fake platform drawing a terminal that changes, and virtual time for the ticks. The
// client rebuilds the window from the frames alone, acknowledging each one.

#include "korvel-agent/session/session_capture.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "korvel-agent/session/server.hpp"
#include "testing/jpeg_decode.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"
#include "testing/terminal_screen.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::ServerHarness;
using testing::TestClient;

constexpr std::uint64_t kWindow = 5;

// Stand-ins for the window handlers: connect starts the window's capture loop (with a frame credit when the
// app acknowledges frames), an acknowledgement goes to the credit, a full-frame request to the flag and the
// credit, a tap arms the input burst.
void install_window_handlers(Server& server) {
  server.handlers().on<ClientMessage::ConnectWindow>(
      [](Session& s, ClientMessage::ConnectWindow& m) -> Awaitable<void> {
        CaptureWindow window;
        window.window_id = m.window_id;
        window.token = s.token.child();
        window.full_frame_requested = std::make_shared<std::atomic<bool>>(false);
        window.burst = std::make_shared<InputCaptureBurst>();
        if (m.frame_ack) window.credit = FrameCredit::create();
        window.sequence = s.frame_sequence;
        s.capture_tokens[m.window_id] = window.token;
        s.full_frame_flags[m.window_id] = window.full_frame_requested;
        s.input_bursts[m.window_id] = window.burst;
        if (window.credit) s.frame_credits[m.window_id] = window.credit;
        (void)spawn_capture_loop(s.server->runtime().executor, session_capture_host(s), window);
        co_return;
      });
  server.handlers().on<ClientMessage::FrameApplied>([](Session& s, ClientMessage::FrameApplied& m) -> Awaitable<void> {
    auto credit = s.frame_credits.find(m.window_id);
    if (credit == s.frame_credits.end() || !credit->second->applied(m.seq, s.server->clock().now())) co_return;
    auto burst = s.input_bursts.find(m.window_id);
    if (burst != s.input_bursts.end() && burst->second->remaining.load() > 0) burst->second->notify.notify_one();
    co_return;
  });
  server.handlers().on<ClientMessage::RequestFullFrame>(
      [](Session& s, ClientMessage::RequestFullFrame& m) -> Awaitable<void> {
        if (auto c = s.frame_credits.find(m.window_id); c != s.frame_credits.end()) c->second->request_recovery();
        if (auto f = s.full_frame_flags.find(m.window_id); f != s.full_frame_flags.end()) f->second->store(true);
        co_return;
      });
  server.handlers().on<ClientMessage::InputTap>([](Session& s, ClientMessage::InputTap& m) -> Awaitable<void> {
    trigger_input_burst(s.input_bursts, m.window_id);
    co_return;
  });
}

// The app's picture of the window, built from FrameFull and FrameDiff alone.
struct AppWindow {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> rgb;

  ::testing::AssertionResult apply(const ServerMessage& m) {
    if (const auto* full = m.get_if<ServerMessage::FrameFull>()) {
      auto d = testing::decode_jpeg(full->data);
      if (!d || d->width != full->width || d->height != full->height) {
        return ::testing::AssertionFailure() << "bad full frame " << full->seq;
      }
      width = full->width;
      height = full->height;
      rgb = std::move(d->rgb);
      seq = full->seq;
      return ::testing::AssertionSuccess();
    }
    const auto* diff = m.get_if<ServerMessage::FrameDiff>();
    if (!diff) return ::testing::AssertionFailure() << "not a frame";
    if (diff->base_seq != seq) return ::testing::AssertionFailure() << "diff on " << diff->base_seq << ", have " << seq;
    if (diff->width != width || diff->height != height) return ::testing::AssertionFailure() << "diff size";
    for (std::size_t i = 0; i < diff->regions.size(); ++i) {
      const DiffRegion r = diff->regions[i];
      auto d = testing::decode_jpeg(diff->region_data.at(i));
      if (!d || d->width != r.width || d->height != r.height || r.x + r.width > width || r.y + r.height > height) {
        return ::testing::AssertionFailure() << "bad patch " << i << " of " << diff->seq;
      }
      for (std::uint32_t row = 0; row < r.height; ++row) {
        std::memcpy(rgb.data() + ((r.y + row) * std::size_t{width} + r.x) * 3, d->rgb.data() + row * r.width * 3,
                    std::size_t{r.width} * 3);
      }
    }
    seq = diff->seq;
    return ::testing::AssertionSuccess();
  }
};

std::uint64_t frame_seq_of(const ServerMessage& m) {
  if (const auto* f = m.get_if<ServerMessage::FrameFull>()) return f->seq;
  if (const auto* d = m.get_if<ServerMessage::FrameDiff>()) return d->seq;
  return 0;
}

struct SessionCapture : ::testing::Test {
  ServerHarness h;
  std::mutex mutex;
  testing::TerminalScreen screen{320, 240};
  std::unique_ptr<TestClient> c;

  void SetUp() override {
    install_window_handlers(h.server());
    screen.fill(9);
    h.platform().set_frame_source([this](std::uint64_t, std::uint64_t) -> Expected<CapturedFrame> {
      std::lock_guard lock(mutex);
      return screen.render();
    });
    ASSERT_TRUE(h.start());
    c = h.authenticated_client();
    ASSERT_TRUE(c);
  }

  CapturedFrame current() {
    std::lock_guard lock(mutex);
    return screen.render();
  }
  void type(std::string_view text) {
    std::lock_guard lock(mutex);
    screen.type(text);
  }

  // The next frame message of the window, moving virtual time a tick at a time until it comes (the server
  // handles the client's messages on its own threads, so a tick may pass before an acknowledgement lands).
  ::testing::AssertionResult next_frame(ServerMessage& out) {
    for (int tick = 0; tick < 50; ++tick) {
      for (;;) {
        auto m = c->recv(200ms);
        if (!m) break;
        if (m->is<ServerMessage::FrameFull>() || m->is<ServerMessage::FrameDiff>()) {
          out = std::move(*m);
          return ::testing::AssertionSuccess();
        }
      }
      if (c->is_closed()) return ::testing::AssertionFailure() << "connection closed";
      h.advance(100ms);
    }
    return ::testing::AssertionFailure() << "no frame";
  }
};

// An acknowledged stream of typing, a scroll and a full-frame request. The app acknowledges each frame
// `ack_after` after it arrives; a second or more switches the window's encoder into compact mode.
void acknowledged_stream(SessionCapture& t, std::chrono::milliseconds ack_after, bool compact) {
  testing::LogCapture transport_log("core::frame_transport");
  ASSERT_TRUE(t.c->send(ClientMessage::ConnectWindow{kWindow, true}));
  AppWindow app;
  ServerMessage m;
  ASSERT_TRUE(t.next_frame(m));
  ASSERT_TRUE(m.is<ServerMessage::FrameFull>());
  ASSERT_TRUE(app.apply(m));
  EXPECT_EQ(app.seq, 1u);

  auto acknowledge_and_apply = [&]() -> ::testing::AssertionResult {
    // Unacknowledged, the window holds its next frame back however much time passes.
    t.h.advance(ack_after);
    if (!t.c->receives_nothing_within(100ms)) return ::testing::AssertionFailure() << "frame beyond the credit";
    if (!t.c->send(ClientMessage::FrameApplied{kWindow, app.seq})) return ::testing::AssertionFailure() << "send";
    if (auto r = t.next_frame(m); !r) return r;
    return app.apply(m);
  };
  auto shows_the_window = [&] { return testing::psnr(app.rgb, t.current().pixels) > 24.0; };

  // Typing on the prompt line: each frame is a diff on the previous one.
  for (const char* word : {"ls ", "-la ", "src", "/ ", "| ", "grep ", "cpp", "!"}) {
    t.type(word);
    ASSERT_TRUE(acknowledge_and_apply());
    ASSERT_TRUE(m.is<ServerMessage::FrameDiff>()) << "frame " << app.seq;
    ASSERT_EQ(app.width, t.current().width);
    EXPECT_TRUE(shows_the_window()) << "after frame " << app.seq;
  }
  EXPECT_EQ(app.seq, 9u);
  EXPECT_EQ(transport_log.count("compact=true") > 0, compact);

  // A scroll changes most of the window: a full frame, or in compact mode budgeted diffs that sweep the
  // window until the app shows all of it.
  t.type("\n$ ");
  ASSERT_TRUE(acknowledge_and_apply());
  EXPECT_EQ(m.is<ServerMessage::FrameDiff>(), compact);
  for (int i = 0; i < 10 && !shows_the_window(); ++i) ASSERT_TRUE(acknowledge_and_apply());
  EXPECT_TRUE(shows_the_window());

  // A request for a whole frame is answered with one, beyond the acknowledgement window.
  ASSERT_TRUE(t.c->send(ClientMessage::RequestFullFrame{kWindow}));
  ASSERT_TRUE(t.next_frame(m));
  EXPECT_TRUE(m.is<ServerMessage::FrameFull>());
  EXPECT_EQ(frame_seq_of(m), app.seq + 1);
}

TEST_F(SessionCapture, TheAppRebuildsTheWindowFromAcknowledgedFramesAndDiffs) {
  acknowledged_stream(*this, 300ms, false);
}

TEST_F(SessionCapture, SlowAcknowledgementsSwitchToCompactDiffsThatStillRebuildTheWindow) {
  acknowledged_stream(*this, 1200ms, true);
}

TEST_F(SessionCapture, UnacknowledgedStreamEndsTheSessionAfterTenSeconds) {
  ASSERT_TRUE(c->send(ClientMessage::ConnectWindow{kWindow, true}));
  ServerMessage m;
  ASSERT_TRUE(next_frame(m));
  // The app never acknowledges: the read loop's stall check ends the session at 10 s.
  h.advance_until([&] { return c->is_closed(); }, 500ms, 12s);
  EXPECT_TRUE(c->wait_closed(5s));
}

TEST_F(SessionCapture, WithoutAcknowledgementsEveryChangeStreams) {
  ASSERT_TRUE(c->send(ClientMessage::ConnectWindow{kWindow, false}));
  AppWindow app;
  ServerMessage m;
  ASSERT_TRUE(next_frame(m));
  ASSERT_TRUE(app.apply(m));
  for (int i = 0; i < 5; ++i) {
    type("x");
    ASSERT_TRUE(next_frame(m));
    ASSERT_TRUE(m.is<ServerMessage::FrameDiff>());
    ASSERT_TRUE(app.apply(m));
  }
  EXPECT_GT(testing::psnr(app.rgb, current().pixels), 24.0);
  // Nothing changes: nothing is sent.
  h.advance(300ms);
  EXPECT_TRUE(c->receives_nothing_within(200ms));
}

}  // namespace
}  // namespace korvel::core
