// The session server end to end: a real WebSocket over loopback, the test client's Noise initiator and sealed
// session messages, virtual time for the long limits.

#include "korvel-agent/session/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "korvel-agent/session/session_capture.hpp"
#include "korvel-agent/session/ws_port.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "testing/descriptors.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::app_key;
using testing::eventually;
using testing::ipv6_loopback_available;
using testing::LogCapture;
using testing::PlatformOp;
using testing::ServerHarness;
using testing::TestClient;

Key32 app_public(std::uint8_t seed) { return *x25519_public_key(app_key(seed)); }

// A stand-in for the latency handler: answers every LatencyPing, so a test can see that the session goes on.
void answer_pings(Server& server) {
  server.handlers().on<ClientMessage::LatencyPing>([](Session& s, ClientMessage::LatencyPing& ping) -> Awaitable<void> {
    ServerMessage pong = ServerMessage::LatencyPong{ping.client_ms, s.server->relay_state().active_relay_rtt_ms()};
    co_await queue_message(s.outbound, std::move(pong));
  });
}

// Sends a ping and expects its pong.
::testing::AssertionResult pings(TestClient& c, std::uint64_t n, bool udp = false,
                                 std::optional<std::uint64_t> dedup = std::nullopt) {
  if (auto sent = c.send(ClientMessage::LatencyPing{n}, udp, dedup); !sent) {
    return ::testing::AssertionFailure() << "send: " << sent.error().to_string();
  }
  auto pong = c.recv_until<ServerMessage::LatencyPong>();
  if (!pong) return ::testing::AssertionFailure() << "no pong: " << pong.error().to_string();
  if (pong->client_ms != n) return ::testing::AssertionFailure() << "pong for " << pong->client_ms;
  return ::testing::AssertionSuccess();
}

struct ServerE2E : ::testing::Test {
  LogCapture log{"core::server", spdlog::level::debug};
  ServerHarness h;

  void SetUp() override {
    answer_pings(h.server());
    ASSERT_TRUE(h.start());
  }

  bool logged(spdlog::level::level_enum level, std::string_view text) {
    return eventually([&] { return log.contains(level, text); });
  }
};

TEST_F(ServerE2E, AuthenticatedClientGetsAuthResultThenAgentHelloThenLockState) {
  h.platform().set_windows({testing::FakePlatform::terminal_window(7, "build"),
                            testing::FakePlatform::terminal_window(9, "logs")});
  h.platform().set_permission_entries({{"screen_recording", std::nullopt, true, PermissionGrant::Granted},
                                       {"accessibility", "open System Settings", true, PermissionGrant::NotGranted},
                                       {"automation", std::nullopt, true, PermissionGrant::NotGranted}});
  h.platform().set_diagnostic_messages({"sim"});
  auto c = h.client();
  ASSERT_TRUE(c->connect());
  ASSERT_TRUE(c->handshake(app_key(3)));
  EXPECT_TRUE(logged(spdlog::level::info, "Noise XX handshake completed \u2014 session hash prefix=["));
  ClientMessage::Auth auth;
  auth.token = ServerHarness::kToken;
  auth.last_session_hint = LastSessionHint{std::nullopt, std::nullopt, "logs"};
  ASSERT_TRUE(c->send(auth));

  auto first = c->recv();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->is<ServerMessage::AuthResult>());
  EXPECT_EQ(*first->get_if<ServerMessage::AuthResult>(), (ServerMessage::AuthResult{true, std::nullopt}));

  auto second = c->recv();
  ASSERT_TRUE(second && second->is<ServerMessage::AgentHello>());
  const auto& hello = *second->get_if<ServerMessage::AgentHello>();
  EXPECT_EQ(hello.platform, "macos");
  EXPECT_EQ(hello.agent_version, "0.0.186");
  EXPECT_EQ(hello.protocol_version, 1);
  EXPECT_EQ(hello.restored_window_id, 9u);
  EXPECT_EQ(hello.permission_warning, "missing required permission: accessibility");
  ASSERT_EQ(hello.permission_entries.size(), 3u);
  EXPECT_EQ(hello.permission_entries[1].details, "open System Settings");
  EXPECT_EQ(hello.permission_entries[1].granted, false);
  EXPECT_EQ(hello.diagnostic_messages, std::vector<std::string>{"sim"});
  EXPECT_EQ(hello.fps_range, (NumericCapabilityRange{2, 30, 10}));
  EXPECT_EQ(hello.jpeg_quality_range, (NumericCapabilityRange{40, 85, 55}));
  EXPECT_EQ(hello.supported_input_actions, (std::vector<std::string>{"tap", "right_click", "drag", "scroll", "key"}));
  EXPECT_EQ(hello.default_frame_transport, FrameTransportMode::FrameDiff);
  const auto agent = h.agent_public_key();
  EXPECT_EQ(hello.agent_pubkey, std::vector<std::uint8_t>(agent.begin(), agent.end()));
  EXPECT_TRUE(hello.supports_frame_ack && hello.supports_frame_dedup && hello.supports_window_rebind);
  EXPECT_TRUE(hello.supports_open_terminal);
  EXPECT_FALSE(hello.supports_launch_app || hello.supports_terminal_favorites || hello.frame_channel_attach_supported);

  auto third = c->recv();
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(*third, ServerMessage(ServerMessage::LockState{false, std::nullopt}));

  EXPECT_TRUE(logged(spdlog::level::info, "Client authenticated"));
  EXPECT_EQ(h.pairing().load(), app_public(3));  // the handshake's key is pinned
  EXPECT_TRUE(h.platform().display_wake_held());
  EXPECT_TRUE(pings(*c, 1));
}

TEST_F(ServerE2E, WrongTokenIsRefusedAndTheConnectionCloses) {
  auto c = h.client();
  auto result = c->authenticate("wrong-token");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (ServerMessage::AuthResult{false, "Invalid token"}));
  EXPECT_TRUE(c->wait_closed());
  EXPECT_TRUE(logged(spdlog::level::warn, "Authentication failed: bad token"));
  EXPECT_EQ(h.pairing().load(), std::nullopt);
  // Nothing of an authenticated session was touched.
  EXPECT_TRUE(eventually([&] { return h.server().live_connections() == 0; }));
  EXPECT_EQ(h.platform().count(PlatformOp::HoldDisplayWake), 0u);
  EXPECT_EQ(h.platform().count(PlatformOp::ReleaseDisplayWake), 0u);
  EXPECT_EQ(h.platform().count(PlatformOp::ReleaseAllModifiers), 0u);
}

TEST_F(ServerE2E, NewerClientReplacesTheLiveSession) {
  auto first = h.authenticated_client(app_key(1));
  auto second = h.client();
  auto result = second->authenticate(ServerHarness::kToken, app_key(1));
  ASSERT_TRUE(result && result->success);
  EXPECT_TRUE(second->recv_until<ServerMessage::LockState>());

  auto replaced = first->recv_until<ServerMessage::AuthResult>();
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(*replaced, (ServerMessage::AuthResult{false, "session_replaced"}));
  EXPECT_TRUE(first->wait_closed());
  EXPECT_TRUE(logged(spdlog::level::info, "New client authenticated \u2014 cancelling previous session"));
  EXPECT_TRUE(logged(spdlog::level::info, "Session replaced by a newer client connection"));
  EXPECT_TRUE(pings(*second, 5));
  EXPECT_TRUE(eventually([&] { return h.server().live_sessions() == 1; }));
}

TEST_F(ServerE2E, TheTokenOutranksThePinAndANewAppKeyAsksTheRelayToRegisterAgain) {
  (void)h.relay_state().take_reregister();
  {
    auto c = h.authenticated_client(app_key(1));
    EXPECT_EQ(h.pairing().load(), app_public(1));
  }
  EXPECT_FALSE(h.relay_state().take_reregister());  // first pin: nothing to re-register
  {
    auto c = h.authenticated_client(app_key(1));
    EXPECT_FALSE(h.relay_state().take_reregister());
  }
  auto c = h.authenticated_client(app_key(2));
  EXPECT_EQ(h.pairing().load(), app_public(2));
  EXPECT_TRUE(h.relay_state().take_reregister());
  EXPECT_TRUE(logged(spdlog::level::warn, "New app device cleared token auth: replacing pinned identity"));
}

TEST_F(ServerE2E, APinFileThatCouldNotBeReadForAWhileLetsThePairedAppInOnceItCanBe) {
  { auto paired = h.authenticated_client(app_key(1)); }
  {
    // The sanitizers check an object's type with a pipe the first time they meet it, which fails while
    // descriptors are exhausted: a connection the agent closes is met once before (one that costs no guess).
    auto dropped = h.client();
    ASSERT_TRUE(dropped->connect());
    ASSERT_TRUE(dropped->handshake());
    ASSERT_TRUE(dropped->send(ClientMessage::Heartbeat{}));
    EXPECT_TRUE(dropped->wait_closed());
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The pin written again (the same key, a new file), then read while the process is out of descriptors.
    ASSERT_TRUE(write_file_atomic(h.pairing().path(), app_public(1)));
    TestClient refused(h.port());
    ASSERT_TRUE(refused.connect());
    ASSERT_TRUE(refused.handshake(app_key(1)));
    {
      testing::DescriptorsExhausted exhausted;
      ClientMessage::Auth auth;
      auth.token = ServerHarness::kToken;
      ASSERT_TRUE(refused.send(auth));
      auto answer = refused.recv_until<ServerMessage::AuthResult>(10s);
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(*answer, (ServerMessage::AuthResult{false, "pairing store unreadable"}));
      EXPECT_TRUE(refused.wait_closed());
    }
    EXPECT_TRUE(logged(spdlog::level::warn, "Too many open files"));
    // Descriptors free again, the file unchanged: the paired app's next Auth is accepted.
    TestClient app(h.port());
    auto accepted = app.authenticate(ServerHarness::kToken, app_key(1));
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    EXPECT_TRUE(accepted->success) << accepted->error.value_or("");
    EXPECT_TRUE(pings(app, static_cast<std::uint64_t>(round)));
    EXPECT_EQ(h.pairing().load(), app_public(1));
  }
}

TEST_F(ServerE2E, APlainFrameIsRefusedAndTheSessionGoesOn) {
  auto c = h.authenticated_client();
  const auto plain = Frame::from_payload(client_type::kLatencyPing, Buffer{0x91, 0x05}.view()).encode();
  ASSERT_TRUE(c->send_binary(plain));
  EXPECT_TRUE(logged(spdlog::level::warn,
                     "Invalid frame: plaintext Frame v1 rejected on encrypted session (hard cutover)"));
  EXPECT_TRUE(pings(*c, 2));
}

TEST_F(ServerE2E, TamperedAndReplayedFramesAreDroppedWithoutEndingTheSession) {
  auto c = h.authenticated_client();
  auto wire = c->seal(ClientMessage::LatencyPing{10});
  auto tampered = wire;
  tampered[tampered.size() - 5] ^= 0x20;
  ASSERT_TRUE(c->send_binary(tampered));
  EXPECT_TRUE(logged(spdlog::level::warn, "Invalid frame: decrypt: AEAD authentication failed"));
  ASSERT_TRUE(c->send_binary(wire));
  EXPECT_TRUE(c->recv_until<ServerMessage::LatencyPong>());
  log.clear();
  ASSERT_TRUE(c->send_binary(wire));  // the same frame again
  EXPECT_TRUE(logged(spdlog::level::warn, "Invalid frame: decrypt:"));
  EXPECT_TRUE(pings(*c, 11));
  EXPECT_EQ(log.count("Dropped duplicate"), 0u);
}

TEST_F(ServerE2E, AFrameSentOverBothPathsIsDispatchedOnce) {
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->send(ClientMessage::LatencyPing{20}, false, 555));
  ASSERT_TRUE(c->send(ClientMessage::LatencyPing{20}, true, 555));
  EXPECT_TRUE(logged(spdlog::level::debug, "Dropped duplicate dual-path frame (dedup id hit)"));
  auto pong = c->recv_until<ServerMessage::LatencyPong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->client_ms, 20u);
  // The next pong is the one for a new id: the duplicate was never dispatched.
  ASSERT_TRUE(pings(*c, 21, true, 556));
  EXPECT_EQ(log.count("Received frame type=0x37"), 2u);
}

TEST_F(ServerE2E, FirstMessageMustBeAuth) {
  const struct {
    ClientMessage message;
    const char* warning;
  } cases[] = {
      {ClientMessage::ListWindows{}, "First message is not Auth (0x02), dropping"},
      {ClientMessage::Heartbeat{}, "First message is not Auth (0xa0), dropping"},
  };
  for (const auto& c : cases) {
    log.clear();
    auto client = h.client();
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(client->handshake());
    ASSERT_TRUE(client->send(c.message));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(logged(spdlog::level::warn, c.warning));
    EXPECT_FALSE(client->recv_raw(0ms));
  }
}

TEST_F(ServerE2E, AnUndecodableFirstFrameIsDroppedAndTheClientMayStillAuthenticate) {
  auto c = h.client();
  ASSERT_TRUE(c->connect());
  ASSERT_TRUE(c->handshake());
  const Buffer garbage{2, 1, 0, 0};
  ASSERT_TRUE(c->send_binary(garbage));
  EXPECT_TRUE(logged(spdlog::level::warn, "Invalid frame: v2 frame too short: 4 bytes"));
  // The dropped frame does not end the wait for Auth, which may come until 20 s after accept.
  h.advance(19s);
  EXPECT_TRUE(c->receives_nothing_within(50ms));
  EXPECT_FALSE(c->is_closed());
  ClientMessage::Auth auth;
  auth.token = ServerHarness::kToken;
  ASSERT_TRUE(c->send(auth));
  auto result = c->recv_until<ServerMessage::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
}

TEST_F(ServerE2E, ASecondAuthIsLoggedAndIgnored) {
  auto c = h.authenticated_client();
  ClientMessage::Auth again;
  again.token = "whatever";
  ASSERT_TRUE(c->send(again));
  EXPECT_TRUE(logged(spdlog::level::warn, "Unexpected Auth message after authentication"));
  EXPECT_TRUE(pings(*c, 3));
  EXPECT_EQ(log.count("whatever"), 0u);
}

TEST_F(ServerE2E, HandshakeThatDoesNotFinishIn20sIsDropped) {
  auto c = h.client();
  ASSERT_TRUE(c->connect());
  // The handshake waits with its deadline as the only timer of the server.
  ASSERT_TRUE(eventually([&] { return h.clock().pending_timers() > 0; }));
  h.advance(19s);
  EXPECT_FALSE(c->wait_closed(50ms));
  h.advance(1s);
  EXPECT_TRUE(c->wait_closed());
  EXPECT_TRUE(logged(spdlog::level::warn, "Noise handshake timed out (>20s)"));
  EXPECT_TRUE(logged(spdlog::level::info, "closed cleanly"));
  EXPECT_FALSE(c->recv_raw(0ms));  // nothing was sent
}

TEST_F(ServerE2E, HandshakeFailuresEndTheConnectionQuietly) {
  const struct {
    const char* name;
    std::function<void(TestClient&)> send;
    const char* warning;
  } cases[] = {
      {"message number 2 first",
       [](TestClient& c) {
         testing::NoiseInitiator i(app_key(1));
         ASSERT_TRUE(c.send_binary(envelope_encode(2, *i.write_message_1())));
       },
       "Noise handshake failed: expected Noise msg 1, got id 2"},
      {"text", [](TestClient& c) { ASSERT_TRUE(c.send_text("hello")); },
       "Noise handshake failed: unexpected ws message during handshake: Text(\"hello\")"},
      {"ping", [](TestClient& c) { ASSERT_TRUE(c.send_ping()); }, "Noise handshake failed: unexpected Ping during handshake"},
      {"not an envelope", [](TestClient& c) { ASSERT_TRUE(c.send_binary(Buffer{9, 1, 0, 0, 0, 0})); },
       "Noise handshake failed: handshake envelope has bad version: 0x9"},
      {"close", [](TestClient& c) { c.close(); }, "Noise handshake failed: peer sent close during handshake"},
      {"dropped", [](TestClient& c) { c.drop(); }, "Noise handshake failed: peer closed ws during handshake"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log.clear();
    auto c = h.client();
    ASSERT_TRUE(c->connect());
    k.send(*c);
    EXPECT_TRUE(logged(spdlog::level::warn, k.warning));
    EXPECT_TRUE(c->wait_closed());
    EXPECT_FALSE(c->recv_raw(0ms));
  }
}

TEST_F(ServerE2E, StoppingTheServerEndsTheLiveSessionThenTheLoop) {
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->recv_until<ServerMessage::LockState>());
  auto result = h.stop();
  EXPECT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(c->wait_closed());
  EXPECT_TRUE(log.contains(spdlog::level::info, "WebSocket server stop requested"));
  // The authenticated session released what it held, in order.
  EXPECT_FALSE(h.platform().display_wake_held());
  EXPECT_GE(h.platform().count(PlatformOp::ReleaseAllModifiers), 1u);
  EXPECT_EQ(h.server().live_connections(), 0u);
  EXPECT_EQ(h.server().live_sessions(), 0u);
  EXPECT_FALSE(h.server().listening_port());
  // And it runs again on request.
  ASSERT_TRUE(h.start());
  auto again = h.authenticated_client();
  EXPECT_TRUE(pings(*again, 4));
}

TEST_F(ServerE2E, AClientThatVanishesMidKeyHasItsModifiersReleased) {
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->recv_until<ServerMessage::LockState>());
  c->drop();
  EXPECT_TRUE(eventually([&] { return h.platform().count(PlatformOp::ReleaseAllModifiers) == 1; }));
  EXPECT_FALSE(h.platform().display_wake_held());
  EXPECT_TRUE(eventually([&] { return h.server().live_connections() == 0; }));
  EXPECT_TRUE(eventually([&] {
    auto slot = h.server().current_session().try_lock();
    return slot && !slot->operator*().has_value();
  }));
}

// ---- Stalls ------------------------------------------------------------------------------------------------

TEST_F(ServerE2E, AFrameThatIsNotTakenUpFor15sEndsTheSession) {
  // The handler commits a frame and takes it as a writer would that is stuck sending it.
  auto in_flight = std::make_shared<std::vector<PendingVisual>>();
  h.server().handlers().on<ClientMessage::ConnectWindow>(
      [in_flight](Session& s, ClientMessage::ConnectWindow& m) -> Awaitable<void> {
        auto lease = s.frames->reserve(m.window_id);
        ServerMessage frame = ServerMessage::FrameFull{m.window_id, Buffer{0xff}, 1, 1, 1};
        lease->commit(std::move(frame));
        *in_flight = s.frames->take_all();
        co_return;
      });
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->recv_until<ServerMessage::LockState>());
  ASSERT_TRUE(c->send(ClientMessage::ConnectWindow{4, false}));
  ASSERT_TRUE(pings(*c, 1));  // the handler has run
  ASSERT_EQ(in_flight->size(), 1u);
  h.advance(14s);
  EXPECT_TRUE(pings(*c, 2));
  h.advance(1s);
  EXPECT_TRUE(c->wait_closed());
  EXPECT_TRUE(logged(spdlog::level::warn, "Pending frame stalled for 15s; ending session for recovery"));
  EXPECT_TRUE(logged(spdlog::level::warn, "closed for recovery (pending frame stalled)"));
  EXPECT_EQ(log.count("closed cleanly"), 0u);
}

TEST_F(ServerE2E, AClientThatStopsTakingWhatItIsSentIsEndedAsAStallAfter15s) {
  // Far more than the socket buffers hold.
  h.server().handlers().on<ClientMessage::ListWindows>([](Session& s, ClientMessage::ListWindows&) -> Awaitable<void> {
    for (int i = 0; i < 48; ++i) {
      ServerMessage big = ServerMessage::ClipboardContent{1, std::string(1 << 20, 'x')};
      if (!co_await queue_message(s.outbound, std::move(big))) co_return;
    }
  });
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->recv_until<ServerMessage::LockState>());
  c->stop_reading();
  ASSERT_TRUE(c->send(ClientMessage::ListWindows{}));
  // One second at a time, so that the send that waits is 15 s old at one of the steps.
  ASSERT_TRUE(h.advance_until([&] { return h.server().live_connections() == 0; }, 1s, 600s));
  EXPECT_TRUE(logged(spdlog::level::warn, "timed out (>15s, downstream stalled)"));
  EXPECT_TRUE(logged(spdlog::level::warn, "closed for recovery (downstream stalled)"));
  EXPECT_EQ(log.count("closed cleanly"), 0u);
}

TEST_F(ServerE2E, ACaptureWaitingForThePlatformIsNoStall) {
  // A capture loop holds its reservation while a long platform call (a terminal launch) keeps the platform.
  auto reservation = std::make_shared<std::optional<VisualLease>>();
  h.server().handlers().on<ClientMessage::ConnectWindow>(
      [reservation](Session& s, ClientMessage::ConnectWindow& m) -> Awaitable<void> {
        *reservation = s.frames->reserve(m.window_id);
        co_return;
      });
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->send(ClientMessage::ConnectWindow{4, false}));
  ASSERT_TRUE(pings(*c, 1));
  ASSERT_TRUE(reservation->has_value());
  // Two steps, each shorter than the writer's send limit: the pong just read may still be finishing on the
  // server's side when the clock jumps.
  h.advance(10s);
  EXPECT_TRUE(pings(*c, 2));
  h.advance(10s);
  EXPECT_TRUE(pings(*c, 3));
  EXPECT_FALSE(c->is_closed());
  EXPECT_EQ(log.count("Pending frame stalled"), 0u);
}

TEST_F(ServerE2E, AFrameUnacknowledgedFor10sEndsTheSession) {
  auto lease = std::make_shared<std::optional<CreditLease>>();
  h.server().handlers().on<ClientMessage::ConnectWindow>(
      [lease](Session& s, ClientMessage::ConnectWindow& m) -> Awaitable<void> {
        auto credit = FrameCredit::create();
        s.frame_credits[m.window_id] = credit;
        *lease = credit->reserve(s.server->clock().now());
        (*lease)->submit(1);
        (*lease)->commit();
        co_return;
      });
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->send(ClientMessage::ConnectWindow{6, true}));
  ASSERT_TRUE(pings(*c, 1));
  h.advance(9s);
  EXPECT_TRUE(pings(*c, 2));
  h.advance(1s);
  EXPECT_TRUE(c->wait_closed());
  EXPECT_TRUE(logged(spdlog::level::warn, "Client frame application stalled; ending session for recovery"));
  EXPECT_TRUE(logged(spdlog::level::warn, "closed for recovery (client frame application stalled)"));
  EXPECT_EQ(log.count("closed cleanly"), 0u);
}

TEST_F(ServerE2E, AHandlerThatHoldsTheReadLoopFor2sIsMarked) {
  // The handler holds the loop until 2 s after it started; the test moves time once it has.
  auto started = std::make_shared<std::atomic<bool>>(false);
  h.server().handlers().on<ClientMessage::ListWindows>([started](Session& s, ClientMessage::ListWindows&) -> Awaitable<void> {
    const TimePoint until = s.server->clock().now() + 2s;
    started->store(true);
    co_await sleep_until(s.server->clock(), until);
  });
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->send(ClientMessage::ListWindows{}));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  h.advance(2s);
  EXPECT_TRUE(logged(spdlog::level::warn,
                     "SLOW DISPATCH: inbound handler 0x02 blocked the read loop for 2000ms (pings/inputs/window "
                     "ops queued behind it)"));
  EXPECT_TRUE(pings(*c, 1));
}

// ---- Lock state after display wake -------------------------------------------------------------------------

struct LockSettle : ServerE2E {
  std::atomic<int> readings{0};
  // The screen reads locked until reading number `unlock_at` (0: never).
  void lock_until(int unlock_at) {
    h.platform().set_lock_reason("screen locked");
    h.platform().on_call(PlatformOp::LockState, [this, unlock_at](const testing::PlatformCall&) {
      if (++readings == unlock_at) h.platform().set_lock_reason(std::nullopt);
    });
  }
  std::optional<ServerMessage::LockState> first_lock_state(TestClient& c) {
    std::optional<ServerMessage::LockState> got;
    h.advance_until(
        [&] {
          if (!got) {
            auto m = c.recv(1ms);
            if (m && m->is<ServerMessage::LockState>()) got = *m->get_if<ServerMessage::LockState>();
          }
          return got.has_value();
        },
        200ms, 3s);
    return got;
  }
};

TEST_F(LockSettle, ALockedScreenIsReadAgainUntilItReadsUnlocked) {
  lock_until(3);
  auto c = h.authenticated_client();
  EXPECT_EQ(first_lock_state(*c), (ServerMessage::LockState{false, std::nullopt}));
  EXPECT_EQ(readings.load(), 3);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Lock state settled to unlocked after display wake (400ms)"));
  EXPECT_TRUE(h.platform().display_wake_held());
}

TEST_F(LockSettle, AScreenThatStaysLockedIsReportedAfterEightMoreReadings) {
  lock_until(0);
  auto c = h.authenticated_client();
  EXPECT_EQ(first_lock_state(*c), (ServerMessage::LockState{true, "screen locked"}));
  EXPECT_EQ(readings.load(), 9);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Reporting locked after display-wake settle"));
}

TEST_F(LockSettle, AnUnreadableLockStateSendsNothingAndTheWatcherStartsUnknown) {
  std::optional<std::optional<bool>> watcher_start;
  std::optional<CancellationToken> watcher_stop;
  h.server().watcher_start() = [&](Session&, CancellationToken stop, std::optional<bool> last_locked) {
    watcher_start = last_locked;
    watcher_stop = stop;
  };
  h.platform().fail(PlatformOp::LockState, Error("ioreg failed"), 1);
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->send(ClientMessage::LatencyPing{1}));
  auto next = c->recv();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is<ServerMessage::LatencyPong>()) << next->name();
  ASSERT_TRUE(watcher_start.has_value());
  EXPECT_EQ(*watcher_start, std::nullopt);
  EXPECT_FALSE(watcher_stop->is_cancelled());
  c->drop();
  EXPECT_TRUE(eventually([&] { return watcher_stop->is_cancelled(); }));
}

// ---- Listener ----------------------------------------------------------------------------------------------

TEST_F(ServerE2E, DualStackListenerTakesIpv4AndIpv6Clients) {
  EXPECT_TRUE(log.contains(spdlog::level::info, "(dual-stack IPv4+IPv6)"));
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  TestClient v6(h.port(), "::1");
  auto result = v6.authenticate(ServerHarness::kToken);
  ASSERT_TRUE(result && result->success);
  EXPECT_TRUE(logged(spdlog::level::info, "Auth OK"));
}

TEST(ServerListener, FallsBackToIpv4WhenTheDualStackBindFails) {
  LogCapture log("core::server", spdlog::level::debug);
  ServerHarness::Options options;
  options.dual_stack_bind = [](std::uint16_t) -> Expected<int> {
    return unexpected(Error("socket: Address family not supported by protocol (os error 97)"));
  };
  ServerHarness h(options);
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "dual-stack TCP bind failed (socket: Address family not supported by protocol (os error "
                           "97)); using IPv4-only"));
  EXPECT_TRUE(log.contains(spdlog::level::info, fmt::format("WebSocket server listening on port {} (IPv4 only)", h.port())));
  auto c = h.authenticated_client();
  EXPECT_TRUE(c->hello().has_value());
  if (ipv6_loopback_available()) {
    TestClient v6(h.port(), "::1");
    EXPECT_FALSE(v6.connect(1s));
  }
  EXPECT_TRUE(h.stop());
}

TEST(ServerListener, ABindFailureOnBothFamiliesEndsTheRunWithTheError) {
  // Another listener holds the port on IPv4.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);

  ServerHarness::Options options;
  options.port = ntohs(a.sin_port);
  options.dual_stack_bind = [](std::uint16_t) -> Expected<int> { return unexpected(Error("no IPv6 here")); };
  ServerHarness h(options);
  EXPECT_FALSE(h.start());
  auto result = h.finished_result(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "Address already in use");
  ::close(holder);
}

TEST_F(ServerE2E, TheLargestWireUnitPassesTheReadLimitAndOneByteMoreEndsTheSession) {
  auto c = h.authenticated_client();
  // A v2 unit of the largest size: header, and a 10 MiB ciphertext that does not open.
  auto unit = Buffer::uninitialized(kMaxWsMessage);
  std::memset(unit.data(), 0x5a, unit.size());
  FrameV2 header{0, client_type::kLatencyPing, 7, {}};
  header.ciphertext = Buffer::uninitialized(kMaxFramePayload);
  header.write_header(unit.data());
  ASSERT_TRUE(c->send_binary(unit, 20s));
  EXPECT_TRUE(logged(spdlog::level::warn, "Invalid frame: decrypt:"));
  EXPECT_TRUE(pings(*c, 1));

  auto too_big = Buffer::uninitialized(kMaxWsMessage + 1);
  std::memset(too_big.data(), 0x5a, too_big.size());
  (void)c->send_binary(too_big, 20s);
  EXPECT_TRUE(c->wait_closed(20s));
  EXPECT_TRUE(logged(spdlog::level::warn, "WebSocket read error:"));
}

TEST_F(ServerE2E, ATenMebibyteFrameReachesTheClient) {
  h.server().handlers().on<ClientMessage::ConnectWindow>([](Session& s, ClientMessage::ConnectWindow& m) -> Awaitable<void> {
    ServerMessage::FrameFull probe{m.window_id, Buffer::uninitialized(100000), 8, 8, 1};
    const std::size_t overhead = ServerMessage(std::move(probe)).payload_size() - 100000;
    ServerMessage::FrameFull frame{m.window_id, Buffer::uninitialized(kMaxV2Payload - overhead), 8, 8, 1};
    std::memset(frame.data.data(), 0x33, frame.data.size());
    auto lease = s.frames->reserve(m.window_id);
    lease->commit(ServerMessage(std::move(frame)));
    s.frames->notify_writer();
    co_return;
  });
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->send(ClientMessage::ConnectWindow{2, false}));
  auto frame = c->recv_until<ServerMessage::FrameFull>(20s);
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(ServerMessage(*frame).payload_size(), kMaxV2Payload);
  EXPECT_TRUE(pings(*c, 1));
}

// ---- Load ---------------------------------------------------------------------------------------------------

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ServerE2E, TwoHundredClientsEachReplacingTheLastLeaveNothingBehind) {
  log.clear();
  const auto quiet = [&] {
    return h.server().live_connections() == 0 && h.server().live_sessions() == 0;
  };
  {
    auto warm_up = h.authenticated_client();
  }
  ASSERT_TRUE(eventually(quiet));
  const std::size_t descriptors = open_descriptors();

  std::unique_ptr<TestClient> previous;
  for (int i = 0; i < 200; ++i) {
    auto c = h.client();
    auto result = c->authenticate(ServerHarness::kToken, app_key(static_cast<std::uint8_t>(1 + i % 3)));
    ASSERT_TRUE(result && result->success) << "client " << i;
    if (previous) {
      auto replaced = previous->recv_until<ServerMessage::AuthResult>();
      ASSERT_TRUE(replaced) << "client " << i - 1;
      EXPECT_EQ(replaced->error, "session_replaced");
      EXPECT_TRUE(previous->wait_closed());
    }
    previous = std::move(c);
  }
  EXPECT_TRUE(pings(*previous, 200));
  previous.reset();

  EXPECT_TRUE(eventually(quiet, 10s)) << h.server().live_connections() << " connections, "
                                      << h.server().live_sessions() << " sessions";
  // Fewer is fine: a descriptor of the warm-up may still have been closing when they were counted.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }, 10s))
      << open_descriptors() << " descriptors open, " << descriptors << " at the start";
  EXPECT_EQ(log.count("New client authenticated"), 199u);
  EXPECT_EQ(h.platform().count(PlatformOp::ReleaseAllModifiers), 201u);
  auto slot = h.server().current_session().try_lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->operator*().has_value());
}

// ---- Capture loops ------------------------------------------------------------------------------------------

// A stand-in for the window handler: connecting a window starts its capture loop.
void capture_on_connect(Server& server) {
  server.handlers().on<ClientMessage::ConnectWindow>([](Session& s, ClientMessage::ConnectWindow& m) -> Awaitable<void> {
    CaptureWindow window;
    window.window_id = m.window_id;
    window.token = s.token.child();
    window.full_frame_requested = std::make_shared<std::atomic<bool>>(false);
    window.burst = std::make_shared<InputCaptureBurst>();
    window.sequence = s.frame_sequence;
    s.capture_tokens[m.window_id] = window.token;
    s.full_frame_flags[m.window_id] = window.full_frame_requested;
    s.input_bursts[m.window_id] = window.burst;
    (void)spawn_capture_loop(s.server->runtime().executor, session_capture_host(s), window);
    co_return;
  });
}

TEST_F(ServerE2E, ACaptureLoopOfTheSessionStreamsThroughTheWriterAndStopsWithTheSession) {
  h.platform().set_frame(5, testing::FakePlatform::solid_frame(64, 48, 10, 200, 30));
  capture_on_connect(h.server());
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->send(ClientMessage::ConnectWindow{5, false}));
  auto frame = c->recv_until<ServerMessage::FrameFull>();
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->window_id, 5u);
  EXPECT_EQ(frame->seq, 1u);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_TRUE(logged(spdlog::level::info, "DIAG frame_send kind=FrameFull"));
  LogCapture capture_log("core::capture");
  c->drop();
  EXPECT_TRUE(eventually([&] { return capture_log.contains(spdlog::level::info, "Capture loop stopped for window 5"); }));
  EXPECT_TRUE(eventually([&] { return h.server().live_connections() == 0; }));
}

TEST_F(ServerE2E, ALongPlatformCallThatHoldsUpACaptureDoesNotEndTheSession) {
  h.platform().set_frame(5, testing::FakePlatform::solid_frame(64, 48, 10, 200, 30));
  capture_on_connect(h.server());
  auto c = h.authenticated_client();
  ASSERT_TRUE(c->recv_until<ServerMessage::LockState>());
  // A terminal launch holds the platform from a pool thread while the capture loop waits for it.
  std::optional<Locked<Platform>::Guard> launch(h.server().platform().lock_blocking());
  const std::size_t captures = h.platform().count(PlatformOp::CaptureWindow);
  ASSERT_TRUE(c->send(ClientMessage::ConnectWindow{5, false}));
  ASSERT_TRUE(pings(*c, 1));
  // Steps shorter than the writer's send limit, with the session seen alive after each.
  for (std::uint64_t n = 2; n <= 4; ++n) {
    h.advance(10s);
    ASSERT_TRUE(pings(*c, n));
  }
  EXPECT_EQ(h.platform().count(PlatformOp::CaptureWindow), captures);  // the capture is still waiting
  EXPECT_EQ(log.count("Pending frame stalled"), 0u);
  // The launch ends; the waiting capture goes on and its frame reaches the client.
  launch.reset();
  auto frame = c->recv_until<ServerMessage::FrameFull>();
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->window_id, 5u);
  EXPECT_TRUE(pings(*c, 5));
}

}  // namespace
}  // namespace korvel::core
