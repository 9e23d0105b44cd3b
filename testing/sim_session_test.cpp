// The session server on the macOS platform of the simulated Mac, driven by the test client over a real
// WebSocket on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/core/config.hpp"
#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_platform.hpp"
#include "korvel-agent/platform-macos/platform.hpp"
#include "testing/server_harness.hpp"

namespace korvel::testing {
namespace {

using core::ServerMessage;

const std::vector<std::string> kHeldWake{"-d", "-u"};

// The server on a simulated Mac; the Mac's own pauses (the unlock's) pass at once.
class SimServer {
 public:
  explicit SimServer(sim::MacState scene) : server_(options(std::move(scene))) {}

  ServerHarness& server() { return server_; }
  sim::SimMac& mac() { return mac_->mac(); }

 private:
  ServerHarness::Options options(sim::MacState scene) {
    ServerHarness::Options o;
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

}  // namespace
}  // namespace korvel::testing
