// The inbound message handlers end to end: the test client over a real WebSocket on loopback, the scripted
// fake platform behind the server, virtual time for the capture loops and the watcher.

#include "korvel-agent/session/session_handlers.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "korvel-agent/base/ring_log.hpp"
#include "korvel-agent/session/server.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/wire/fingerprint.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakePlatform;
using testing::LogCapture;
using testing::PlatformOp;
using testing::ServerHarness;
using testing::TempDir;
using testing::TestClient;
using CM = ClientMessage;
using SM = ServerMessage;

constexpr std::uint64_t kTerminalWindow = 5;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct HandlerE2E : ::testing::Test {
  LogCapture log{"core::server", spdlog::level::debug};
  TempDir home;
  ServerHarness h;
  std::unique_ptr<TestClient> c;
  std::uint64_t ping = 1000;

  void SetUp() override {
    config::set_user_config_dir_lookup([dir = home.path()] { return std::optional<std::filesystem::path>(dir); });
    // The settings file, as the agent has it from its start.
    ASSERT_TRUE(Config::load(config_file()));
    h.platform().set_windows({FakePlatform::terminal_window(kTerminalWindow, "build"),
                              FakePlatform::terminal_window(6, "logs", "iTerm2")});
    h.platform().set_frame(kTerminalWindow, FakePlatform::solid_frame(64, 48, 10, 200, 30));
    h.platform().set_frame(6, FakePlatform::solid_frame(32, 16, 200, 10, 30));
    ASSERT_TRUE(h.start());
    c = h.authenticated_client();
    ASSERT_TRUE(c->recv_until<SM::LockState>());
    h.platform().clear_calls();
  }

  void TearDown() override {
    c.reset();
    (void)h.stop();
    config::set_user_config_dir_lookup({});
  }

  std::filesystem::path config_file() const { return home.path() / "korvel-ui" / "config.toml"; }

  // Sends `message`, then a ping, and returns every reply that came before the pong (frames, activity reports
  // and heartbeats left out). Handlers run strictly in order, so the pong closes the message's replies.
  std::vector<SM> exchange(const CM& message) {
    if (auto sent = c->send(message); !sent) ADD_FAILURE() << "send: " << sent.error().to_string();
    return replies_until_pong();
  }
  std::vector<SM> replies_until_pong() {
    const std::uint64_t n = ++ping;
    if (auto sent = c->send(CM::LatencyPing{n}); !sent) ADD_FAILURE() << "send: " << sent.error().to_string();
    std::vector<SM> out;
    for (;;) {
      auto m = c->recv(10s);
      if (!m) {
        ADD_FAILURE() << "no pong: " << m.error().to_string();
        return out;
      }
      if (auto* pong = m->get_if<SM::LatencyPong>(); pong && pong->client_ms == n) return out;
      if (m->is<SM::FrameFull>() || m->is<SM::FrameDiff>() || m->is<SM::TerminalActivityState>() ||
          m->is<SM::Heartbeat>()) {
        continue;
      }
      out.push_back(std::move(*m));
    }
  }

  // Connects `window` and waits until its capture loop has sent the first frame.
  void connect(std::uint64_t window = kTerminalWindow, bool frame_ack = false) {
    const auto captures = h.platform().count(PlatformOp::CaptureWindow);
    ASSERT_TRUE(c->send(CM::ConnectWindow{window, frame_ack}));
    auto connected = c->recv_until<SM::WindowConnected>();
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_EQ(connected->window_id, window);
    auto frame = c->recv_until<SM::FrameFull>();
    ASSERT_TRUE(frame) << frame.error().to_string();
    ASSERT_TRUE(eventually([&] { return h.platform().count(PlatformOp::CaptureWindow) >= captures + 2; }));
    // The writer frees the frame's slot only after the send; a pong sent after it means a burst capture that
    // follows finds the slot free.
    (void)replies_until_pong();
  }

  // The platform calls other than captures, as "op(args)".
  std::vector<std::string> input_calls() {
    std::vector<std::string> out;
    for (const auto& call : h.platform().calls()) {
      if (call.op != PlatformOp::CaptureWindow) out.push_back(call.text());
    }
    return out;
  }

  bool logged(spdlog::level::level_enum level, std::string_view text) {
    return eventually([&] { return log.contains(level, text); });
  }
};

// ---- Input: the platform call and the burst ------------------------------------------------------------------

TEST_F(HandlerE2E, EachInputReachesThePlatformAndOnlyThePointerKeyAndTabKindsArmABurst) {
  h.platform().set_tabs(kTerminalWindow, {{1, "zsh", false}, {2, "vim", true}});
  const struct {
    const char* name;
    CM message;
    std::vector<std::string> calls;
    bool burst;
  } cases[] = {
      {"tap", CM::InputTap{kTerminalWindow, 0.25f, 0.5f}, {"tap(0.25, 0.5)"}, true},
      {"right click", CM::InputRightClick{kTerminalWindow, 0.25f, 0.75f}, {"right_click(0.25, 0.75)"}, true},
      {"drag start", CM::InputDragStart{kTerminalWindow, 0.125f, 0.25f}, {"drag_start(0.125, 0.25)"}, true},
      {"drag move", CM::InputDragMove{kTerminalWindow, 0.375f, 0.5f}, {"drag_move(0.375, 0.5)"}, true},
      {"drag end ignores its point", CM::InputDragEnd{kTerminalWindow, 0.9f, 0.9f}, {"drag_end()"}, true},
      {"scroll", CM::InputScroll{kTerminalWindow, 0.5f, 0.25f, 0.0f, -3.0f}, {"scroll(0, -3, 0.5, 0.25)"}, true},
      {"page scroll", CM::InputScrollPage{kTerminalWindow, ScrollPageDirection::Down, 0.75f, 0.5f, 0.5f},
       {"scroll_page(false, 0.75, 0.5, 0.5)"}, true},
      {"printable key types", CM::InputKey{kTerminalWindow, "a", {}}, {"type_text(\"a\")"}, true},
      {"non-ASCII character types", CM::InputKey{kTerminalWindow, "\xC3\xA9", {}}, {"type_text(\"\xC3\xA9\")"}, true},
      {"key with a modifier presses", CM::InputKey{kTerminalWindow, "a", {"Ctrl"}}, {"key_press(0x61, control)"}, true},
      {"named key", CM::InputKey{kTerminalWindow, "Enter", {}}, {"key_press(0xff0d, none)"}, true},
      {"function key, modifiers in any case", CM::InputKey{kTerminalWindow, "F12", {"SHIFT", "meta"}},
       {"key_press(0xffc9, shift+option)"}, true},
      {"unknown key presses 0", CM::InputKey{kTerminalWindow, "abc", {}}, {"key_press(0x0, none)"}, true},
      {"control character presses", CM::InputKey{kTerminalWindow, "\x1b", {}}, {"key_press(0x1b, none)"}, true},
      {"unknown modifier is skipped", CM::InputKey{kTerminalWindow, "b", {"cmd"}}, {"type_text(\"b\")"}, true},
      {"tab cycle lists the tabs", CM::InputTabCycle{kTerminalWindow, TabCycleDirection::Prev},
       {"cycle_tab(5, prev)", "list_tabs(5)"}, true},
      {"tab select lists the tabs", CM::InputTabSelect{kTerminalWindow, 2}, {"select_tab(5, 2)", "list_tabs(5)"}, true},
      {"paste", CM::ClipboardPaste{kTerminalWindow, "echo hi"},
       {"set_target_window(5)", "set_clipboard_and_paste(\"echo hi\")"}, true},
      {"clipboard copy", CM::ClipboardCopy{kTerminalWindow}, {"get_clipboard()"}, false},
      {"tab list", CM::ListTabs{kTerminalWindow}, {"list_tabs(5)"}, false},
      {"resize", CM::ResizeWindow{kTerminalWindow, 10, -20}, {"resize_window(5, 10, -20)"}, false},
      {"unlock", CM::UnlockRequest{std::string("pw")}, {"unlock(\"pw\")", "lock_state()"}, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    connect();
    h.platform().clear_calls();
    (void)exchange(t.message);
    EXPECT_EQ(input_calls(), t.calls);
    if (t.burst) {
      EXPECT_TRUE(eventually([&] { return h.platform().count(PlatformOp::CaptureWindow) >= 1; }, 2s));
    } else {
      EXPECT_FALSE(eventually([&] { return h.platform().count(PlatformOp::CaptureWindow) >= 1; }, 300ms));
    }
  }
}

TEST_F(HandlerE2E, FailedInputIsLoggedAndStillArmsTheBurstButAFailedPasteDoesNot) {
  const struct {
    const char* name;
    PlatformOp op;
    CM message;
    const char* warn;
    bool burst;
  } cases[] = {
      {"tap", PlatformOp::Tap, CM::InputTap{kTerminalWindow, 0.5f, 0.5f}, "InputTap error (window 5): denied", true},
      {"scroll", PlatformOp::Scroll, CM::InputScroll{kTerminalWindow, 0.5f, 0.5f, 1.0f, 1.0f},
       "InputScroll error (window 5): denied", true},
      {"drag end", PlatformOp::DragEnd, CM::InputDragEnd{kTerminalWindow, 0, 0}, "InputDragEnd error (window 5): denied", true},
      {"key", PlatformOp::KeyPress, CM::InputKey{kTerminalWindow, "Tab", {}}, "InputKey inject error (window 5): denied", true},
      {"tab select", PlatformOp::SelectTab, CM::InputTabSelect{kTerminalWindow, 9}, "InputTabSelect error (window 5): denied",
       true},
      {"tab cycle", PlatformOp::CycleTab, CM::InputTabCycle{kTerminalWindow, TabCycleDirection::Next},
       "InputTabCycle error (window 5): denied", true},
      {"paste", PlatformOp::SetClipboardAndPaste, CM::ClipboardPaste{kTerminalWindow, "x"},
       "ClipboardPaste error (window 5): denied", false},
      {"resize", PlatformOp::ResizeWindow, CM::ResizeWindow{kTerminalWindow, 1, 2}, "ResizeWindow window=5 dw=1 dh=2 failed: denied",
       false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    connect();
    h.platform().fail(t.op, Error("denied"), 1);
    h.platform().clear_calls();
    const auto replies = exchange(t.message);
    EXPECT_TRUE(logged(spdlog::level::warn, t.warn));
    EXPECT_EQ(h.platform().count(PlatformOp::ListTabs), 0u);  // no tab list after a failed tab operation
    if (t.burst) {
      EXPECT_TRUE(eventually([&] { return h.platform().count(PlatformOp::CaptureWindow) >= 1; }, 2s));
    } else {
      EXPECT_FALSE(eventually([&] { return h.platform().count(PlatformOp::CaptureWindow) >= 1; }, 300ms));
    }
    for (const auto& r : replies) EXPECT_TRUE(r.is<SM::ClipboardPasteResult>()) << r.name();
  }
}

TEST_F(HandlerE2E, ATypingFailureFallsBackToAKeyPress) {
  h.platform().fail(PlatformOp::TypeText, Error("no focus"), 1);
  EXPECT_TRUE(exchange(CM::InputKey{kTerminalWindow, "q", {}}).empty());
  EXPECT_EQ(input_calls(), (std::vector<std::string>{"type_text(\"q\")", "key_press(0x71, none)"}));
  EXPECT_TRUE(logged(spdlog::level::warn, "type_text error (window 5): no focus"));
}

TEST_F(HandlerE2E, KeyCapAndKeyLogLines) {
  const std::string at_cap(kMaxKeyBytes, 'k');
  EXPECT_TRUE(exchange(CM::InputKey{kTerminalWindow, at_cap, {"ctrl"}}).empty());
  EXPECT_EQ(h.platform().count(PlatformOp::KeyPress), 1u);  // 64 bytes pass (an unknown key: code 0)
  EXPECT_TRUE(log.contains(spdlog::level::info, "InputKey: key_len=64 mods=([\"ctrl\"]) window=5"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "DIAG input_recv kind=InputKey t_ms="));

  h.platform().clear_calls();
  EXPECT_TRUE(exchange(CM::InputKey{kTerminalWindow, at_cap + "k", {}}).empty());
  EXPECT_TRUE(input_calls().empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "InputKey dropped: key field 65 bytes exceeds cap 64"));

  (void)exchange(CM::InputKey{kTerminalWindow, "Hyper", {"super"}});
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Unknown key: \"Hyper\""));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Unknown modifier: \"super\""));
}

TEST_F(HandlerE2E, ATapIsLoggedWithItsPointInThreeDecimals) {
  (void)exchange(CM::InputTap{kTerminalWindow, 0.5f, 0.125f});
  EXPECT_TRUE(log.contains(spdlog::level::info, "DIAG input_recv kind=InputTap t_ms="));
  EXPECT_TRUE(log.contains(spdlog::level::info, "window=5 x=0.500 y=0.125"));
}

// ---- Windows ----------------------------------------------------------------------------------------------------

TEST_F(HandlerE2E, ListWindowsAnswersTheListingAndAFailedListingNothing) {
  auto replies = exchange(CM::ListWindows{});
  ASSERT_EQ(replies.size(), 1u);
  const auto* list = replies[0].get_if<SM::WindowList>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->windows.size(), 2u);
  EXPECT_EQ(list->windows[1], FakePlatform::terminal_window(6, "logs", "iTerm2"));

  h.platform().fail(PlatformOp::ListWindows, Error("swift failed"), 1);
  EXPECT_TRUE(exchange(CM::ListWindows{}).empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "ListWindows error: swift failed"));
}

TEST_F(HandlerE2E, ConnectingAWindowTargetsItAndStartsItsStream) {
  h.platform().clear_calls();
  ASSERT_TRUE(c->send(CM::ConnectWindow{kTerminalWindow, false}));
  auto connected = c->recv_until<SM::WindowConnected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, (SM::WindowConnected{kTerminalWindow, 64, 48}));
  auto frame = c->recv_until<SM::FrameFull>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->window_id, kTerminalWindow);
  EXPECT_EQ(frame->seq, 1u);
  const auto calls = input_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "set_target_window(5)");
  EXPECT_EQ(calls[1], "wake_display()");
  EXPECT_TRUE(log.contains(spdlog::level::info, "Window 5 connected (64x48)"));
}

TEST_F(HandlerE2E, ConnectingAnotherWindowStopsTheFirstAndReconnectingRestartsQuietly) {
  LogCapture capture_log("core::capture");
  connect(kTerminalWindow);
  connect(6);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Stopped capture loop for previous window 5 before connecting window 6"));
  EXPECT_TRUE(eventually([&] { return capture_log.contains(spdlog::level::info, "Capture loop stopped for window 5"); }));
  log.clear();
  connect(6);
  EXPECT_TRUE(eventually([&] { return capture_log.contains(spdlog::level::info, "Capture loop stopped for window 6"); }));
  EXPECT_EQ(log.count("Stopped capture loop for previous window"), 0u);
  // Frames of every loop take their numbers from the session's one counter.
  h.platform().set_frame(6, FakePlatform::solid_frame(32, 16, 1, 2, 3));
  h.advance(100ms);
  auto frame = c->recv_until<SM::FrameFull>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->window_id, 6u);
  EXPECT_EQ(frame->seq, 4u);
}

TEST_F(HandlerE2E, AWindowThatCannotBeCapturedFailsWithAReasonCutAt200Bytes) {
  std::string reason = "x";
  for (int i = 0; i < 150; ++i) reason += "\xC3\xA9";  // 301 bytes; byte 200 is inside a character
  h.platform().fail(PlatformOp::CaptureWindow, Error(reason), 1);
  h.platform().clear_calls();
  auto replies = exchange(CM::ConnectWindow{kTerminalWindow, true});
  ASSERT_EQ(replies.size(), 1u);
  const auto* failed = replies[0].get_if<SM::WindowConnectFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->window_id, kTerminalWindow);
  EXPECT_EQ(failed->reason, reason.substr(0, 199));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "ConnectWindow 5 error: x"));

  auto unknown = exchange(CM::ConnectWindow{99, false});
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0], SM(SM::WindowConnectFailed{99, "no frame for window 99"}));
  // No loop started: nothing captures when time passes, and a disconnect finds nothing.
  h.advance(1s);
  EXPECT_FALSE(eventually([&] { return h.platform().count(PlatformOp::CaptureWindow) > 2; }, 300ms));
  EXPECT_TRUE(exchange(CM::DisconnectWindow{99}).empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DisconnectWindow 99: no active capture"));
}

TEST_F(HandlerE2E, DisconnectStopsTheStreamAndAnswersOnlyForAStreamingWindow) {
  LogCapture capture_log("core::capture");
  connect();
  auto replies = exchange(CM::DisconnectWindow{kTerminalWindow});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::WindowDisconnected{kTerminalWindow, "Client disconnected"}));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Window 5 disconnected by client"));
  EXPECT_TRUE(eventually([&] { return capture_log.contains(spdlog::level::info, "Capture loop stopped for window 5"); }));

  EXPECT_TRUE(exchange(CM::DisconnectWindow{kTerminalWindow}).empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DisconnectWindow 5: no active capture"));
  // Input for a window that no longer streams still reaches the platform, without a burst to arm.
  h.platform().clear_calls();
  (void)exchange(CM::InputTap{kTerminalWindow, 0.5f, 0.5f});
  EXPECT_EQ(input_calls(), std::vector<std::string>{"tap(0.5, 0.5)"});
  EXPECT_FALSE(eventually([&] { return h.platform().count(PlatformOp::CaptureWindow) >= 1; }, 300ms));
}

TEST_F(HandlerE2E, FrameAcknowledgementsReleaseTheNextFrame) {
  std::atomic<std::uint8_t> shade{0};
  h.platform().set_frame_source([&](std::uint64_t, std::uint64_t) -> Expected<CapturedFrame> {
    return FakePlatform::solid_frame(64, 48, shade.load(), 0, 0);
  });
  connect(kTerminalWindow, true);
  // A new picture, but the first frame is not acknowledged yet: the tick is skipped.
  shade = 100;
  h.advance(100ms);
  EXPECT_TRUE(c->receives_nothing_within(300ms));
  EXPECT_TRUE(exchange(CM::FrameApplied{kTerminalWindow, 77}).empty());  // no such frame: nothing changes
  h.advance(100ms);
  EXPECT_TRUE(c->receives_nothing_within(300ms));
  EXPECT_TRUE(exchange(CM::FrameApplied{kTerminalWindow, 1}).empty());
  h.advance(100ms);
  auto next = c->recv_until<SM::FrameFull>(5s);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->seq, 2u);
  EXPECT_TRUE(exchange(CM::FrameApplied{42, 1}).empty());  // a window without credit
}

TEST_F(HandlerE2E, RequestFullFrameMakesTheNextFrameWholeEvenWithoutAcknowledgements) {
  connect(kTerminalWindow, false);
  h.advance(100ms);  // unchanged picture: nothing to send
  EXPECT_TRUE(c->receives_nothing_within(300ms));
  EXPECT_TRUE(exchange(CM::RequestFullFrame{kTerminalWindow}).empty());
  EXPECT_TRUE(log.contains(spdlog::level::info, "RequestFullFrame window=5 \u2014 flag set"));
  h.advance(100ms);
  auto frame = c->recv_until<SM::FrameFull>();
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->seq, 2u);

  log.clear();
  EXPECT_TRUE(exchange(CM::RequestFullFrame{77}).empty());
  EXPECT_EQ(log.count("flag set"), 0u);
}

TEST_F(HandlerE2E, APageScrollMakesTheNextFrameWholeEvenWhenItFailed) {
  connect();
  h.platform().fail(PlatformOp::ScrollPage, Error("no scroll"), 1);
  // The burst's capture carries the forced full frame (it may come before or after a pong: no exchange here).
  ASSERT_TRUE(c->send(CM::InputScrollPage{kTerminalWindow, ScrollPageDirection::Up, 1.0f, 0.5f, 0.5f}));
  auto frame = c->recv_until<SM::FrameFull>();
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->seq, 2u);
}

// ---- Tabs and clipboard -------------------------------------------------------------------------------------

TEST_F(HandlerE2E, TabListsAnswerWithTheTabsOrTheError) {
  const std::vector<TabInfo> tabs = {{1, "zsh", false}, {2, "vim", true}};
  h.platform().set_tabs(kTerminalWindow, tabs);
  auto replies = exchange(CM::ListTabs{kTerminalWindow});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::WindowTabs{kTerminalWindow, tabs, std::nullopt}));

  h.platform().fail(PlatformOp::ListTabs, Error("no tabs").context("tab script failed"), 1);
  replies = exchange(CM::ListTabs{kTerminalWindow});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::WindowTabs{kTerminalWindow, {}, "tab script failed: no tabs"}));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "ListTabs error (window 5): tab script failed: no tabs"));

  // After a cycle or a selection the tabs are pushed, when there are any.
  replies = exchange(CM::InputTabCycle{kTerminalWindow, TabCycleDirection::Next});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::WindowTabs{kTerminalWindow, tabs, std::nullopt}));
  EXPECT_TRUE(exchange(CM::InputTabSelect{6, 1}).empty());  // window 6 has no tabs
  h.platform().fail(PlatformOp::ListTabs, Error("gone"), 1);
  EXPECT_TRUE(exchange(CM::InputTabSelect{kTerminalWindow, 1}).empty());  // a failed listing is dropped
}

TEST_F(HandlerE2E, ClipboardCopyAnswersTheTextOrNothing) {
  h.platform().set_clipboard("copied \xE2\x9C\x93");
  auto replies = exchange(CM::ClipboardCopy{kTerminalWindow});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::ClipboardContent{kTerminalWindow, "copied \xE2\x9C\x93"}));
  h.platform().fail(PlatformOp::GetClipboard, Error("pbpaste failed"), 1);
  EXPECT_TRUE(exchange(CM::ClipboardCopy{kTerminalWindow}).empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "ClipboardCopy error (window 5): pbpaste failed"));
}

TEST_F(HandlerE2E, PasteCapAndResults) {
  const std::string at_cap(kMaxPasteBytes, 'p');
  auto replies = exchange(CM::ClipboardPaste{kTerminalWindow, at_cap});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::ClipboardPasteResult{kTerminalWindow, true, std::nullopt}));
  EXPECT_EQ(h.platform().clipboard(), at_cap);
  EXPECT_TRUE(log.contains(spdlog::level::info, "DIAG input_recv kind=ClipboardPaste t_ms="));
  EXPECT_TRUE(log.contains(spdlog::level::info, "window=5 chars=262144"));

  h.platform().clear_calls();
  replies = exchange(CM::ClipboardPaste{kTerminalWindow, at_cap + "p"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::ClipboardPasteResult{kTerminalWindow, false, "paste text too large"}));
  EXPECT_TRUE(input_calls().empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "ClipboardPaste dropped: text field 262145 bytes exceeds cap 262144"));

  // A failure answers the error's own message, without its causes.
  log.clear();
  h.platform().fail(PlatformOp::SetClipboardAndPaste, Error("pbcopy exited 1").context("paste failed"), 1);
  replies = exchange(CM::ClipboardPaste{kTerminalWindow, "\xE2\x9C\x93\xE2\x9C\x93"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::ClipboardPasteResult{kTerminalWindow, false, "paste failed"}));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "ClipboardPaste error (window 5): paste failed: pbcopy exited 1"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "window=5 chars=2"));
}

// ---- Unlock -------------------------------------------------------------------------------------------------

TEST_F(HandlerE2E, UnlockAnswersItsResultAndTheLockStateAfterIt) {
  h.platform().set_lock_reason("screen locked");
  auto replies = exchange(CM::UnlockRequest{std::string(kMaxUnlockSecretBytes, 's')});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], SM(SM::UnlockResult{true, std::nullopt}));
  EXPECT_EQ(replies[1], SM(SM::LockState{false, std::nullopt}));

  h.platform().clear_calls();
  replies = exchange(CM::UnlockRequest{std::string(kMaxUnlockSecretBytes + 1, 's')});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::UnlockResult{false, "secret too large"}));
  EXPECT_TRUE(input_calls().empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "UnlockRequest dropped: secret exceeds 1024 bytes"));

  // No secret passes to the platform as none; a failure answers the error's message, and a still locked
  // screen is reported with its reason.
  h.platform().set_lock_reason("screen locked");
  h.platform().fail(PlatformOp::Unlock, Error("password required").context("unlock.password_required"), 1);
  replies = exchange(CM::UnlockRequest{std::nullopt});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], SM(SM::UnlockResult{false, "unlock.password_required"}));
  EXPECT_EQ(replies[1], SM(SM::LockState{true, "screen locked"}));
  EXPECT_EQ(h.platform().calls(PlatformOp::Unlock).back().args, "none");

  // An unreadable lock state afterwards sends no LockState.
  h.platform().fail(PlatformOp::LockState, Error("ioreg failed"), 1);
  replies = exchange(CM::UnlockRequest{std::string("pw")});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::UnlockResult{true, std::nullopt}));
}

TEST_F(HandlerE2E, SecretsNeverReachALogLineOrAnErrorText) {
  const std::string secret = "unlock-Pa55-9f3b";
  const std::string pasted = "paste-Secret-27ac";
  const std::string copied = "copy-Secret-61de";
  h.platform().fail(PlatformOp::Unlock, Error("typed " + secret + " into the lock screen"), 1);
  auto replies = exchange(CM::UnlockRequest{secret});
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0], SM(SM::UnlockResult{false, "typed *** into the lock screen"}));

  h.platform().fail(PlatformOp::SetClipboardAndPaste, Error("pbcopy choked on " + pasted), 1);
  replies = exchange(CM::ClipboardPaste{kTerminalWindow, pasted});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::ClipboardPasteResult{kTerminalWindow, false, "pbcopy choked on ***"}));
  (void)exchange(CM::ClipboardPaste{kTerminalWindow, pasted});
  h.platform().set_clipboard(copied);
  (void)exchange(CM::ClipboardCopy{kTerminalWindow});
  (void)exchange(CM::InputKey{kTerminalWindow, "k", {}});

  const std::string ring = ring_log::snapshot();
  for (const auto& hidden : {secret, pasted, copied, ServerHarness::kToken}) {
    EXPECT_EQ(ring.find(hidden), std::string::npos) << hidden;
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(hidden), std::string::npos) << line.text;
  }
}

// ---- Frame rate and quality -----------------------------------------------------------------------------------

TEST_F(HandlerE2E, FrameRateAndQualityAreServerWideAndNormalised) {
  const struct {
    const char* name;
    CM message;
    std::uint32_t fps, quality, ceiling;
    const char* warn;
  } cases[] = {
      {"allowed rate", CM::SetFrameRate{15}, 15, 55, 55, nullptr},
      {"unsupported rate", CM::SetFrameRate{7}, 10, 55, 55, "Ignoring unsupported frame rate 7 fps; using 10 fps instead"},
      {"allowed quality", CM::SetJpegQuality{85}, 10, 85, 85, nullptr},
      {"unsupported quality", CM::SetJpegQuality{70}, 10, 55, 55, "Ignoring unsupported JPEG quality 70; using 55 instead"},
      {"zero", CM::SetJpegQuality{0}, 10, 55, 55, "Ignoring unsupported JPEG quality 0; using 55 instead"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    log.clear();
    EXPECT_TRUE(exchange(t.message).empty());
    EXPECT_EQ(h.server().active_fps().get(), t.fps);
    EXPECT_EQ(h.server().active_jpeg_quality().get(), t.quality);
    EXPECT_EQ(h.server().jpeg_quality_ceiling().get(), t.ceiling);
    if (t.warn) {
      EXPECT_TRUE(log.contains(spdlog::level::warn, t.warn));
    }
  }
  EXPECT_TRUE(log.contains(spdlog::level::info, "JPEG quality updated to 55"));
  (void)exchange(CM::SetFrameRate{30});
  EXPECT_TRUE(log.contains(spdlog::level::info, "Capture frame rate updated to 30 fps"));
  // The next session starts from what this one set.
  c.reset();
  auto next = h.authenticated_client();
  ASSERT_TRUE(next->hello());
  EXPECT_EQ(next->hello()->fps_range, (NumericCapabilityRange{2, 30, 30}));
}

// ---- Terminals ---------------------------------------------------------------------------------------------------

TEST_F(HandlerE2E, TerminalPreferenceIsSavedTrimmedAndAnsweredWithTheChoices) {
  h.platform().set_terminal_choices({"Terminal", "iTerm"});
  auto replies = exchange(CM::SetPreferredTerminal{"  iTerm \t"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::TerminalPreference{"iTerm", {"Terminal", "iTerm"}}));
  EXPECT_NE(file_text(config_file()).find("preferred_terminal = \"iTerm\""), std::string::npos);
  EXPECT_TRUE(log.contains(spdlog::level::info, "SetPreferredTerminal: saved \"iTerm\""));

  replies = exchange(CM::TerminalPreferenceRequest{});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::TerminalPreference{"iTerm", {"Terminal", "iTerm"}}));
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "TerminalPreferenceRequest: preferred=\"iTerm\" choices=[\"Terminal\", \"iTerm\"]"));

  // 64 characters (not bytes) pass.
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\xD0\x96";
  replies = exchange(CM::SetPreferredTerminal{name});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].get_if<SM::TerminalPreference>()->preferred_terminal, name);

  replies = exchange(CM::SetPreferredTerminal{"   "});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], SM(SM::TerminalPreference{std::nullopt, {"Terminal", "iTerm"}}));
  EXPECT_EQ(file_text(config_file()).find("preferred_terminal"), std::string::npos);
  EXPECT_TRUE(log.contains(spdlog::level::info, "SetPreferredTerminal: saved none"));
}

TEST_F(HandlerE2E, ATerminalNameThatCouldCorruptTheSettingsOrActAsAnOptionIsRefused) {
  ASSERT_EQ(exchange(CM::SetPreferredTerminal{"kitty"}).size(), 1u);
  const std::string before = file_text(config_file());
  const struct {
    const char* name;
    std::string value;
    const char* warn;
  } cases[] = {
      {"65 characters", std::string(65, 'w'), "SetPreferredTerminal: value too long, ignored"},
      {"an option", "-n", "SetPreferredTerminal: value not allowed, ignored"},
      {"an option after blanks", "  --args x", "SetPreferredTerminal: value not allowed, ignored"},
      {"a line feed inside", "iTerm\nport = 1", "SetPreferredTerminal: value not allowed, ignored"},
      {"a carriage return", "iTerm\rx", "SetPreferredTerminal: value not allowed, ignored"},
      {"a NUL", std::string("iTe\0rm", 6), "SetPreferredTerminal: value not allowed, ignored"},
      {"DEL", "iTerm\x7f", "SetPreferredTerminal: value not allowed, ignored"},
      {"a C1 control", "iTerm\xC2\x85x", "SetPreferredTerminal: value not allowed, ignored"},
      {"a quotation mark", "iTerm\" x", "SetPreferredTerminal persist failed: "},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    log.clear();
    EXPECT_TRUE(exchange(CM::SetPreferredTerminal{t.value}).empty());
    EXPECT_TRUE(log.contains(spdlog::level::warn, t.warn));
    EXPECT_EQ(file_text(config_file()), before);
  }
  // A hyphen inside a name is fine.
  auto replies = exchange(CM::SetPreferredTerminal{"Wez-Term"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].get_if<SM::TerminalPreference>()->preferred_terminal, "Wez-Term");
}

TEST_F(HandlerE2E, AFailedSaveOfThePreferenceIsLoggedWithoutAnAnswer) {
  // "korvel-ui" is a file here, so no settings file can be written inside it.
  std::filesystem::remove_all(home.path() / "korvel-ui");
  std::ofstream(home.path() / "korvel-ui") << "not a folder";
  EXPECT_TRUE(exchange(CM::SetPreferredTerminal{"kitty"}).empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "SetPreferredTerminal persist failed: "));
}

TEST_F(HandlerE2E, ATerminalLaunchSaysWhetherANewWindowAppeared) {
  const struct {
    const char* name;
    bool opens_window;
    const char* line;
  } cases[] = {
      {"a new window", true, "OpenTerminal: launched a new terminal"},
      {"an app brought to the front", false, "OpenTerminal: a terminal was brought to the front, but no new window appeared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    h.platform().set_windows({testing::FakePlatform::terminal_window(kTerminalWindow, "zsh")});
    const bool opens = c.opens_window;
    h.platform().on_call(PlatformOp::OpenTerminal, [&, opens](const testing::PlatformCall&) {
      if (opens) {
        h.platform().set_windows({testing::FakePlatform::terminal_window(kTerminalWindow, "zsh"),
                                  testing::FakePlatform::terminal_window(99, "new")});
      }
    });
    EXPECT_TRUE(exchange(CM::OpenTerminal{}).empty());
    EXPECT_TRUE(logged(spdlog::level::info, c.line));
    EXPECT_TRUE(eventually([] { return !terminal_launch_in_flight(); }));
    EXPECT_EQ(log.count("OpenTerminal: launched a new terminal"), c.opens_window ? 1u : 0u);
  }
  h.platform().on_call(PlatformOp::OpenTerminal, nullptr);
}

TEST_F(HandlerE2E, OneTerminalLaunchRunsAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  h.platform().on_call(PlatformOp::OpenTerminal, [&](const testing::PlatformCall&) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return release; });
    h.platform().set_windows({testing::FakePlatform::terminal_window(kTerminalWindow, "zsh"),
                              testing::FakePlatform::terminal_window(99, "new")});
  });
  EXPECT_TRUE(exchange(CM::OpenTerminal{}).empty());
  ASSERT_TRUE(h.platform().wait_for(PlatformOp::OpenTerminal, 1));
  EXPECT_TRUE(terminal_launch_in_flight());
  // The read loop is not held up by the launch, and a second request is turned away.
  EXPECT_TRUE(exchange(CM::OpenTerminal{}).empty());
  EXPECT_TRUE(logged(spdlog::level::info, "OpenTerminal: another launch already in progress, ignoring"));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(logged(spdlog::level::info, "OpenTerminal: launched a new terminal"));
  EXPECT_TRUE(eventually([] { return !terminal_launch_in_flight(); }));
  EXPECT_EQ(h.platform().count(PlatformOp::OpenTerminal), 1u);
  EXPECT_EQ(h.platform().calls(PlatformOp::OpenTerminal)[0].args, "none");
  EXPECT_TRUE(log.contains(spdlog::level::info, "OpenTerminal request received"));
  h.platform().on_call(PlatformOp::OpenTerminal, nullptr);

  // A failed launch clears the flag too.
  h.platform().fail(PlatformOp::OpenTerminal, Error("No terminal emulator found"), 1);
  (void)exchange(CM::OpenTerminal{});
  EXPECT_TRUE(logged(spdlog::level::warn, "OpenTerminal error: No terminal emulator found"));
  EXPECT_TRUE(eventually([] { return !terminal_launch_in_flight(); }));
  (void)exchange(CM::OpenTerminal{});
  EXPECT_TRUE(eventually([&] { return h.platform().count(PlatformOp::OpenTerminal) == 3; }));
}

// ---- Logs, latency, the rest -----------------------------------------------------------------------------------

TEST_F(HandlerE2E, AgentLogsAreRedactedAndNameTheAgent) {
  logger("core::config")->warn("fetched https://relay.example/v1?token=s3cr3t-value&x=1 with Bearer abc.def");
  auto replies = exchange(CM::RequestAgentLogs{});
  ASSERT_EQ(replies.size(), 1u);
  const auto* logs = replies[0].get_if<SM::AgentLogs>();
  ASSERT_TRUE(logs);
  EXPECT_NE(logs->log_text.find("?token=***&x=1 with Bearer ***"), std::string::npos);
  EXPECT_EQ(logs->log_text.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(logs->log_text.find("abc.def"), std::string::npos);
  const auto key = h.agent_public_key();
  EXPECT_EQ(logs->agent_id, fingerprint_hex(ByteView(key.data(), key.size())));
  EXPECT_EQ(logs->agent_version, "0.0.186");
  EXPECT_EQ(logs->platform, "macos");
  EXPECT_EQ(logs->host_label, local_host_label());
  EXPECT_FALSE(logs->truncated);
  EXPECT_EQ(logs->error, std::nullopt);
  EXPECT_TRUE(log.contains(spdlog::level::info, "RequestAgentLogs: agent_id=" + logs->agent_id + " host="));
}

TEST_F(HandlerE2E, LatencyPingEchoesTheClientTimeAndTheRelayRoundTrip) {
  ASSERT_TRUE(c->send(CM::LatencyPing{123456789}));
  auto pong = c->recv_until<SM::LatencyPong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (SM::LatencyPong{123456789, std::nullopt}));
  EXPECT_TRUE(logged(spdlog::level::info, "LatencyPing client_ms=123456789 relay_rtt_ms=none outbound_queue="));

  const std::string relay = "wss://relay.test:443/handler-test";
  h.relay_state().set_active_relay(relay, 42);
  ASSERT_TRUE(c->send(CM::LatencyPing{7}));
  pong = c->recv_until<SM::LatencyPong>();
  h.relay_state().set_active_relay(std::nullopt);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (SM::LatencyPong{7, 42}));
  EXPECT_TRUE(logged(spdlog::level::info, "LatencyPing client_ms=7 relay_rtt_ms=42 outbound_queue="));
}

TEST_F(HandlerE2E, ASecondAuthAndTheAppHeartbeatAreAnsweredWithNothing) {
  CM::Auth auth;
  auth.token = ServerHarness::kToken;
  EXPECT_TRUE(exchange(auth).empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Unexpected Auth message after authentication"));
  EXPECT_TRUE(exchange(CM::Heartbeat{}).empty());
}

// ---- The helpers on their own -------------------------------------------------------------------------------------

TEST(KeyNames, NamesCharactersAndUnknownKeys) {
  LogCapture log("core::server");
  const struct {
    std::string key;
    std::uint32_t code;
  } cases[] = {
      {"Return", 0xFF0D}, {"Enter", 0xFF0D},     {"Tab", 0xFF09},       {"BackSpace", 0xFF08}, {"Escape", 0xFF1B},
      {"Esc", 0xFF1B},    {"Delete", 0xFFFF},    {"Home", 0xFF50},      {"Left", 0xFF51},      {"Up", 0xFF52},
      {"Right", 0xFF53},  {"Down", 0xFF54},      {"PageUp", 0xFF55},    {"Page_Up", 0xFF55},   {"PageDown", 0xFF56},
      {"Page_Down", 0xFF56}, {"End", 0xFF57},    {"space", 0x20},       {"F1", 0xFFBE},        {"F9", 0xFFC6},
      {"F10", 0xFFC7},    {"F12", 0xFFC9},       {"a", 0x61},           {"A", 0x41},           {" ", 0x20},
      {"\xE2\x82\xAC", 0x20AC}, {"\xF0\x9F\x98\x80", 0x1F600},
      // Not in the table, and more than one character: unknown.
      {"", 0},            {"F0", 0},             {"F13", 0},            {"F01", 0},            {"return", 0},
      {"SPACE", 0},       {"Ctrl", 0},           {"ab", 0},             {"\xFF", 0},
  };
  for (const auto& t : cases) EXPECT_EQ(parse_key_to_keycode(t.key), t.code) << "key: " << t.key;
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Unknown key: \"F13\""));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Unknown key: \"\""));
}

TEST(KeyNames, ModifiersByAnyCaseAndNoCommandKey) {
  LogCapture log("core::server");
  EXPECT_EQ(parse_modifiers({}), (KeyModifiers{}));
  EXPECT_EQ(parse_modifiers({"Shift", "SHFT"}), (KeyModifiers{true, false, false}));
  EXPECT_EQ(parse_modifiers({"ctl", "Control", "CTRL"}), (KeyModifiers{false, true, false}));
  EXPECT_EQ(parse_modifiers({"alt", "Option", "META"}), (KeyModifiers{false, false, true}));
  EXPECT_EQ(parse_modifiers({"shift\n"}), (KeyModifiers{}));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Unknown modifier: \"shift\\n\""));
  // Unknown names are counted: one line however many there are.
  log.clear();
  EXPECT_EQ(parse_modifiers({"cmd", "command", "super", "", "Shift", std::string(100000, 'x')}),
            (KeyModifiers{true, false, false}));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Unknown modifier: \"cmd\" (and 4 more unknown modifiers)"));
}

TEST(HostLabel, KeepsOnlyTheSafeCharactersAndAtMost32) {
  EXPECT_EQ(host_label_from("mac-mini.local"), "mac-mini.local");
  EXPECT_EQ(host_label_from("  Jo's MacBook Pro\n"), "JosMacBookPro");
  EXPECT_EQ(host_label_from("caf\xC3\xA9_01"), "caf_01");
  EXPECT_EQ(host_label_from(std::string(40, 'h')), std::string(32, 'h'));
  EXPECT_EQ(host_label_from(""), "device");
  EXPECT_EQ(host_label_from(" '' "), "device");
  EXPECT_FALSE(local_host_label().empty());
  EXPECT_EQ(&local_host_label(), &local_host_label());
}

TEST(SecretMask, MasksEveryOccurrenceOfALongEnoughSecret) {
  EXPECT_EQ(mask_secret("bad pw hunter2, hunter2!", "hunter2"), "bad pw ***, ***!");
  EXPECT_EQ(mask_secret("no secret here", "hunter2"), "no secret here");
  // Too short to tell apart from words: a text that holds it goes as a whole.
  EXPECT_EQ(mask_secret("a failed", "a"), kSecretWithheld);
  EXPECT_EQ(mask_secret("wrong password", "xyz"), "wrong password");
  EXPECT_EQ(mask_secret("aaaaaaaa", "aaaa"), "******");
  EXPECT_EQ(mask_secret("x", ""), "x");
}

}  // namespace
}  // namespace korvel::core
