// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// One relay session: connect, register, wait for the match, then bridge the relay to the local session server.
// Each socket has one reader task feeding a channel (the relay's inside its BufferedSocket); the leg itself
// only waits on channels, tasks and timers.

#include "korvel-agent/tunnel/relay_leg.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/flow/buffered_socket.hpp"
#include "korvel-agent/p2p/p2p_packet.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/tunnel/tunnel_client.hpp"
#include "korvel-agent/tunnel/tunnel_env.hpp"
#include "korvel-agent/wire/matchmaking.hpp"

namespace korvel::core::tunnel {

namespace {

using tarvo_flow::BufferedSocket;
using tarvo_flow::FlowSendFailure;
using tarvo_flow::Message;

auto relay_leg_log() { return logger("core::tunnel"); }

Buffer keepalive_payload() { return Buffer{0x01}; }

Buffer probe_payload(std::uint64_t epoch_ms) {
  Buffer b = Buffer::uninitialized(8);
  for (int i = 0; i < 8; ++i) b.data()[i] = static_cast<std::uint8_t>(epoch_ms >> (8 * i));
  return b;
}

// The round-trip time an 8-byte Pong echoes; none for any other payload.
void store_rtt_of_pong(const std::string& url, std::uint64_t leg_id, const Buffer& payload, const Clock& clock) {
  if (payload.size() != 8) return;
  std::uint64_t sent = 0;
  for (int i = 0; i < 8; ++i) sent |= static_cast<std::uint64_t>(payload.view()[i]) << (8 * i);
  const std::uint64_t now = now_epoch_ms(clock);
  store_leg_rtt(url, leg_id, now > sent ? now - sent : 0);
}

// ---- The local WebSocket to the session server ------------------------------------------------------------

struct LocalItem {
  enum class Kind : std::uint8_t { Binary, Other, Closed, Failed };
  Kind kind = Kind::Binary;
  Buffer data;
  Error error;
};

bool is_end_of_stream(const Error& e) {
  const std::string text = e.to_string();
  return text.find("relay closed the connection") != std::string::npos ||
         text.find("End of file") != std::string::npos || text.find("end of stream") != std::string::npos;
}

// The local socket's one reader: every message into `out`, then how the connection ended.
Awaitable<void> read_local(std::shared_ptr<RelayConnection> conn, korvel::core::Sender<LocalItem> out) {
  auto close_seen = std::make_shared<std::atomic<bool>>(false);
  auto on_control = [close_seen](WsControl kind, std::string_view) {
    if (kind == WsControl::Close) close_seen->store(true);
  };
  conn->set_control_callback(std::move(on_control));
  for (;;) {
    auto read = co_await conn->read();
    if (!read) {
      LocalItem last;
      last.kind = close_seen->load() || is_end_of_stream(read.error()) ? LocalItem::Kind::Closed : LocalItem::Kind::Failed;
      last.error = std::move(read).error();
      (void)co_await out.send(std::move(last));
      co_return;
    }
    LocalItem item;
    item.kind = read->kind == WsKind::Binary ? LocalItem::Kind::Binary : LocalItem::Kind::Other;
    item.data = std::move(read->data);
    auto sent = co_await out.send(std::move(item));
    if (!sent) co_return;
  }
}

Awaitable<Expected<void>> write_binary(std::shared_ptr<RelayConnection> conn, Buffer bytes) {
  co_return co_await conn->write(WsKind::Binary, bytes.view());
}

Awaitable<Expected<void>> close_conn(std::shared_ptr<RelayConnection> conn) {
  co_return co_await conn->close(0, std::string());
}

class LocalSocket {
 public:
  LocalSocket(RelayConnection conn, const Executor& ex) : conn_(std::make_shared<RelayConnection>(std::move(conn))) {
    // One message read ahead at most: while media waits, the session server's own queue holds the rest.
    auto [tx, rx] = korvel::core::channel<LocalItem>(1);
    incoming_ = std::move(rx);
    reader_ = spawn(ex, read_local(conn_, std::move(tx)));
  }
  LocalSocket(LocalSocket&&) noexcept = default;
  LocalSocket& operator=(LocalSocket&& other) noexcept {
    if (this != &other) {
      shut();
      conn_ = std::move(other.conn_);
      incoming_ = std::move(other.incoming_);
      reader_ = std::move(other.reader_);
    }
    return *this;
  }
  ~LocalSocket() { shut(); }

  korvel::core::Receiver<LocalItem>& incoming() { return incoming_; }
  const std::shared_ptr<RelayConnection>& conn() const { return conn_; }

  enum class SendResult : std::uint8_t { Sent, Failed, TimedOut };
  // Sends one Binary message, allowing it `limit`; a send that does not finish in time aborts the socket.
  Awaitable<SendResult> send_binary(Buffer bytes, Clock& clock, Duration limit) {
    auto write = write_binary(conn_, std::move(bytes));
    const SendResult sent = co_await limited(std::move(write), clock, limit);
    co_return sent;
  }
  // The closing handshake without a close frame, allowing it `limit`.
  Awaitable<void> close(Clock& clock, Duration limit) {
    auto closing = close_conn(conn_);
    (void)co_await limited(std::move(closing), clock, limit);
  }

 private:
  Awaitable<SendResult> limited(Awaitable<Expected<void>> op, Clock& clock, Duration limit) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto conn = conn_;
    auto task = spawn(ex, std::move(op));
    Deadline deadline = Deadline::after(clock, limit);
    (void)co_await first_ready(task, deadline);
    if (!task.is_finished()) {
      conn->abort();
      (void)co_await task.join();
      co_return SendResult::TimedOut;
    }
    auto done = co_await task.join();
    co_return done && *done ? SendResult::Sent : SendResult::Failed;
  }
  // The reader's read fails with the connection and the reader ends by itself.
  void shut() {
    if (conn_) conn_->abort();
  }
  std::shared_ptr<RelayConnection> conn_;
  korvel::core::Receiver<LocalItem> incoming_;
  JoinHandle<void> reader_;
};

Awaitable<Expected<LocalSocket>> open_local(std::uint16_t port, const TunnelEnv& env) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  RelayNet net{env.clock, HostResolver::system(), nullptr};
  auto opened = co_await timeout(*env.clock, kLocalConnectLimit, connect_relay_wss(url, std::move(net)));
  if (!opened) co_return unexpected(Error("Local WS handshake timed out (>2s)"));
  if (!*opened) co_return unexpected(std::move(*opened).error().context("Failed to connect to local WS server"));
  co_return LocalSocket(std::move(**opened), ex);
}

// Closes the old local socket and opens a new one in its place; the old one stays on failure.
Awaitable<bool> recycle_local_ws(LocalSocket& local, std::string_view reason, std::uint16_t port, const TunnelEnv& env) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  co_await local.close(*env.clock, std::chrono::seconds(1));
  RelayNet net{env.clock, HostResolver::system(), nullptr};
  auto opened = co_await timeout(*env.clock, kLocalConnectLimit, connect_relay_wss(url, std::move(net)));
  if (!opened) {
    relay_leg_log()->warn("local_ws re-create timed out ({}), rebuilding whole bridge", reason);
    co_return false;
  }
  if (!*opened) {
    relay_leg_log()->error("Failed to re-create local_ws ({}): {}", reason, opened->error());
    co_return false;
  }
  const auto ex = co_await boost::asio::this_coro::executor;
  local = LocalSocket(std::move(**opened), ex);
  relay_leg_log()->info("local_ws recycled ({}), ready for next App", reason);
  co_return true;
}

// ---- The bridge -----------------------------------------------------------------------------------------

struct PendingMedia {
  Message message;
  TimePoint first_offered;
};

Awaitable<void> wait_media_room(tarvo_flow::Sender sender, std::size_t size) { co_await sender.media_available(size); }

class Bridge {
 public:
  Bridge(const TunnelClient& client, const TunnelEnv& env, const std::string& url, bool reselect_allowed,
         BufferedSocket& relay, LocalSocket local, LegReport& report, const Executor& ex)
      : client_(client),
        env_(env),
        clock_(*env.clock),
        url_(url),
        reselect_allowed_(reselect_allowed),
        relay_(relay),
        sender_(relay.sender()),
        local_(std::move(local)),
        tick_(clock_, kBridgeTick),
        executor_(ex),
        report_(report),
        direct_(env.negotiate ? env.negotiate : system_negotiation(), client.p2p_state, client.p2p_crypto_flag, clock_,
                ex, [&relay](std::string text) { return static_cast<bool>(relay.send(Message::text(std::move(text)))); }) {}

  Awaitable<bool> run() {
    relay_leg_log()->info("Bridge active: relay \u2194 local:{}", client_.local_port);
    client_.set_state(kTunnelStateBridged);
    direct_.start();
    last_activity_ = clock_.now();
    (void)tick_.try_tick();
    last_probe_ = clock_.now() - kProbeSpacing;
    clear_leg_rtt(url_, client_.leg_id);
    const auto ex = co_await boost::asio::this_coro::executor;
    executor_ = ex;

    for (;;) {
      direct_.reoffer_if_due();
      if (!client_.holds_bridge()) {
        relay_leg_log()->info("Bridge lease lost (owner now leg {}), displaced leg {} standing down", client_.bridge_lease->load(),
                    client_.leg_id);
        co_return false;
      }
      enum class Source : std::uint8_t { Relay, Tick, MediaRoom, Local, Signal, Outcome, DirectFrame };
      std::vector<detail::Readiness*> sources;
      std::vector<Source> kinds;
      auto add = [&](detail::Readiness* r, Source kind) {
        if (!r) return;
        sources.push_back(r);
        kinds.push_back(kind);
      };
      add(&relay_.ready_source(), Source::Relay);
      add(&tick_.ready_source(), Source::Tick);
      if (pending_) {
        add(&media_room_.ready_source(), Source::MediaRoom);
      } else {
        add(&local_.incoming().ready_source(), Source::Local);
      }
      add(direct_.signal_source(), Source::Signal);
      add(direct_.outcome_source(), Source::Outcome);
      add(direct_.frame_source(), Source::DirectFrame);
      const std::size_t which = co_await detail::first_ready_of(sources, order_.next(sources.size()));
      std::optional<bool> end;
      switch (kinds[which]) {
        case Source::Relay:
          end = co_await on_relay();
          break;
        case Source::Tick:
          if (!tick_.try_tick()) continue;
          end = co_await on_tick();
          break;
        case Source::MediaRoom:
          end = on_media_room();
          break;
        case Source::Local:
          end = co_await on_local();
          break;
        case Source::Signal:
          if (!direct_.on_signal()) end = false;  // ended cleanly, not a reselect
          break;
        case Source::Outcome:
          co_await direct_.on_outcome();
          break;
        case Source::DirectFrame:
          end = co_await on_direct_frame();
          break;
      }
      if (end) co_return *end;
    }
  }

 private:
  // An end of the bridge (its success value), or none to go on.
  using Step = std::optional<bool>;

  Awaitable<Step> on_relay() {
    auto item = co_await relay_.next();
    if (!item) {
      relay_leg_log()->info("Relay disconnected");
      co_return false;
    }
    if (!*item) {
      relay_leg_log()->error("Relay WS error: {}", item->error());
      co_return false;
    }
    Message& m = **item;
    switch (m.kind) {
      case Message::Kind::Binary: {
        last_activity_ = clock_.now();
        if (awaiting_next_app_) {
          awaiting_next_app_ = false;
          client_.acquire_bridge_for_match();
        }
        if (is_latency_ping(m.payload.view())) relay_leg_log()->info("LatencyPing arrived via RELAY");
        ++report_.frames_relayed;
        const auto sent = co_await local_.send_binary(std::move(m.payload), clock_, kLocalSendLimit);
        co_return forward_end(sent);
      }
      case Message::Kind::Text: {
        last_activity_ = clock_.now();
        const auto type = parse_msg_type(m.payload_text());
        if (!type) co_return std::nullopt;
        if (*type == "agent_gone") {
          relay_leg_log()->warn("Received agent_gone, reconnecting...");
          co_return false;
        }
        if (*type == "peer_gone") {
          const Step left = co_await on_app_left();
          co_return left;
        }
        if (*type == "p2p_demoted") {
          co_await direct_.on_app_demoted();
        } else if (type->starts_with("p2p_")) {
          std::string text(m.payload_text());
          co_await direct_.to_negotiation(std::move(text));
        }
        co_return std::nullopt;
      }
      case Message::Kind::Ping:
        // The WebSocket layer has already answered it.
        last_activity_ = clock_.now();
        co_return std::nullopt;
      case Message::Kind::Pong:
        store_rtt_of_pong(url_, client_.leg_id, m.payload, clock_);
        co_return std::nullopt;
      case Message::Kind::Close:
        relay_leg_log()->info("Relay disconnected");
        co_return false;
    }
    co_return std::nullopt;
  }

  static Step forward_end(LocalSocket::SendResult sent) {
    switch (sent) {
      case LocalSocket::SendResult::Sent:
        return std::nullopt;
      case LocalSocket::SendResult::Failed:
        relay_leg_log()->info("Local WS closed while forwarding App data");
        return false;
      case LocalSocket::SendResult::TimedOut:
        relay_leg_log()->warn("Local WS backpressure >10s (server read loop stalled?) \u2014 forcing relay re-register");
        return false;
    }
    return false;
  }

  Awaitable<Step> on_local() {
    auto item = local_.incoming().try_recv();
    if (!item) {
      if (!local_.incoming().is_finished()) co_return std::nullopt;
      LocalItem ended;
      ended.kind = LocalItem::Kind::Closed;
      item.emplace(std::move(ended));
    }
    switch (item->kind) {
      case LocalItem::Kind::Other:
        co_return std::nullopt;
      case LocalItem::Kind::Binary: {
        const Step step = co_await from_server(std::move(item->data));
        co_return step;
      }
      case LocalItem::Kind::Closed:
        if (awaiting_next_app_) {
          relay_leg_log()->info(
              "Local WS closed while waiting for next App (likely Noise idle timeout); recycling local_ws, keeping relay");
          const bool recycled = co_await recycle_local_ws(local_, "awaiting-app-idle", client_.local_port, env_);
          if (recycled) co_return std::nullopt;
          co_return false;
        }
        relay_leg_log()->info("Local WS disconnected");
        co_return false;
      case LocalItem::Kind::Failed:
        if (awaiting_next_app_) {
          relay_leg_log()->info("Local WS error while waiting for next App: {}; recycling local_ws, keeping relay", item->error);
          const bool recycled = co_await recycle_local_ws(local_, "awaiting-app-error", client_.local_port, env_);
          if (recycled) co_return std::nullopt;
          co_return false;
        }
        relay_leg_log()->error("Local WS error: {}", item->error);
        co_return false;
    }
    co_return std::nullopt;
  }

  // A frame of the session server: over the direct path while it is up, and over the relay unless the
  // direct path alone carries it.
  Awaitable<Step> from_server(Buffer frame) {
    if (frame.size() == 0) co_return std::nullopt;
    const ByteView view = frame.view();
    if (is_agent_hello(view)) report_.authenticated = true;
    if (is_latency_pong(view)) {
      const bool reliable = view[0] == 2 && korvel::p2p::is_reliable_frame(view[1]);
      relay_leg_log()->info("LatencyPong outbound: p2p_up={} reliable={}", direct_.up(), reliable);
    }
    if (direct_.up()) {
      const bool relay_too = co_await direct_.send_server_frame(frame);
      if (!relay_too) co_return std::nullopt;
    }
    co_return to_relay(std::move(frame));
  }

  // A frame that arrived over the direct path, for the session server.
  Awaitable<Step> on_direct_frame() {
    auto frame = direct_.take_frame();
    if (!frame) co_return std::nullopt;
    if (frame->is_v2 && frame->kind == 0x37) relay_leg_log()->info("LatencyPing arrived via P2P");
    Buffer bytes = std::move(frame->bytes);
    const auto sent = co_await local_.send_binary(std::move(bytes), clock_, kLocalSendLimit);
    switch (sent) {
      case LocalSocket::SendResult::Sent:
        co_return std::nullopt;
      case LocalSocket::SendResult::Failed:
        relay_leg_log()->info("Local WS closed during P2P forward");
        co_return false;
      case LocalSocket::SendResult::TimedOut:
        relay_leg_log()->warn("Local WS backpressure >10s on P2P forward \u2014 forcing relay re-register");
        co_return false;
    }
    co_return false;
  }

  Step to_relay(Buffer frame) {
    const ByteView view = frame.view();
    const std::uint8_t traffic_class = is_media_frame(view) ? tarvo_flow::kClassMedia : tarvo_flow::kClassBulk;
    const TimePoint now = clock_.now();
    ++report_.frames_relayed;
    auto sent = sender_.try_send_at(Message::binary(std::move(frame)), traffic_class, now);
    if (sent) return std::nullopt;
    if (sent.error().reason == FlowSendFailure::Full && traffic_class == tarvo_flow::kClassMedia) {
      RELAY_MEDIA_BACKPRESSURE.fetch_add(1, std::memory_order_relaxed);
      hold_media(std::move(sent.error().message), now);
      return std::nullopt;
    }
    relay_leg_log()->warn("Relay outbound budget exhausted/closed; rebuilding session");
    return false;
  }

  void hold_media(Message message, TimePoint first_offered) {
    const std::size_t size = message.size();
    pending_.emplace(PendingMedia{std::move(message), first_offered});
    media_room_ = spawn(executor_, wait_media_room(sender_, size));
  }

  Step on_media_room() {
    PendingMedia media = std::move(*pending_);
    pending_.reset();
    if (whole_seconds(clock_.now() - media.first_offered) >= whole_seconds(kPendingMediaAge)) {
      relay_leg_log()->warn("Pending relay media expired; rebuilding session");
      return false;
    }
    auto sent = sender_.try_send_at(std::move(media.message), tarvo_flow::kClassMedia, media.first_offered);
    if (sent) return std::nullopt;
    if (sent.error().reason == FlowSendFailure::Full) {
      hold_media(std::move(sent.error().message), media.first_offered);
      return std::nullopt;
    }
    return false;
  }

  Awaitable<Step> on_tick() {
    const TimePoint now = clock_.now();
    if (pending_ && whole_seconds(now - pending_->first_offered) >= whole_seconds(kPendingMediaAge)) {
      relay_leg_log()->warn("Pending relay media exceeded age budget; rebuilding session");
      co_return false;
    }
    refresh_leg(url_);
    const std::uint64_t idle = whole_seconds(now - last_activity_);
    const bool p2p_standby = direct_.up();
    if (co_await direct_.on_tick(awaiting_next_app_)) last_activity_ = clock_.now();
    const std::uint64_t ping_after = p2p_standby ? 15 : 45;
    const std::uint64_t give_up_after = p2p_standby ? 300 : 180;
    if (idle >= give_up_after) {
      relay_leg_log()->warn("Relay keepalive timeout (idle {}s, p2p_standby={}), forcing reconnect", idle, p2p_standby);
      co_return false;
    }
    if (idle >= ping_after) {
      if (!relay_.send(Message::ping(keepalive_payload()))) {
        relay_leg_log()->warn("Relay keepalive ping failed");
        co_return false;
      }
      relay_leg_log()->debug("Keepalive ping sent (relay idle {}s, p2p_standby={})", idle, p2p_standby);
    }
    if (now - last_probe_ >= kProbeSpacing) {
      last_probe_ = now;
      (void)relay_.send(Message::ping(probe_payload(now_epoch_ms(clock_))));
    }
    co_return std::nullopt;
  }

  Awaitable<Step> on_app_left() {
    if (pending_ || sender_.pending_data_bytes() != 0) {
      relay_leg_log()->info("Peer left with in-flight ciphertext; rebuilding bridge");
      co_return false;
    }
    relay_leg_log()->info("App disconnected (peer_gone), recycling local_ws for next App");
    co_await direct_.on_app_left();
    const bool recycled = co_await recycle_local_ws(local_, "peer_gone", client_.local_port, env_);
    if (!recycled) co_return false;
    awaiting_next_app_ = true;
    if (!reselect_allowed_) co_return std::nullopt;
    const Step debounced = co_await debounce_app_rematch();
    co_return debounced;
  }

  enum class Debounce : std::uint8_t { AppBack, Elapsed, Abort };

  // The app-gone debounce: relay messages only, for 3 s (restarted by a second "peer_gone").
  Awaitable<Step> debounce_app_rematch() {
    const Debounce result = co_await debounce();
    switch (result) {
      case Debounce::AppBack:
        awaiting_next_app_ = false;
        client_.acquire_bridge_for_match();
        direct_.on_app_back();
        co_return std::nullopt;
      case Debounce::Elapsed:
        reselect_result_ = true;
        relay_leg_log()->info("App-gone debounce elapsed, offering preference reselect");
        co_return true;
      case Debounce::Abort:
        co_return false;
    }
    co_return false;
  }

  Awaitable<Debounce> debounce() {
    TimePoint deadline = clock_.now() + kAppGoneDebounce;
    for (;;) {
      if (clock_.now() >= deadline) co_return Debounce::Elapsed;
      Deadline until(clock_, deadline);
      const std::size_t which = co_await first_ready(relay_, until);
      if (which == 1) continue;
      auto item = co_await relay_.next();
      if (!item) {
        relay_leg_log()->info("Relay disconnected during reselect debounce");
        co_return Debounce::Abort;
      }
      if (!*item) {
        relay_leg_log()->error("Relay WS error during reselect debounce: {}", item->error());
        co_return Debounce::Abort;
      }
      Message& m = **item;
      switch (m.kind) {
        case Message::Kind::Binary: {
          last_activity_ = clock_.now();
          ++report_.frames_relayed;
          const auto sent = co_await local_.send_binary(std::move(m.payload), clock_, kLocalSendLimit);
          if (sent == LocalSocket::SendResult::Sent) co_return Debounce::AppBack;
          if (sent == LocalSocket::SendResult::Failed) {
            relay_leg_log()->info("Local WS closed during reselect debounce");
          } else {
            relay_leg_log()->warn("Local WS backpressure >10s (server read loop stalled?) \u2014 forcing relay re-register");
          }
          co_return Debounce::Abort;
        }
        case Message::Kind::Text: {
          last_activity_ = clock_.now();
          const auto type = parse_msg_type(m.payload_text());
          if (!type) break;
          if (*type == "peer_gone") {
            deadline = clock_.now() + kAppGoneDebounce;
          } else if (*type == "agent_gone") {
            relay_leg_log()->warn("Received agent_gone during reselect debounce");
            co_return Debounce::Abort;
          } else if (type->starts_with("p2p_")) {
            std::string text(m.payload_text());
          co_await direct_.to_negotiation(std::move(text));
            co_return Debounce::AppBack;
          }
          break;
        }
        case Message::Kind::Ping:
          last_activity_ = clock_.now();
          break;
        case Message::Kind::Pong:
          break;
        case Message::Kind::Close:
          relay_leg_log()->info("Relay disconnected during reselect debounce");
          co_return Debounce::Abort;
      }
    }
  }

  const TunnelClient& client_;
  const TunnelEnv& env_;
  Clock& clock_;
  const std::string& url_;
  const bool reselect_allowed_;
  BufferedSocket& relay_;
  tarvo_flow::Sender sender_;
  LocalSocket local_;
  Interval tick_;
  Executor executor_;
  FairOrder order_;
  std::optional<PendingMedia> pending_;
  JoinHandle<void> media_room_;  // waits for room for `pending_`
  TimePoint last_activity_;
  TimePoint last_probe_;
  LegReport& report_;
  bool awaiting_next_app_ = false;
  bool reselect_result_ = false;
  // Released before the sockets at the bridge's end.
  DirectPath direct_;
};

// "Relay closed before match: {}" shows the close frame, or None when the relay sent none.
std::string close_frame_text(const Message& close) {
  if (!close.close_code) return "None";
  return "Some(CloseFrame { code: " + std::to_string(*close.close_code) + ", reason: \"" +
         relay_text_for_log(close.payload_text()) + "\" })";
}

// What the leg registers with: the raw token, or the routing key of the agent and its pinned app.
std::string register_text(const TunnelClient& client) {
  if (client.is_bootstrap) {
    relay_leg_log()->info("Bootstrap leg: registering with raw token key (fallback entry for displaced devices)");
    return register_message("token", client.token);
  }
  if (client.pairing_store) {
    if (const auto app = client.pairing_store->load()) {
      relay_leg_log()->info("Registering with matchmaking routing key (token hidden from relay)");
      return register_message("matchmaking_id", routing_key_hex(client.agent_public_key, *app));
    }
  }
  relay_leg_log()->info("Registering with raw token (no paired app pubkey yet)");
  return register_message("token", client.token);
}

}  // namespace

Awaitable<Expected<bool>> TunnelClient::connect_and_relay(std::string url, bool reselect_allowed,
                                                          LegReport* report) const {
  const TunnelEnv& env = env_of(*this);
  Clock& clock = *env.clock;
  const std::string masked = redact_relay_url(url);
  relay_leg_log()->info("Connecting to relay: {}", masked);
  BridgeLeaseDropGuard lease_guard(bridge_lease, leg_id);
  ActiveRelayBridgeScope active_scope(leg_id);

  auto connected = co_await timeout(clock, kRelayConnectLimit, connect_relay_wss(url, env.relay_net));
  if (!connected) co_return unexpected(Error("Relay WSS handshake timed out (>30s) for " + masked));
  if (!*connected) co_return unexpected(std::move(*connected).error().context("Failed to connect to relay server " + masked));
  const auto ex = co_await boost::asio::this_coro::executor;
  BufferedSocket relay(std::move(**connected), ex, env.clock);

  // Register.
  const std::string registration = register_text(*this);
  if (auto sent = relay.send(Message::text(registration)); !sent) co_return unexpected(std::move(sent).error());
  set_state(kTunnelStateWaitingForMatch);
  relay_leg_log()->info("Register sent, waiting for Matched...");
  LegGuard leg_guard(url);
  TimePoint last_activity = clock.now();
  Interval tick(clock, kHandshakeTick);
  (void)tick.try_tick();
  TimePoint last_probe = clock.now();
  FairOrder order;

  // Wait for the match.
  for (bool matched = false; !matched;) {
    const std::size_t which = co_await first_ready_fair(order, relay, tick);
    if (which == 1) {
      if (!tick.try_tick()) continue;
      const TimePoint now = clock.now();
      refresh_leg(url);
      if (take_reregister_request()) {
        relay_leg_log()->info("Pairing pin replaced: re-registering relay leg with new routing key");
        co_return unexpected(Error("pairing re-pin, re-register"));
      }
      if (now - last_probe >= kProbeSpacing) {
        last_probe = now;
        (void)relay.send(Message::ping(probe_payload(now_epoch_ms(clock))));
      }
      const std::uint64_t idle = whole_seconds(now - last_activity);
      if (idle >= 300) {
        relay_leg_log()->warn("Handshake keepalive timeout (idle {}s), forcing reconnect", idle);
        co_return unexpected(Error("Handshake half-open, will reconnect"));
      }
      if (idle >= 30) {
        if (!relay.send(Message::ping(keepalive_payload()))) {
          relay_leg_log()->warn("Handshake keepalive ping failed");
          co_return unexpected(Error("Handshake ping failed"));
        }
        relay_leg_log()->debug("Handshake keepalive ping sent (idle {}s)", idle);
      }
      continue;
    }
    auto item = co_await relay.next();
    if (!item) co_return unexpected(Error("Relay connection lost before match"));
    if (!*item) co_return unexpected(Error("Relay WS error: " + item->error().to_string()));
    Message& m = **item;
    switch (m.kind) {
      case Message::Kind::Text: {
        last_activity = clock.now();
        const auto type = parse_msg_type(m.payload_text());
        if (!type) {
          relay_leg_log()->debug("Unparseable Text frame during handshake: {}", relay_text_for_log(m.payload_text()));
        } else if (*type == "matched") {
          matched = true;
        } else if (*type == "error") {
          const std::string reason = parse_msg_reason(m.payload_text()).value_or("unknown");
          co_return unexpected(Error("Relay error: " + relay_text_for_log(reason)));
        } else {
          relay_leg_log()->debug("Ignoring signaling type '{}' during handshake", relay_text_for_log(*type));
        }
        break;
      }
      case Message::Kind::Binary:
        last_activity = clock.now();
        relay_leg_log()->debug("Ignoring Binary frame during handshake");
        break;
      case Message::Kind::Ping:
        // The WebSocket layer has already answered it.
        last_activity = clock.now();
        break;
      case Message::Kind::Pong:
        store_rtt_of_pong(url, leg_id, m.payload, clock);
        break;
      case Message::Kind::Close:
        co_return unexpected(Error("Relay closed before match: " + close_frame_text(m)));
    }
  }

  // The match.
  acquire_bridge_for_match();
  set_active_relay_url(url, leg_id);
  active_scope.set(url);
  relay_leg_log()->info("Relay matched! Starting bridge to local WS");
  BridgeOwnerGuard owner_guard(bridge_lease, tunnel_state, leg_id);
  auto local = co_await open_local(local_port, env);
  if (!local) co_return unexpected(std::move(local).error());

  bool reselect = false;
  {
    LegReport unused;
    LegReport& carried = report ? *report : unused;
    carried.bridged = true;
    carried.bridge_start = clock.now();
    Bridge bridge(*this, env, url, reselect_allowed, relay, std::move(*local), carried, ex);
    reselect = co_await bridge.run();
  }
  co_return reselect;
}

}  // namespace korvel::core::tunnel
