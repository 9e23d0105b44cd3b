// The session server's sockets: the dual-stack bind, the accept loop with one task per connection, the
// WebSocket upgrade, and the WebSocket port that the session reads and writes through.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/session/connection.hpp"
#include "korvel-agent/session/peer_source.hpp"
#include "korvel-agent/session/server.hpp"

namespace korvel::core {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

auto server_net_log() { return logger("core::server"); }

constexpr Duration kAcceptBackoff = std::chrono::milliseconds(250);
constexpr int kListenBacklog = 128;

std::string os_error(const char* what, int err) {
  return fmt::format("{}: {} (os error {})", what, std::strerror(err), err);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

// ---- WebSocket port --------------------------------------------------------------------------------------

// One upgraded connection. Every operation on the stream runs on the connection's strand, so the reader and
// the writer never touch the stream at the same time. The waiting side never forwards its cancellation into
// an operation (a cancelled WebSocket read can leave the stream unusable): limits are deadlines of the clock,
// and ending the connection closes the socket, which ends whatever is pending.
class BeastPort final : public WsPort, public std::enable_shared_from_this<BeastPort> {
 public:
  BeastPort(tcp::socket socket, std::shared_ptr<Clock> clock) : ws_(std::move(socket)), clock_(std::move(clock)) {
    ws_.read_message_max(kMaxWsMessage);
    ws_.auto_fragment(false);
    ws_.binary(true);
  }

  enum class Upgrade : std::uint8_t { Done, Cancelled, TimedOut };

  // The server side of the upgrade, without checks of headers, path or origin, until `deadline`; Cancelled
  // when `token` fired first.
  Awaitable<Expected<Upgrade>> accept(const CancellationToken& token, TimePoint deadline) {
    auto self = shared_from_this();
    auto registration = token.on_cancel([self] { self->shutdown(); });
    auto timer = at_deadline(deadline, [](BeastPort& port) {
      port.accept_timed_out_.store(true);
      port.close_socket();
    });
    const auto ec = co_await on_strand(do_accept(self));
    timer->cancel();
    if (token.is_cancelled()) co_return Upgrade::Cancelled;
    if (accept_timed_out_.load()) co_return Upgrade::TimedOut;
    if (ec) co_return unexpected(Error(ec.message()));
    co_return Upgrade::Done;
  }

  Awaitable<void> run_reader(Sender<WsMessage> out) override {
    auto self = shared_from_this();
    co_await on_strand(read_loop(self, std::move(out)));
  }

  Awaitable<WriteOutcome> write_binary(Buffer message, TimePoint deadline) override {
    auto self = shared_from_this();
    co_return co_await on_strand(do_write(self, std::move(message), deadline));
  }

  Awaitable<void> close(TimePoint deadline) override {
    auto self = shared_from_this();
    co_await on_strand(do_close(self, deadline));
  }

  void shutdown() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
  }

 private:
  // Runs `op` on the strand and waits for its end; the waiter's cancellation is not passed on.
  template <class T>
  Awaitable<T> on_strand(Awaitable<T> op) {
    co_return co_await asio::co_spawn(ws_.get_executor(), std::move(op),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }

  void close_socket() {
    error_code ignored;
    auto& socket = ws_.next_layer();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Calls `expire` on the strand at `deadline`, unless the returned timer is cancelled first.
  std::shared_ptr<ClockTimer> at_deadline(TimePoint deadline, std::function<void(BeastPort&)> expire) {
    std::weak_ptr<BeastPort> weak = weak_from_this();
    auto executor = ws_.get_executor();
    return clock_->schedule(executor, deadline, [weak, executor, expire = std::move(expire)] {
      if (auto self = weak.lock()) asio::post(executor, [self, expire] { expire(*self); });
    });
  }

  static Awaitable<error_code> do_accept(std::shared_ptr<BeastPort> self) {
    error_code ec;
    co_await self->ws_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  static Awaitable<WriteOutcome> do_write(std::shared_ptr<BeastPort> self, Buffer message, TimePoint deadline) {
    const std::uint64_t id = ++self->write_id_;
    self->write_timed_out_ = false;
    auto timer = self->at_deadline(deadline, [id](BeastPort& port) {
      if (port.write_id_ != id || !port.writing_) return;
      port.write_timed_out_ = true;
      port.write_cancel_.emit(asio::cancellation_type::terminal);
    });
    self->writing_ = true;
    error_code ec;
    co_await self->ws_.async_write(
        asio::buffer(message.data(), message.size()),
        asio::bind_cancellation_slot(self->write_cancel_.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    self->writing_ = false;
    timer->cancel();
    if (self->write_timed_out_) co_return WriteOutcome{WriteOutcome::Status::TimedOut, {}};
    if (ec) co_return WriteOutcome{WriteOutcome::Status::Failed, ec.message()};
    co_return WriteOutcome{};
  }

  static Awaitable<void> do_close(std::shared_ptr<BeastPort> self, TimePoint deadline) {
    auto timer = self->at_deadline(deadline, [](BeastPort& port) { port.close_socket(); });
    error_code ec;
    co_await self->ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    timer->cancel();
  }

  static Awaitable<void> read_loop(std::shared_ptr<BeastPort> self, Sender<WsMessage> out) {
    auto& ws = self->ws_;
    // Control frames do not complete a read; they are reported on the side (and dropped when there is no room).
    auto on_control = [out](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) (void)out.try_send(WsMessage::of(WsMessage::Kind::Ping));
      if (kind == websocket::frame_type::pong) (void)out.try_send(WsMessage::of(WsMessage::Kind::Pong));
    };
    ws.control_callback(std::move(on_control));
    struct ResetCallback {
      websocket::stream<tcp::socket>& ws;
      ~ResetCallback() { ws.control_callback(); }
    } reset{ws};
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      WsMessage message;
      if (ec == websocket::error::closed) {
        message = WsMessage::of(WsMessage::Kind::Close);
      } else if (ec == asio::error::eof) {
        message = WsMessage::of(WsMessage::Kind::End);
      } else if (ec) {
        message = WsMessage::failure(ec.message());
      } else {
        const auto bytes = buffer.cdata();
        auto data = Buffer::copy_of({static_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        buffer.consume(buffer.size());
        message = ws.got_text() ? WsMessage{WsMessage::Kind::Text, std::move(data), {}} : WsMessage::binary(std::move(data));
      }
      const bool last = ec.failed();
      auto sent = co_await out.send(std::move(message));
      if (!sent || last) break;
    }
  }

  websocket::stream<tcp::socket> ws_;
  std::shared_ptr<Clock> clock_;
  // Touched on the strand only.
  asio::cancellation_signal write_cancel_;
  std::uint64_t write_id_ = 0;
  bool writing_ = false;
  bool write_timed_out_ = false;
  std::atomic<bool> accept_timed_out_{false};
};

// ---- Connections -----------------------------------------------------------------------------------------

// Counts one connection for the server while it exists.
struct LiveConnection {
  explicit LiveConnection(Server& s) : server(s) { ++server.live_connections_counter(); }
  ~LiveConnection() { --server.live_connections_counter(); }
  Server& server;
};

// Up to the handshake, then the session. Errors only from the upgrade; a session ended for recovery gives
// the reason.
Awaitable<Expected<std::optional<std::string>>> handle_connection(std::shared_ptr<Server> server,
                                                                  std::shared_ptr<BeastPort> port,
                                                                  ConnectionStart& start, CancellationToken token) {
  using Ended = std::optional<std::string>;
  auto upgraded = co_await port->accept(token, start.deadline);
  if (!upgraded || *upgraded != BeastPort::Upgrade::Done) port->shutdown();
  if (!upgraded) {
    if (start.pending.evicted()) co_return Ended();
    co_return unexpected(std::move(upgraded).error().context("WebSocket upgrade failed"));
  }
  if (*upgraded == BeastPort::Upgrade::TimedOut) {
    if (start.lines.line(UnauthenticatedLog::End::TimedOut)) server_net_log()->warn("WebSocket upgrade timed out (>20s)");
    co_return Ended();
  }
  if (*upgraded == BeastPort::Upgrade::Cancelled) co_return Ended();
  start.pending.advance(PendingConnections::Stage::Upgraded);

  auto inbound = channel<WsMessage>(kInboundCapacity);
  auto& rx = inbound.second;
  auto reading = port->run_reader(std::move(inbound.first));
  auto reader = spawn(server->runtime().executor, std::move(reading), CancellationToken());
  auto recovery = co_await serve_connection(server, port, rx, start, token);
  // Closing the socket and the channel ends the reader on its own.
  port->shutdown();
  rx.close();
  co_await reader.join();
  co_return recovery;
}

Awaitable<void> connection_task(std::shared_ptr<Server> server, std::shared_ptr<BeastPort> port, ConnectionStart start,
                                CancellationToken token) {
  LiveConnection live(*server);
  auto handling = handle_connection(server, std::move(port), start, std::move(token));
  auto result = co_await std::move(handling);
  // Closings to make room are summed up per burst; lines of connections that did not authenticate are bounded.
  if (start.pending.evicted()) {
    start.lines.ends(UnauthenticatedLog::End::MadeRoom);
    server_net_log()->debug("Connection from {} closed to make room for newer connections", start.peer);
  } else if (!result) {
    if (start.lines.line()) server_net_log()->warn("Connection from {} error: {}", start.peer, result.error());
  } else if (*result) {
    server_net_log()->warn("Connection from {} closed for recovery ({})", start.peer, **result);
  } else if (start.lines.line()) {
    server_net_log()->info("Connection from {} closed cleanly", start.peer);
  }
  start.lines = UnauthenticatedLog::Connection();  // counted while the connection still counts as live
}

// ---- Listener --------------------------------------------------------------------------------------------

// Binds the listener: dual-stack when possible, else IPv4 only; or serves on a socket bound already.
Awaitable<Expected<std::shared_ptr<tcp::acceptor>>> bind_listener(Server& server) {
  const std::uint16_t port = server.config().port;
  auto acceptor = std::make_shared<tcp::acceptor>(server.runtime().executor);

  if (ListenerSocket adopted = server.take_adopted_listener(); adopted.valid()) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const bool v6 = ::getsockname(adopted.fd(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                    address.ss_family == AF_INET6;
    error_code ec;
    acceptor->assign(v6 ? tcp::v6() : tcp::v4(), adopted.fd(), ec);
    if (!ec) {
      adopted.release();
      server_net_log()->info("WebSocket server listening on port {} ({})", acceptor->local_endpoint().port(),
                  v6 ? "dual-stack IPv4+IPv6" : "IPv4 only");
      co_return acceptor;
    }
    server_net_log()->debug("the listening socket made at start-up cannot be used ({}); binding again", ec.message());
    acceptor = std::make_shared<tcp::acceptor>(server.runtime().executor);
  }

  auto bind = [bind = server.dual_stack_bind(), port] { return bind(port); };
  auto bound = co_await server.runtime().blocking->run(std::move(bind));
  Error dual_stack_error;
  if (bound && *bound) {
    error_code ec;
    acceptor->assign(tcp::v6(), **bound, ec);
    if (!ec) {
      server_net_log()->info("WebSocket server listening on port {} (dual-stack IPv4+IPv6)", acceptor->local_endpoint().port());
      co_return acceptor;
    }
    ::close(**bound);
    dual_stack_error = Error(ec.message());
  } else {
    dual_stack_error = bound ? bound->error() : bound.error();
  }
  server_net_log()->debug("dual-stack TCP bind failed ({}); using IPv4-only", dual_stack_error);

  const std::vector<tcp::endpoint> candidates = {tcp::endpoint(asio::ip::address_v4::any(), port)};
  std::optional<Error> last;
  for (const auto& endpoint : candidates) {
    error_code ec;
    acceptor = std::make_shared<tcp::acceptor>(server.runtime().executor);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(kListenBacklog, ec);
    if (!ec) {
      server_net_log()->info("WebSocket server listening on port {} (IPv4 only)", acceptor->local_endpoint().port());
      co_return acceptor;
    }
    last = Error(ec.message());
  }
  co_return unexpected(last ? *last : Error("could not resolve to any address"));
}

// Accepts connections one after another and starts a connection task for each; an accept error is logged and
// retried after a pause.
Awaitable<void> accept_loop(std::shared_ptr<Server> server, std::shared_ptr<tcp::acceptor> acceptor,
                            TaskSet& connections, CancellationToken token) {
  const auto& runtime = server->runtime();
  for (;;) {
    tcp::socket socket(asio::make_strand(runtime.executor));
    error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // the listener is closing
    if (ec) {
      server_net_log()->error("TCP accept failed ({}); retrying after backoff", ec.message());
      co_await sleep_for(*runtime.clock, kAcceptBackoff);
      continue;
    }
    error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    const TimePoint now = runtime.clock->now();
    ConnectionStart start;
    start.peer = peer_ec ? std::string(kUnknownPeer) : endpoint_text(remote);
    start.source = peer_ec ? PeerSource::single(std::string(kUnknownPeer)) : peer_source(remote.address());
    if (server->paired_addresses().contains(start.source.address, now)) {
      start.source = PeerSource::paired_app_at(start.source.address);
    }
    start.lines = server->unauthenticated_log().connection(start.source.network);
    // The time limit of the handshake runs from here, the upgrade included.
    start.deadline = now + kHandshakeLimit;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto port = std::make_shared<BeastPort>(std::move(socket), runtime.clock);
    std::weak_ptr<BeastPort> weak = port;
    auto close = [weak, closed = start.closed] {
      closed.cancel();
      if (auto p = weak.lock()) p->shutdown();
    };
    start.pending = server->pending_connections().admit(start.source, std::move(close));
    auto task = connection_task(server, std::move(port), std::move(start), token);
    connections.spawn(std::move(task));
  }
}

Awaitable<Expected<void>> serve(std::shared_ptr<Server> server, CancellationToken token) {
  auto listener = co_await bind_listener(*server);
  if (!listener) co_return unexpected(std::move(listener).error());
  auto acceptor = std::move(*listener);
  server->set_listening_port(acceptor->local_endpoint().port());

  const auto& runtime = server->runtime();
  TaskSet connections(runtime.executor);
  auto accepting = accept_loop(server, acceptor, connections, token);
  auto acceptor_task = spawn(runtime.executor, std::move(accepting), CancellationToken());

  for (;;) {
    const auto which = co_await first_ready(token, connections);
    if (which == 0) break;
    // A connection ended; a task that failed is reported here, the rest go on.
    if (auto ended = connections.try_join_next(); ended && !ended->result) {
      server_net_log()->error("Connection task ended abnormally: {}", ended->result.error().to_string());
    }
  }

  server_net_log()->info("WebSocket server stop requested");
  acceptor_task.abort();
  co_await acceptor_task.join();
  {
    error_code ignored;
    acceptor->close(ignored);
  }
  server->set_listening_port(std::nullopt);

  // Every connection sees the same cancellation and ends on its own.
  for (;;) {
    auto ended = co_await connections.join_next();
    if (!ended) break;
    if (!ended->result) {
      connections.abort_all();
      for (;;) {
        auto rest = co_await connections.join_next();
        if (!rest) break;
      }
      co_return unexpected(Error(ended->result.error().to_string()).context("connection task failed"));
    }
  }
  co_return Expected<void>();
}

}  // namespace

Expected<int> bind_dual_stack_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(Error(os_error("socket", errno)));
  auto fail = [fd](const char* what) {
    const int err = errno;
    ::close(fd);
    return unexpected(Error(os_error(what, err)));
  };
  const int on = 1, off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("SO_REUSEADDR");
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return fail("IPV6_V6ONLY");
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  if (::listen(fd, kListenBacklog) != 0) return fail("listen");
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("O_NONBLOCK");
  return fd;
}

ListenerSocket::~ListenerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

ListenerSocket& ListenerSocket::operator=(ListenerSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::uint16_t ListenerSocket::port() const {
  if (fd_ < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return 0;
}

Expected<ListenerSocket> bind_listener_socket(std::uint16_t port) {
  auto dual = bind_dual_stack_tcp(port);
  if (dual) return ListenerSocket(*dual);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unexpected(Error(os_error("socket", errno)));
  ListenerSocket socket(fd);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return unexpected(Error(os_error("SO_REUSEADDR", errno)));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return unexpected(Error(os_error("bind", errno)));
  }
  if (::listen(fd, kListenBacklog) != 0) return unexpected(Error(os_error("listen", errno)));
  return socket;
}

Awaitable<Expected<void>> Server::run_until_cancelled(std::shared_ptr<Server> server, CancellationToken token) {
  auto serving = serve(server, token);
  auto task = spawn(server->runtime().executor, std::move(serving), CancellationToken());
  auto result = co_await task.join();
  if (!result) co_return unexpected(Error(result.error().to_string()));
  co_return std::move(*result);
}

}  // namespace korvel::core
