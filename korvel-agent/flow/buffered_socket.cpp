// GCC 12 false positive inside a coroutine frame of the runtime kit (a variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/flow/buffered_socket.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/net/relay_connect.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"

namespace tarvo_flow {

namespace {

using korvel::core::CancellationToken;
using korvel::core::Error;
using korvel::core::Expected;
using korvel::core::RelayConnection;
using korvel::core::WsControl;
using korvel::core::WsKind;
using Incoming = BufferedSocket::Incoming;

// Messages read ahead of the consumer.
constexpr std::size_t kReadAhead = 16;

auto buffered_socket_log() { return korvel::core::logger("tarvo_flow"); }

using Flag = std::shared_ptr<std::atomic<bool>>;

class ConnectionWriteHalf final : public WriteHalf {
 public:
  // `closing` is raised once this side starts the closing handshake.
  ConnectionWriteHalf(std::shared_ptr<RelayConnection> connection, Flag closing)
      : connection_(std::move(connection)), closing_(std::move(closing)) {}

  Awaitable<Expected<void>> send(const Message& message) override {
    switch (message.kind) {
      case Message::Kind::Text:
        co_return co_await connection_->write(WsKind::Text, message.payload.view());
      case Message::Kind::Binary:
        co_return co_await connection_->write(WsKind::Binary, message.payload.view());
      case Message::Kind::Ping:
        co_return co_await connection_->ping(message.payload.view());
      case Message::Kind::Pong:
        co_return co_await connection_->pong(message.payload.view());
      case Message::Kind::Close: {
        closing_->store(true);
        std::string reason(message.payload_text());
        co_return co_await connection_->close(message.close_code.value_or(0), std::move(reason));
      }
    }
    co_return korvel::core::unexpected(Error("unknown message kind"));
  }
  Awaitable<void> close() override {
    closing_->store(true);
    (void)co_await connection_->close();
  }
  void abort() override { connection_->abort(); }

 private:
  std::shared_ptr<RelayConnection> connection_;
  Flag closing_;
};

// Ready when the token has fired or the incoming queue has something (or has ended).
class StreamReady final : public korvel::core::detail::Readiness {
 public:
  StreamReady(CancellationToken token, korvel::core::Receiver<Incoming>* incoming)
      : token_(std::move(token)), incoming_(incoming) {}
  bool ready() override { return token_.ready_source().ready() || incoming_->ready_source().ready(); }
  void subscribe(const std::shared_ptr<korvel::core::detail::Parker>& parker) override {
    token_.ready_source().subscribe(parker);
    incoming_->ready_source().subscribe(parker);
  }
  void unsubscribe(const korvel::core::detail::Parker* parker) override {
    token_.ready_source().unsubscribe(parker);
    incoming_->ready_source().unsubscribe(parker);
  }

 private:
  CancellationToken token_;
  korvel::core::Receiver<Incoming>* incoming_;
};

// The connection's one reader: every message into `out`, pings and pongs on the side, then Close (the peer's,
// or the end of a closing handshake this side started: `closing`) or the read error, and the end.
Awaitable<void> read_connection(std::shared_ptr<RelayConnection> connection, Flag closing,
                                korvel::core::Sender<Incoming> out) {
  auto close_seen = std::make_shared<std::atomic<bool>>(false);
  auto on_control = [out, close_seen](WsControl kind, std::string_view payload) {
    if (kind == WsControl::Close) {
      close_seen->store(true);
      return;
    }
    auto bytes = korvel::core::Buffer::copy_of({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    Incoming item(kind == WsControl::Ping ? Message::ping(std::move(bytes)) : Message::pong(std::move(bytes)));
    (void)out.try_send(std::move(item));
  };
  connection->set_control_callback(std::move(on_control));
  struct Unhook {
    std::shared_ptr<RelayConnection> connection;
    ~Unhook() { connection->set_control_callback(nullptr); }
  } unhook{connection};
  for (;;) {
    auto read = co_await connection->read();
    if (!read) {
      const bool closed = close_seen->load() || closing->load();
      Incoming last = Incoming(korvel::core::unexpected(read.error()));
      if (closed) {
        const auto frame = connection->peer_close();
        last = Incoming(frame ? Message::close(frame->first, frame->second) : Message::close());
      }
      (void)co_await out.send(std::move(last));
      co_return;
    }
    if (read->dropped_text_bytes > 0) {
      buffered_socket_log()->warn("Relay text of {} bytes dropped (longer than {} bytes)", read->dropped_text_bytes,
                                  korvel::core::kRelayTextMax);
      continue;
    }
    Incoming item(read->kind == WsKind::Text ? Message::text(std::move(read->data))
                                             : Message::binary(std::move(read->data)));
    auto sent = co_await out.send(std::move(item));
    if (!sent) co_return;
  }
}

Error broken_pipe() { return Error(std::strerror(EPIPE)); }

}  // namespace

std::shared_ptr<WriteHalf> connection_write_half(std::shared_ptr<RelayConnection> connection) {
  return std::make_shared<ConnectionWriteHalf>(std::move(connection), std::make_shared<std::atomic<bool>>(false));
}

struct BufferedSocket::State {
  std::shared_ptr<RelayConnection> connection;
  Sender sender;
  CancellationToken token;
  korvel::core::JoinHandle<void> writer;
  korvel::core::Receiver<Incoming> incoming;
  korvel::core::JoinHandle<void> reader;
  std::unique_ptr<StreamReady> stream_ready;
};

BufferedSocket::BufferedSocket(RelayConnection connection, korvel::core::Executor executor,
                               std::shared_ptr<Clock> clock) {
  auto shared = std::make_shared<RelayConnection>(std::move(connection));
  auto closing = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = channel(clock);
  auto [incoming_tx, incoming_rx] = korvel::core::channel<Incoming>(kReadAhead);
  state_ = std::make_unique<State>(State{shared, std::move(tx), CancellationToken(), {}, std::move(incoming_rx), {}, {}});
  state_->writer =
      korvel::core::spawn(executor, write_packets(std::make_shared<ConnectionWriteHalf>(shared, closing), std::move(rx),
                                                  state_->token, clock));
  state_->reader = korvel::core::spawn(executor, read_connection(shared, closing, std::move(incoming_tx)));
  state_->stream_ready = std::make_unique<StreamReady>(state_->token, &state_->incoming);
}

BufferedSocket::BufferedSocket(BufferedSocket&&) noexcept = default;

BufferedSocket& BufferedSocket::operator=(BufferedSocket&& other) noexcept {
  if (this != &other) {
    BufferedSocket released(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

BufferedSocket::~BufferedSocket() {
  if (!state_) return;
  state_->token.cancel();
  state_->writer.abort();
  state_->connection->abort();
}

Sender BufferedSocket::sender() const { return state_->sender; }

Awaitable<std::optional<BufferedSocket::Incoming>> BufferedSocket::next() {
  State& st = *state_;
  for (;;) {
    if (st.token.is_cancelled()) co_return std::nullopt;
    if (auto item = st.incoming.try_recv()) co_return std::move(*item);
    if (st.incoming.is_finished()) co_return std::nullopt;
    co_await korvel::core::first_ready(st.token, st.incoming);
  }
}

korvel::core::detail::Readiness& BufferedSocket::ready_source() { return *state_->stream_ready; }

bool BufferedSocket::ready() const { return !state_->sender.is_closed(); }

Expected<void> BufferedSocket::send(Message message) {
  if (state_->sender.is_closed()) return korvel::core::unexpected(broken_pipe());
  const std::uint8_t traffic_class = message.kind == Message::Kind::Binary ? kClassBulk : kClassControl;
  if (!state_->sender.try_send(std::move(message), traffic_class)) return korvel::core::unexpected(broken_pipe());
  return {};
}

}  // namespace tarvo_flow
