// GCC 12 false positives inside the coroutine frames of the runtime kit (asio's frame allocator, and a
// variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/session/connection.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "korvel-agent/base/duration_text.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/session/server.hpp"
#include "korvel-agent/session/session.hpp"
#include "korvel-agent/session/session_writer.hpp"
#include "korvel-agent/wire/auth.hpp"
#include "korvel-agent/wire/client_messages.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "korvel-agent/wire/session_codec.hpp"

namespace korvel::core {

namespace {

auto connection_log() { return logger("core::server"); }

constexpr Duration kTick = std::chrono::seconds(1);
constexpr Duration kWriterShutdownLimit = std::chrono::seconds(5);
constexpr Duration kLockSettleStep = std::chrono::milliseconds(200);
constexpr int kLockSettleReadings = 8;
constexpr std::int64_t kPendingFrameStallSecs = 14;  // ends the session above this many whole seconds
constexpr std::int64_t kFrameAckStallSecs = 9;
constexpr Duration kSlowDispatch = std::chrono::seconds(2);
// The throttle's name for the paired app's own turns (never an address).
constexpr std::string_view kPairedAppTurn = "paired app";
// The refusal of a client with the right token while the pin file cannot be read.
constexpr std::string_view kPinUnreadable = "pairing store unreadable";
using End = UnauthenticatedLog::End;

// ---- Handshake -------------------------------------------------------------------------------------------

struct HandshakeFailure {
  bool timed_out = false;
  std::string text;
};

// The next binary message of the handshake, or why there is none.
Awaitable<Result<Buffer, HandshakeFailure>> read_ws_binary(Receiver<WsMessage>& inbound, Clock& clock,
                                                           TimePoint deadline, const CancellationToken& token) {
  Deadline limit(clock, deadline);
  for (;;) {
    const auto which = co_await first_ready(token, limit, inbound);
    if (which == 0) co_return unexpected(HandshakeFailure{false, "cancelled"});
    if (which == 1) co_return unexpected(HandshakeFailure{true, {}});
    auto message = inbound.try_recv();
    if (!message) {
      if (inbound.is_finished()) co_return unexpected(HandshakeFailure{false, "peer closed ws during handshake"});
      continue;
    }
    switch (message->kind) {
      case WsMessage::Kind::Binary:
        co_return std::move(message->data);
      case WsMessage::Kind::End:
        co_return unexpected(HandshakeFailure{false, "peer closed ws during handshake"});
      case WsMessage::Kind::Error:
        co_return unexpected(HandshakeFailure{false, "ws read error during handshake: " + message->error});
      case WsMessage::Kind::Ping:
        co_return unexpected(HandshakeFailure{false, "unexpected Ping during handshake"});
      case WsMessage::Kind::Pong:
        co_return unexpected(HandshakeFailure{false, "unexpected Pong during handshake"});
      case WsMessage::Kind::Close:
        co_return unexpected(HandshakeFailure{false, "peer sent close during handshake"});
      case WsMessage::Kind::Text:
        co_return unexpected(HandshakeFailure{false, "unexpected ws message during handshake: " + message->debug()});
    }
  }
}

}  // namespace

std::string hash_prefix_text(const Key32& hash, std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes && i < hash.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02x}", hash[i]);
  }
  out += "]";
  return out;
}

Awaitable<std::variant<HandshakeResult, HandshakeTimedOut, std::string>> run_handshake(
    const PrivateKey& static_key, WsPort& port, Receiver<WsMessage>& inbound, Clock& clock, TimePoint deadline,
    const CancellationToken& server_token) {
  using Outcome = std::variant<HandshakeResult, HandshakeTimedOut, std::string>;
  auto failed = [](HandshakeFailure f) -> Outcome {
    if (f.timed_out) return HandshakeTimedOut{};
    return std::move(f.text);
  };
  ResponderHandshake responder(static_key);

  auto first = co_await read_ws_binary(inbound, clock, deadline, server_token);
  if (!first) co_return failed(std::move(first).error());
  auto m1 = envelope_decode(*first);
  if (!m1) co_return m1.error().message();
  if (m1->message_number != 1) co_return fmt::format("expected Noise msg 1, got id {}", m1->message_number);
  if (auto ok = responder.read_message_1(m1->message); !ok) co_return ok.error().message();
  auto m2 = responder.write_message_2();
  if (!m2) co_return m2.error().message();
  const Bytes envelope = envelope_encode(2, *m2);
  const auto sent = co_await port.write_binary(Buffer::copy_of(envelope), deadline);
  if (sent.status == WriteOutcome::Status::TimedOut) co_return HandshakeTimedOut{};
  if (sent.status == WriteOutcome::Status::Failed) co_return sent.error;

  auto third = co_await read_ws_binary(inbound, clock, deadline, server_token);
  if (!third) co_return failed(std::move(third).error());
  auto m3 = envelope_decode(*third);
  if (!m3) co_return m3.error().message();
  if (m3->message_number != 3) co_return fmt::format("expected Noise msg 3, got id {}", m3->message_number);
  if (auto ok = responder.read_message_3(m3->message); !ok) co_return ok.error().message();
  const auto rs = responder.remote_static();
  auto keys = responder.finish();
  if (!keys) co_return keys.error().message();
  co_return HandshakeResult{RecvChannel(*keys, KeySlot::TcpIToR),
                            RecvChannel(*keys, KeySlot::UdpIToR),
                            SendChannel(*keys, KeySlot::TcpRToI),
                            SendChannel(*keys, KeySlot::UdpRToI),
                            *keys,
                            rs};
}

namespace {

// ---- Session ---------------------------------------------------------------------------------------------

// Marks handlers that hold up the read loop for 2 s or more.
class DispatchSlowGuard {
 public:
  DispatchSlowGuard(Clock& clock, std::uint8_t type) : clock_(clock), started_(clock.now()), type_(type) {}
  ~DispatchSlowGuard() {
    const auto elapsed = clock_.now() - started_;
    if (elapsed >= kSlowDispatch) {
      connection_log()->warn(
          "SLOW DISPATCH: inbound handler 0x{:02X} blocked the read loop for {}ms (pings/inputs/window ops queued "
          "behind it)",
          type_, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  }
  DispatchSlowGuard(const DispatchSlowGuard&) = delete;
  DispatchSlowGuard& operator=(const DispatchSlowGuard&) = delete;

 private:
  Clock& clock_;
  TimePoint started_;
  std::uint8_t type_;
};

// Counts one live session for the server while it exists.
struct LiveSession {
  explicit LiveSession(Server& s) : server(s) { ++server.live_sessions_counter(); }
  ~LiveSession() { --server.live_sessions_counter(); }
  Server& server;
};

enum class Flow : std::uint8_t { Continue, End };

// Wipes the plaintext of an inbound frame once it has been handled: it may carry a secret whatever its type
// byte says.
struct WipeInboundPayload {
  Frame& frame;
  ~WipeInboundPayload() { secure_wipe(frame.payload.data(), frame.payload.size()); }
};

// Wipes the secrets of a decoded message once its handler is done, however it ended.
struct WipeMessageSecrets {
  ClientMessage& message;
  ~WipeMessageSecrets() { wipe_secrets(message); }
};

class SessionRun {
 public:
  SessionRun(std::shared_ptr<Server> server, std::shared_ptr<WsPort> port, Receiver<WsMessage>& inbound,
             HandshakeResult& hs, ConnectionStart& start, CancellationToken server_token)
      : server_(*server),
        start_(start),
        clock_(server->clock()),
        inbound_(inbound),
        port_(port),
        server_token_(std::move(server_token)),
        decoder_(InboundDecoder::encrypted(std::move(hs.recv_tcp), std::move(hs.recv_udp), server->p2p_crypto_flag())),
        tick_(clock_, kTick),
        auth_deadline_(clock_, start.deadline),
        session_(make_session(server, start.peer)),
        writer_(spawn(server->runtime().executor,
                      run_writer(WriterContext{std::move(port),
                                               OutboundCodec(server->p2p_crypto_flag(), std::move(hs.send_tcp),
                                                             std::move(hs.send_udp)),
                                               server->runtime().clock, writer_stalled_},
                                 std::move(control_rx_), session_.frames, session_.token),
                      CancellationToken())) {
    session_.app_identity = hs.app_static;
  }

  // Why the session was ended for recovery, when it was.
  Awaitable<std::optional<std::string>> run() {
    for (;;) {
      const Flow flow = co_await step();
      if (flow == Flow::End) break;
    }
    co_await end();
    co_return std::move(recovery_);
  }

 private:
  Session make_session(const std::shared_ptr<Server>& server, std::string peer) {
    auto [tx, rx] = channel<Outbound>(kOutboundCapacity);
    control_rx_ = std::move(rx);
    return Session(server, std::move(peer), std::move(tx), LatestFrameBuffer::create(server->runtime().clock),
                   CancellationToken());
  }

  Awaitable<Flow> step() {
    // Until Auth the fourth source is the time limit counted from accept; after it, a newer session.
    std::size_t which = 0;
    const bool awaiting_auth = !session_.authenticated;
    if (awaiting_auth) {
      which = co_await first_ready(server_token_, session_.token, tick_, auth_deadline_, inbound_);
    } else {
      // Only a registered session can be replaced; until then this token never fires.
      CancellationToken replaced = session_.registration ? session_.registration->token : never_;
      which = co_await first_ready(server_token_, session_.token, tick_, replaced, inbound_);
    }
    switch (which) {
      case 0:
        co_return Flow::End;
      case 1:
        if (start_.lines.line()) connection_log()->warn("Writer stopped; ending reader and capture session");
        if (writer_stalled_->load()) recovery_ = "downstream stalled";
        co_return Flow::End;
      case 2:
        tick_.try_tick();
        co_return stall_checks();
      case 3: {
        if (awaiting_auth) {
          if (start_.lines.line(End::TimedOut)) connection_log()->warn("Authentication timed out (>20s)");
          co_return Flow::End;
        }
        connection_log()->info("Session replaced by a newer client connection");
        (void)session_.outbound.try_send(Outbound(ServerMessage::AuthResult{false, "session_replaced"}));
        co_return Flow::End;
      }
      default:
        break;
    }
    auto message = inbound_.try_recv();
    if (!message) co_return inbound_.is_finished() ? Flow::End : Flow::Continue;
    co_return co_await on_ws_message(std::move(*message));
  }

  Flow stall_checks() {
    if (const auto age = session_.frames->oldest_pending_age()) {
      if (std::chrono::duration_cast<std::chrono::seconds>(*age).count() > kPendingFrameStallSecs) {
        connection_log()->warn("Pending frame stalled for {}; ending session for recovery", duration_text(*age));
        recovery_ = "pending frame stalled";
        return Flow::End;
      }
    }
    const auto now = clock_.now();
    for (const auto& [window_id, credit] : session_.frame_credits) {
      const auto age = credit->oldest_age(now);
      if (age && std::chrono::duration_cast<std::chrono::seconds>(*age).count() > kFrameAckStallSecs) {
        connection_log()->warn("Client frame application stalled; ending session for recovery");
        recovery_ = "client frame application stalled";
        return Flow::End;
      }
    }
    return Flow::Continue;
  }

  Awaitable<Flow> on_ws_message(WsMessage message) {
    switch (message.kind) {
      case WsMessage::Kind::End:
      case WsMessage::Kind::Close:
        co_return Flow::End;
      case WsMessage::Kind::Error:
        if (start_.lines.line()) connection_log()->warn("WebSocket read error: {}", message.error);
        co_return Flow::End;
      case WsMessage::Kind::Text:
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong:
        co_return Flow::Continue;
      case WsMessage::Kind::Binary:
        break;
    }
    if (message.data.empty()) co_return Flow::Continue;
    auto decoded = decoder_.decode_inbound(message.data);
    if (!decoded) {
      if (start_.lines.line()) connection_log()->warn("Invalid frame: {}", decoded.error());
      co_return Flow::Continue;
    }
    if (decoded->duplicate()) {
      connection_log()->debug("Dropped duplicate dual-path frame (dedup id hit)");
      co_return Flow::Continue;
    }
    Frame frame = std::move(*decoded->frame);
    WipeInboundPayload wipe{frame};
    if (!session_.authenticated) co_return co_await authenticate(frame);
    co_await dispatch(frame);
    co_return Flow::Continue;
  }

  Awaitable<void> dispatch(const Frame& frame) {
    const std::uint8_t type = frame.msg_type;
    connection_log()->info("Received frame type=0x{:02X} len={}", type, frame.payload.size());
    auto message = ClientMessage::decode(frame);
    if (!message) {
      connection_log()->warn("Failed to decode client message type=0x{:02X}: {}", type, message.error());
      co_return;
    }
    WipeMessageSecrets wipe{*message};
    DispatchSlowGuard guard(clock_, type);
    try {
      co_await server_.handlers().dispatch(session_, *message);
    } catch (const boost::system::system_error&) {
      throw;  // a cancelled wait: the task is being torn down
    } catch (const std::exception& e) {
      connection_log()->warn("Inbound handler 0x{:02X} failed: {}", type, e.what());
    }
  }

  // ---- Authentication --------------------------------------------------------------------------------------

  Awaitable<Flow> authenticate(const Frame& frame) {
    if (frame.msg_type != client_type::kAuth) {
      if (start_.lines.line()) connection_log()->warn("First message is not Auth (0x{:02x}), dropping", frame.msg_type);
      co_return Flow::End;
    }
    auto decoded = ClientMessage::decode(frame);
    if (!decoded) {
      if (start_.lines.line()) connection_log()->warn("Failed to decode auth message: {}", decoded.error());
      co_return Flow::End;
    }
    auto* auth = decoded->get_if<ClientMessage::Auth>();
    if (!auth) {
      if (start_.lines.line()) connection_log()->warn("Expected Auth message, got {}", decoded->diagnostic());
      co_return Flow::End;
    }
    // Attempts wait their turn after failed ones: per address (and per network once guesses come from many of
    // its addresses), then in the one line of everyone's attempts; except for the paired app (its key proven in
    // the handshake), which has a turn of its own and so is never held back by guesses from its address, its
    // network or anywhere else.
    const auto pin = server_.pairing_store().read();
    const bool paired_app = session_.app_identity && pin && *pin == session_.app_identity;
    const PeerSource throttled = paired_app ? PeerSource::single(std::string(kPairedAppTurn)) : start_.source;
    if (!co_await wait_for_auth_turn(throttled, paired_app)) {
      secure_wipe(auth->token.data(), auth->token.size());
      co_return Flow::End;
    }
    const auto& expected = server_.config().token;
    const bool token_ok =
        verify_token({reinterpret_cast<const std::uint8_t*>(auth->token.data()), auth->token.size()},
                     {reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()});
    secure_wipe(auth->token.data(), auth->token.size());
    if (token_ok) {
      server_.auth_throttle().succeeded(throttled);
      if (!paired_app) server_.guess_budget().refund();
    } else {
      server_.auth_throttle().failed(throttled, clock_.now());
    }
    if (!token_ok) {
      ServerMessage refusal = ServerMessage::AuthResult{false, "Invalid token"};
      co_await queue_message(session_.outbound, std::move(refusal));
      if (start_.lines.line(End::WrongToken)) connection_log()->warn("Authentication failed: bad token");
      co_return Flow::End;
    }
    // The right token: what follows is logged whatever the flood.
    start_.lines.authenticated();
    if (!session_.app_identity) {
      ServerMessage refusal = ServerMessage::AuthResult{false, "missing app identity"};
      co_await queue_message(session_.outbound, std::move(refusal));
      connection_log()->warn("Authentication failed: {}", "missing app identity");
      co_return Flow::End;
    }
    // A pin file that cannot be read is neither trusted nor overwritten.
    if (!pin) {
      ServerMessage refusal = ServerMessage::AuthResult{false, std::string(kPinUnreadable)};
      co_await queue_message(session_.outbound, std::move(refusal));
      connection_log()->warn("Authentication failed: {}: {}", kPinUnreadable, pin.error());
      co_return Flow::End;
    }
    // The token outranks the pin: a client with the right token always ends up pinned. Writing a pin (with
    // fsync) is blocking work for the pool.
    if (*pin != session_.app_identity) {
      const Key32 identity = *session_.app_identity;
      auto pin = [this, identity] { pin_app_identity(identity); };
      auto pinned = co_await server_.runtime().blocking->run(std::move(pin));
      if (!pinned) connection_log()->warn("Could not pin the app identity: {}", pinned.error());
    }

    session_.authenticated = true;
    start_.pending.release();
    if (start_.source.address != kUnknownPeer) {
      server_.paired_addresses().record(start_.source.address, clock_.now());
    }
    decoder_.enable_dedup();
    const std::uint64_t number = server_.next_session_number();
    CancellationToken registration;
    {
      auto slot = co_await server_.current_session().lock();
      if (auto previous = std::exchange(*slot, std::nullopt)) {
        connection_log()->info("New client authenticated \u2014 cancelling previous session");
        previous->token.cancel();
      }
      *slot = SessionRegistration{number, registration};
    }
    session_.registration = SessionRegistration{number, registration};
    connection_log()->info("Auth OK \u2014 sending AgentHello + AuthResult (writer should drain these first)");

    auto hello = co_await build_agent_hello(auth->last_session_hint);
    ServerMessage accepted = ServerMessage::AuthResult{true, std::nullopt};
    co_await queue_message(session_.outbound, std::move(accepted));
    co_await queue_message(session_.outbound, std::move(hello));

    const auto lock_state = co_await settle_lock_state();
    std::optional<bool> last_locked;
    if (lock_state) {
      const bool locked = lock_state->has_value();
      last_locked = locked;
      if (locked) connection_log()->info("Reporting locked after display-wake settle");
      ServerMessage report = ServerMessage::LockState{locked, std::move(*lock_state)};
      co_await queue_message(session_.outbound, std::move(report));
    }
    CancellationToken watcher;
    session_.watcher_token = watcher;
    if (const auto& start = server_.watcher_start()) start(session_, watcher, last_locked);
    connection_log()->info("Client authenticated");
    co_return Flow::Continue;
  }

  // Waits until an attempt of `throttled` (an address, or the paired app) may be served, and then, unless it
  // is the paired app, for its turn in the budget everyone else shares; false when the server stops or the
  // connection is closed to make room first.
  Awaitable<bool> wait_for_auth_turn(const PeerSource& throttled, bool paired_app) {
    for (bool logged = false;;) {
      const auto turn = server_.auth_throttle().claim(throttled, clock_.now());
      if (!turn) break;
      if (!logged && start_.lines.line()) {
        connection_log()->debug("Authentication from {} held back until its turn (after {} failed attempts)", start_.peer,
                     server_.auth_throttle().failures(throttled.address));
      }
      logged = true;
      Deadline until(clock_, *turn);
      const auto which = co_await first_ready(server_token_, start_.closed, until);
      if (which != 2) co_return false;
    }
    if (paired_app) co_return true;
    auto& budget = server_.guess_budget();
    auto place = budget.join();
    for (bool logged = false;;) {
      const auto turn = budget.claim(place, clock_.now());
      if (!turn) co_return true;
      if (!logged && start_.lines.line()) {
        connection_log()->debug("Authentication from {} waits behind {} others for a token check", start_.peer,
                                budget.waiting() - 1);
      }
      logged = true;
      Deadline until(clock_, *turn);
      const auto which = co_await first_ready(server_token_, start_.closed, until);
      if (which != 2) co_return false;
    }
  }

  void pin_app_identity(const Key32& identity) {
    const auto& store = server_.pairing_store();
    if (const auto pinned = store.load()) {
      if (*pinned == identity) return;
      connection_log()->warn(
          "New app device cleared token auth: replacing pinned identity (previous device is kicked on its next "
          "connect)");
      repin(identity);
      return;
    }
    switch (store.store_if_empty(identity)) {
      case PinOutcome::Refused:
        connection_log()->warn("Pairing race resolved by token authority; re-pinning");
        repin(identity);
        break;
      case PinOutcome::WriteFailed:
        connection_log()->warn("Could not write the pinned app identity");
        break;
      case PinOutcome::Stored:
      case PinOutcome::AlreadyPinned:
        break;
    }
  }

  void repin(const Key32& identity) {
    if (!server_.pairing_store().replace(identity)) {
      connection_log()->warn("Could not write the new pinned app identity");
    }
    server_.relay_state().request_reregister();
  }

  Awaitable<ServerMessage> build_agent_hello(const std::optional<LastSessionHint>& hint) {
    ServerMessage::AgentHello hello;
    {
      auto platform = co_await server_.platform().lock();
      auto& input = *platform->input;
      const auto caps = query_capabilities(input);
      hello.supports_scroll_page = caps.scroll_page;
      hello.supports_clipboard = caps.clipboard;
      hello.supports_clipboard_copy = caps.clipboard_copy;
      hello.supports_clipboard_paste = caps.clipboard_paste;
      hello.supports_lock_unlock = caps.lock_unlock;
      hello.supports_terminal_activity = caps.terminal_activity;
      hello.supports_tab_cycle = caps.tab_cycle;
      hello.supports_tab_list = caps.tab_list;
      const auto permissions = input.permission_entries();
      for (const auto& p : permissions) {
        hello.permission_entries.push_back(PermissionEntry::from_status(p));
        if (!hello.permission_warning && p.required && p.granted == PermissionGrant::NotGranted) {
          hello.permission_warning = "missing required permission: " + p.key;
        }
      }
      hello.diagnostic_messages = input.diagnostic_messages();
      if (auto windows = platform->discovery->list_windows()) {
        hello.restored_window_id = find_restored_window_id(*windows, hint);
      }
    }
    hello.platform = std::string(current_platform_name());
    hello.agent_version = kAgentVersion;
    hello.protocol_version = 1;
    hello.supported_input_actions = {"tap", "right_click", "drag", "scroll", "key"};
    hello.supports_open_terminal = true;
    hello.supports_launch_app = false;
    hello.supported_frame_transports = {FrameTransportMode::FullFrame, FrameTransportMode::FrameDiff};
    hello.default_frame_transport = FrameTransportMode::FrameDiff;
    hello.fps_range = {2, 30, server_.active_fps().get()};
    hello.jpeg_quality_range = {40, 85, server_.active_jpeg_quality().get()};
    hello.supports_terminal_favorites = false;
    hello.supports_window_rebind = true;
    hello.supports_terminal_profiles = false;
    hello.frame_channel_attach_supported = false;
    hello.supports_frame_dedup = true;
    hello.agent_pubkey = std::vector<std::uint8_t>(server_.public_key().begin(), server_.public_key().end());
    hello.supports_frame_ack = true;
    co_return ServerMessage(std::move(hello));
  }

  Awaitable<Expected<std::optional<std::string>>> read_lock_state() {
    auto platform = co_await server_.platform().lock();
    co_return platform->input->lock_state();
  }

  // Wakes the display and reads the lock state; while it reads locked, up to 8 more readings 200 ms apart.
  // Nothing when the first reading failed.
  Awaitable<std::optional<std::optional<std::string>>> settle_lock_state() {
    {
      auto platform = co_await server_.platform().lock();
      platform->input->hold_display_wake();
    }
    auto initial = co_await read_lock_state();
    if (!initial) co_return std::nullopt;
    std::optional<std::string> reason = std::move(*initial);
    if (!reason) co_return std::optional<std::optional<std::string>>(std::in_place, std::nullopt);
    for (int reading = 1; reading <= kLockSettleReadings; ++reading) {
      co_await sleep_for(clock_, kLockSettleStep);
      auto state = co_await read_lock_state();
      if (!state) continue;
      if (!*state) {
        connection_log()->info("Lock state settled to unlocked after display wake ({}ms)", 200 * reading);
        co_return std::optional<std::optional<std::string>>(std::in_place, std::nullopt);
      }
      reason = std::move(*state);
    }
    co_return std::optional<std::optional<std::string>>(std::in_place, std::move(reason));
  }

  // ---- End ---------------------------------------------------------------------------------------------

  Awaitable<void> end() {
    if (session_.registration) {
      auto slot = co_await server_.current_session().lock();
      if (*slot && (*slot)->number == session_.registration->number) slot->reset();
    }
    if (session_.authenticated) {
      auto platform = co_await server_.platform().lock();
      platform->input->release_display_wake();
      platform->input->release_all_modifiers();
    }
    if (session_.watcher_token) session_.watcher_token->cancel();
    for (auto& [window_id, token] : session_.capture_tokens) token.cancel();
    session_.capture_tokens.clear();
    (void)session_.outbound.try_send(Outbound::stop());

    auto join = writer_.join();
    auto joined = co_await timeout(clock_, kWriterShutdownLimit, std::move(join));
    if (!joined) {
      connection_log()->warn("Writer task did not shut down in time; aborting");
      port_->shutdown();  // ends the write it may be waiting for
      writer_.abort();
      co_await writer_.join();
    }
  }

  Server& server_;
  ConnectionStart& start_;
  Clock& clock_;
  Receiver<WsMessage>& inbound_;
  std::shared_ptr<WsPort> port_;
  CancellationToken server_token_;
  CancellationToken never_;
  InboundDecoder decoder_;
  Interval tick_;
  Deadline auth_deadline_;  // from accept, like the handshake's
  std::optional<std::string> recovery_;
  std::shared_ptr<std::atomic<bool>> writer_stalled_ = std::make_shared<std::atomic<bool>>(false);
  OutboundReceiver control_rx_;
  Session session_;
  JoinHandle<void> writer_;
};

}  // namespace

Awaitable<std::optional<std::string>> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<WsPort> port,
                                                       Receiver<WsMessage>& inbound, ConnectionStart& start,
                                                       CancellationToken server_token) {
  auto& clock = server->clock();
  auto outcome = co_await run_handshake(server->static_key(), *port, inbound, clock, start.deadline, server_token);
  if (start.pending.evicted()) co_return std::nullopt;  // closed to make room; logged once for the burst
  if (std::holds_alternative<HandshakeTimedOut>(outcome)) {
    if (start.lines.line(End::TimedOut)) connection_log()->warn("Noise handshake timed out (>20s)");
    co_return std::nullopt;
  }
  if (auto* error = std::get_if<std::string>(&outcome)) {
    if (start.lines.line(End::HandshakeFailed)) connection_log()->warn("Noise handshake failed: {}", *error);
    co_return std::nullopt;
  }
  auto& hs = std::get<HandshakeResult>(outcome);
  start.pending.advance(PendingConnections::Stage::Handshaken);
  if (start.lines.line()) {
    connection_log()->info("Noise XX handshake completed \u2014 session hash prefix={}",
                           hash_prefix_text(hs.keys.handshake_hash));
  }

  LiveSession live(*server);
  SessionRun session(server, std::move(port), inbound, hs, start, std::move(server_token));
  co_return co_await session.run();
}

}  // namespace korvel::core
