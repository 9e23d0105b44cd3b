// The session server on the macOS platform of the simulated Mac, driven by the test client over a real
// WebSocket on loopback.

#include <algorithm>
#include <cstring>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_platform.hpp"
#include "korvel-agent/macos-sim/text_grid.hpp"
#include "korvel-agent/platform-macos/platform.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/jpeg_decode.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::testing {
namespace {

using core::ClientMessage;
using core::ServerMessage;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

const std::vector<std::string> kHeldWake{"-d", "-u"};

// The server on a simulated Mac; the Mac's own pauses (the unlock's) pass at once.
class SimServer {
 public:
  explicit SimServer(sim::MacState scene, std::uint32_t jpeg_quality = 55)
      : server_(options(std::move(scene), jpeg_quality)) {}

  ServerHarness& server() { return server_; }
  sim::SimMac& mac() { return mac_->mac(); }

 private:
  ServerHarness::Options options(sim::MacState scene, std::uint32_t jpeg_quality) {
    ServerHarness::Options o;
    o.jpeg_quality = jpeg_quality;
    o.make_platform = [this, scene = std::move(scene)]() mutable {
      auto assembled = sim::create_simulated_platform(core::Config::make_default(), std::move(scene), mac_clock_);
      mac_ = assembled.mac;
      return std::move(assembled.platform);
    };
    return o;
  }

  platform::ManualClock mac_clock_;
  std::shared_ptr<sim::SimSystem> mac_;
  ServerHarness server_;
};

TEST(SimulatedMacSession, AuthenticationMeetsTheMacsPlatform) {
  SimServer s(sim::default_scene());
  ASSERT_TRUE(s.server().start());
  auto client = s.server().authenticated_client();
  const auto& hello = client->hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->platform, "macos");
  EXPECT_TRUE(hello->supports_scroll_page && hello->supports_clipboard && hello->supports_clipboard_copy &&
              hello->supports_clipboard_paste && hello->supports_lock_unlock && hello->supports_terminal_activity &&
              hello->supports_tab_cycle && hello->supports_tab_list);
  ASSERT_EQ(hello->permission_entries.size(), 3u);
  EXPECT_EQ(hello->permission_entries[0],
            (core::PermissionEntry{"screen_recording", true, true,
                                   "Check in macOS permissions window before remote capture"}));
  EXPECT_EQ(hello->permission_entries[2].key, "automation");
  EXPECT_EQ(hello->permission_warning, std::nullopt);
  EXPECT_EQ(hello->diagnostic_messages, platform::kDiagnosticBaseLines);

  auto lock = client->recv_until<ServerMessage::LockState>();
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_EQ(*lock, (ServerMessage::LockState{false, std::nullopt}));

  // The session holds the display awake: a caffeinate runs on the Mac.
  EXPECT_TRUE(eventually([&] { return s.mac().running_children("caffeinate", kHeldWake) == 1; }));

  // The session's end releases the hold and every modifier key.
  s.mac().clear_key_events();
  client->close();
  EXPECT_TRUE(eventually([&] { return s.mac().running_children("caffeinate", kHeldWake) == 0; }));
  EXPECT_TRUE(eventually([&] { return s.mac().key_events().size() == 8; }));
  for (const auto& k : s.mac().key_events()) {
    EXPECT_FALSE(k.event.key_down);
    EXPECT_EQ(k.pid, std::nullopt);
  }
}

TEST(SimulatedMacSession, LockedMacWithoutScreenRecording) {
  sim::MacState scene = sim::default_scene();
  scene.locked = true;
  scene.permissions.screen_recording = false;
  SimServer s(std::move(scene));
  ASSERT_TRUE(s.server().start());
  auto client = s.server().authenticated_client();
  ASSERT_TRUE(client->hello());
  EXPECT_EQ(client->hello()->permission_warning, "missing required permission: screen_recording");
  EXPECT_EQ(client->hello()->diagnostic_messages.back(), "missing required macOS permission: screen_recording");

  // The lock state settles for up to 8 more readings 200 ms apart, then the client learns the reason.
  std::optional<ServerMessage::LockState> lock;
  ASSERT_TRUE(s.server().advance_until(
      [&] {
        if (auto m = client->recv(std::chrono::milliseconds(1)); m) {
          if (auto* l = m->get_if<ServerMessage::LockState>()) lock = *l;
        }
        return lock.has_value();
      },
      std::chrono::milliseconds(200), std::chrono::seconds(3)));
  EXPECT_EQ(*lock, (ServerMessage::LockState{true, "screen locked"}));
}

// ---------------------------------------------------------------------------------------------------------
// Input through the session, seen in the frames

// The app's side of one connected window: it applies every FrameFull and FrameDiff as the app does (a diff
// only onto the frame it was made from) and reads the text back from the picture it rebuilt.
class Viewer {
 public:
  Viewer(SimServer& s, TestClient& client, std::uint64_t window) : s_(s), client_(client), window_(window) {}

  // Sends ConnectWindow and waits for WindowConnected.
  ::testing::AssertionResult connect() {
    if (!client_.send(ClientMessage::ConnectWindow{window_, false})) return ::testing::AssertionFailure() << "send";
    auto connected = client_.recv_until<ServerMessage::WindowConnected>();
    if (!connected) return ::testing::AssertionFailure() << connected.error().to_string();
    const auto size = s_.mac().with_state([&](sim::MacState& m) {
      return std::make_pair(m.window(window_)->pixel_width(), m.window(window_)->pixel_height());
    });
    if (*connected != ServerMessage::WindowConnected{window_, size.first, size.second}) {
      return ::testing::AssertionFailure() << "connected as " << connected->width << "x" << connected->height;
    }
    return ::testing::AssertionSuccess();
  }

  // Takes whatever has arrived, applying frames; other messages wait in `others`.
  void drain() {
    while (auto m = client_.recv(std::chrono::milliseconds(1))) {
      if (auto* full = m->get_if<ServerMessage::FrameFull>()) {
        apply(*full);
      } else if (auto* diff = m->get_if<ServerMessage::FrameDiff>()) {
        apply(*diff);
      } else {
        others_.push_back(std::move(*m));
      }
    }
  }

  // The text the rebuilt picture shows, read with the window's colours.
  Lines text() const {
    if (rgb_.empty()) return {};
    const auto colors = s_.mac().with_state([&](sim::MacState& m) { return m.window(window_)->colors; });
    return sim::read_grid_text(rgb_, width_, height_, colors);
  }

  // Moves virtual time until the picture reads what the Mac's window holds now.
  ::testing::AssertionResult shows_the_window() {
    const Lines want = s_.mac().window_text(window_);
    if (s_.server().advance_until(
            [&] {
              drain();
              return text() == want;
            },
            std::chrono::milliseconds(50), std::chrono::seconds(3))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "picture reads [" << ::testing::PrintToString(text())
                                         << "], the window holds " << ::testing::PrintToString(want);
  }

  // The first message of type T among those kept aside (waiting for it if none came yet).
  template <class T>
  std::optional<T> take() {
    std::optional<T> found;
    eventually([&] {
      drain();
      for (auto it = others_.begin(); it != others_.end(); ++it) {
        if (auto* v = it->get_if<T>()) {
          found = std::move(*v);
          others_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  int fulls() const { return fulls_; }
  int diffs() const { return diffs_; }

 private:
  void apply(const ServerMessage::FrameFull& m) {
    ASSERT_EQ(m.window_id, window_);
    ASSERT_GT(m.seq, seq_);
    auto d = decode_jpeg(m.data.view());
    ASSERT_TRUE(d);
    ASSERT_EQ(d->width, m.width);
    ASSERT_EQ(d->height, m.height);
    width_ = m.width;
    height_ = m.height;
    rgb_ = std::move(d->rgb);
    seq_ = m.seq;
    ++fulls_;
  }

  void apply(const ServerMessage::FrameDiff& m) {
    ASSERT_EQ(m.window_id, window_);
    ASSERT_FALSE(rgb_.empty()) << "a diff before any whole frame";
    ASSERT_EQ(m.base_seq, seq_);
    ASSERT_GT(m.seq, seq_);
    ASSERT_EQ(m.width, width_);
    ASSERT_EQ(m.height, height_);
    ASSERT_EQ(m.regions.size(), m.region_data.size());
    const std::size_t stride = std::size_t{width_} * 3;
    for (std::size_t i = 0; i < m.regions.size(); ++i) {
      const core::DiffRegion r = m.regions[i];
      ASSERT_LE(r.x + r.width, width_);
      ASSERT_LE(r.y + r.height, height_);
      auto d = decode_jpeg(m.region_data[i].view());
      ASSERT_TRUE(d);
      ASSERT_EQ(d->width, r.width);
      ASSERT_EQ(d->height, r.height);
      for (std::uint32_t row = 0; row < r.height; ++row) {
        std::memcpy(rgb_.data() + (r.y + row) * stride + std::size_t{r.x} * 3,
                    d->rgb.data() + std::size_t{row} * r.width * 3, std::size_t{r.width} * 3);
      }
    }
    seq_ = m.seq;
    ++diffs_;
  }

  SimServer& s_;
  TestClient& client_;
  std::uint64_t window_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> rgb_;
  std::uint64_t seq_ = 0;
  int fulls_ = 0;
  int diffs_ = 0;
  std::vector<ServerMessage> others_;
};

// Types text as the app does: one InputKey per character, then Return.
void type_line(TestClient& c, std::uint64_t window, std::string_view text) {
  for (char ch : text) ASSERT_TRUE(c.send(ClientMessage::InputKey{window, std::string(1, ch), {}}));
  ASSERT_TRUE(c.send(ClientMessage::InputKey{window, "Return", {}}));
}

TEST(SimulatedMacSession, TypedCommandShowsInTheNextFrames) {
  SimServer s(sim::default_scene(), 90);
  ASSERT_TRUE(s.server().start());
  auto client = s.server().authenticated_client();

  // The listing holds the scene's terminals and leaves out the browser, Finder and the Dock.
  ASSERT_TRUE(client->send(ClientMessage::ListWindows{}));
  auto list = client->recv_until<ServerMessage::WindowList>();
  ASSERT_TRUE(list) << list.error().to_string();
  std::set<std::uint64_t> ids;
  for (const auto& w : list->windows) ids.insert(w.id);
  for (std::uint64_t terminal : {3001u, 3002u, 3003u, 3005u, 3006u}) EXPECT_TRUE(ids.count(terminal)) << terminal;
  for (std::uint64_t other : {3004u, 3009u, 3011u}) EXPECT_FALSE(ids.count(other)) << other;
  const auto ghostty = std::find_if(list->windows.begin(), list->windows.end(), [](auto& w) { return w.id == 3001; });
  ASSERT_NE(ghostty, list->windows.end());
  EXPECT_EQ(ghostty->app_name, "Ghostty");
  EXPECT_TRUE(ghostty->is_terminal);

  Viewer v(s, *client, 3001);
  ASSERT_TRUE(v.connect());
  ASSERT_TRUE(v.shows_the_window());
  EXPECT_EQ(v.text().front(), "dev@mac web % npm run dev");
  EXPECT_EQ(v.fulls(), 1);

  s.mac().clear_key_events();
  type_line(*client, 3001, "echo hi");
  // The keys reached Ghostty's process, and its window now holds the command.
  EXPECT_TRUE(eventually([&] { return s.mac().key_events().size() >= 2 * 8; }));
  for (const auto& k : s.mac().key_events()) EXPECT_EQ(k.pid, 530);
  const Lines now = s.mac().window_text(3001);
  EXPECT_THAT(now.back(), HasSubstr("echo hi"));

  // The app's picture, patched by diffs only, reads the same text.
  ASSERT_TRUE(v.shows_the_window());
  EXPECT_EQ(v.fulls(), 1);
  EXPECT_GE(v.diffs(), 1);
  EXPECT_THAT(v.text(), ::testing::Contains(HasSubstr("echo hi")));
}

TEST(SimulatedMacSession, PasteAndCopyThroughTheClipboard) {
  SimServer s(sim::default_scene(), 90);
  ASSERT_TRUE(s.server().start());
  auto client = s.server().authenticated_client();
  Viewer v(s, *client, 3003);
  ASSERT_TRUE(v.connect());
  ASSERT_TRUE(v.shows_the_window());

  LogCapture server_log("core::server");
  LogCapture mac_log("platform::macos");
  ASSERT_TRUE(client->send(ClientMessage::ClipboardPaste{3003, "git status --short"}));
  auto pasted = v.take<ServerMessage::ClipboardPasteResult>();
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, (ServerMessage::ClipboardPasteResult{3003, true, std::nullopt}));
  EXPECT_EQ(s.mac().with_state([](sim::MacState& m) { return m.clipboard; }), "git status --short");
  // Terminal's window got the paste, and the picture shows it.
  EXPECT_THAT(s.mac().window_text(3003).back(), HasSubstr("git status --short"));
  ASSERT_TRUE(v.shows_the_window());
  EXPECT_EQ(server_log.count("git status"), 0u);
  EXPECT_EQ(mac_log.count("git status"), 0u);

  // Copy reads the Mac's clipboard back to the app.
  s.mac().with_state([](sim::MacState& m) { m.clipboard = "copied on the Mac \u00e9"; });
  ASSERT_TRUE(client->send(ClientMessage::ClipboardCopy{3003}));
  auto content = v.take<ServerMessage::ClipboardContent>();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->window_id, 3003u);
  EXPECT_EQ(content->text, "copied on the Mac \u00e9");
}

TEST(SimulatedMacSession, TabSelectAndCycle) {
  SimServer s(sim::default_scene(), 90);
  ASSERT_TRUE(s.server().start());
  auto client = s.server().authenticated_client();
  Viewer v(s, *client, 3005);  // iTerm2 with two tabs
  ASSERT_TRUE(v.connect());
  ASSERT_TRUE(v.shows_the_window());
  EXPECT_THAT(v.text(), ::testing::Contains("* Welcome to Claude Code!"));

  const auto active_tab = [&] { return s.mac().with_state([](sim::MacState& m) { return m.window(3005)->active_tab; }); };
  using Tabs = std::vector<core::TabInfo>;

  ASSERT_TRUE(client->send(ClientMessage::ListTabs{3005}));
  auto listed = v.take<ServerMessage::WindowTabs>();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (ServerMessage::WindowTabs{3005, Tabs{{1, "zsh (node)", true}, {2, "build", false}}, std::nullopt}));

  // Selecting the second tab switches iTerm2 to it; the app gets the new list and sees the tab's text.
  ASSERT_TRUE(client->send(ClientMessage::InputTabSelect{3005, 2}));
  auto selected = v.take<ServerMessage::WindowTabs>();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->tabs, (Tabs{{1, "zsh (node)", false}, {2, "build", true}}));
  EXPECT_EQ(active_tab(), 1u);
  ASSERT_TRUE(v.shows_the_window());
  EXPECT_EQ(v.text(), (Lines{"dev@mac api % make", "ok"}));

  // Cycling forward from the last tab wraps to the first.
  ASSERT_TRUE(client->send(ClientMessage::InputTabCycle{3005, core::TabCycleDirection::Next}));
  auto cycled = v.take<ServerMessage::WindowTabs>();
  ASSERT_TRUE(cycled);
  EXPECT_EQ(cycled->tabs, (Tabs{{1, "zsh (node)", true}, {2, "build", false}}));
  EXPECT_EQ(active_tab(), 0u);
  ASSERT_TRUE(v.shows_the_window());
  EXPECT_THAT(v.text(), ::testing::Contains("> Refactor the session parser"));
}

TEST(SimulatedMacSession, ResizeChangesTheWindowAndItsFrames) {
  SimServer s(sim::default_scene(), 90);
  ASSERT_TRUE(s.server().start());
  auto client = s.server().authenticated_client();
  Viewer v(s, *client, 3003);  // Terminal, 800 x 500
  ASSERT_TRUE(v.connect());
  ASSERT_TRUE(v.shows_the_window());
  ASSERT_EQ(std::make_pair(v.width(), v.height()), std::make_pair(800u, 500u));

  const auto size = [&] {
    return s.mac().with_state([](sim::MacState& m) { return std::make_pair(m.window(3003)->width, m.window(3003)->height); });
  };
  ASSERT_TRUE(client->send(ClientMessage::ResizeWindow{3003, -200, -140}));
  EXPECT_TRUE(eventually([&] { return size() == std::make_pair(600.0, 360.0); }));
  ASSERT_TRUE(s.server().advance_until(
      [&] {
        v.drain();
        return v.width() == 600 && v.height() == 360;
      },
      std::chrono::milliseconds(50), std::chrono::seconds(3)));
  ASSERT_TRUE(v.shows_the_window());
  EXPECT_EQ(v.text().front(), "dev@mac ~ % codex");

  // Growing past the display stops at the display's size.
  ASSERT_TRUE(client->send(ClientMessage::ResizeWindow{3003, 5000, 5000}));
  EXPECT_TRUE(eventually([&] { return size() == std::make_pair(1920.0, 1080.0); }));
}

TEST(SimulatedMacSession, UnlockThroughTheSession) {
  sim::MacState scene = sim::default_scene();
  scene.locked = true;
  SimServer s(std::move(scene));
  ASSERT_TRUE(s.server().start());
  auto client = s.server().authenticated_client();
  const auto locked = [&] { return s.mac().with_state([](sim::MacState& m) { return m.locked; }); };

  LogCapture server_log("core::server");
  LogCapture mac_log("platform::macos");
  std::optional<ServerMessage::LockState> lock;
  const auto take_lock_state = [&] {
    while (auto m = client->recv(std::chrono::milliseconds(1))) {
      if (auto* l = m->get_if<ServerMessage::LockState>()) lock = *l;
    }
    return lock.has_value();
  };
  // The session starts once the lock state has settled (readings 200 ms apart).
  ASSERT_TRUE(s.server().advance_until(take_lock_state, std::chrono::milliseconds(200), std::chrono::seconds(3)));
  EXPECT_EQ(*lock, (ServerMessage::LockState{true, "screen locked"}));
  lock.reset();

  // A wrong password is typed at the lock screen and the Mac stays locked.
  ASSERT_TRUE(client->send(ClientMessage::UnlockRequest{"battery staple"}));
  auto wrong = client->recv_until<ServerMessage::UnlockResult>();
  ASSERT_TRUE(wrong) << wrong.error().to_string();
  EXPECT_FALSE(wrong->success);
  EXPECT_THAT(wrong->error.value_or(""), ::testing::StartsWith("unlock.still_locked"));
  EXPECT_TRUE(locked());

  // The right one unlocks it, and the app learns the new state.
  ASSERT_TRUE(client->send(ClientMessage::UnlockRequest{"  correct horse "}));
  auto right = client->recv_until<ServerMessage::UnlockResult>();
  ASSERT_TRUE(right) << right.error().to_string();
  EXPECT_EQ(*right, (ServerMessage::UnlockResult{true, std::nullopt}));
  EXPECT_FALSE(locked());
  ASSERT_TRUE(eventually(take_lock_state));
  EXPECT_EQ(*lock, (ServerMessage::LockState{false, std::nullopt}));

  // Unlocking an unlocked Mac succeeds at once, with no password.
  ASSERT_TRUE(client->send(ClientMessage::UnlockRequest{std::nullopt}));
  auto again = client->recv_until<ServerMessage::UnlockResult>();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success);

  // Neither password reached a log line.
  for (const auto* log : {&server_log, &mac_log}) {
    EXPECT_EQ(log->count("horse"), 0u);
    EXPECT_EQ(log->count("staple"), 0u);
  }
}

}  // namespace
}  // namespace korvel::testing
