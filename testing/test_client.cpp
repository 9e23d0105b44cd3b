#include "testing/test_client.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "korvel-agent/wire/protocol.hpp"

namespace korvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Buffer;
using core::Error;
using core::Expected;
using core::unexpected;

struct ClientIo::Impl {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
};

ClientIo::ClientIo() : impl_(std::make_unique<Impl>()) {}

ClientIo::~ClientIo() {
  impl_->work.reset();
  impl_->ctx.stop();
  impl_->thread.join();
}

core::Key32 app_key(std::uint8_t seed) {
  core::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

struct TestClient::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& ctx) : strand(asio::make_strand(ctx)), ws(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Buffer> inbox;
  std::deque<std::string> texts;  // Text messages (relay signals), apart from the session's binary ones
  bool reading = false;
  std::atomic<bool> stopped{false};
  bool closed = false;
  bool close_frame = false;

  // Runs `start(done)` on the strand and waits for `done(ec)`; on time-out the socket is closed.
  template <class Start>
  Expected<void> run(std::chrono::milliseconds limit, const char* what, Start start) {
    auto promise = std::make_shared<std::promise<error_code>>();
    auto done = promise->get_future();
    asio::post(strand, [self = shared_from_this(), promise, start]() mutable {
      // The completion keeps the state (and its stream) alive until the operation has ended.
      start(*self, [promise, self](error_code ec) { promise->set_value(ec); });
    });
    if (done.wait_for(limit) != std::future_status::ready) {
      drop();
      done.wait();
      return unexpected(Error(fmt::format("{} timed out", what)));
    }
    if (const auto ec = done.get()) return unexpected(Error(fmt::format("{}: {}", what, ec.message())));
    return {};
  }

  void start_reading() {
    {
      std::lock_guard lock(mutex);
      reading = true;
    }
    read_next();
  }

  void read_next() {
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mutex);
        self->closed = true;
        self->close_frame = ec == websocket::error::closed;
        self->cv.notify_all();
        return;
      }
      const auto bytes = self->buffer.cdata();
      auto data = Buffer::copy_of({static_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      self->buffer.consume(self->buffer.size());
      {
        std::lock_guard lock(self->mutex);
        if (self->ws.got_text()) {
          self->texts.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
        } else {
          self->inbox.push_back(std::move(data));
        }
        self->cv.notify_all();
      }
      if (self->stopped.load()) return;  // a client that hangs: the rest piles up in the socket
      self->read_next();
    });
  }

  void drop() {
    asio::post(strand, [self = shared_from_this()] {
      error_code ignored;
      self->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      self->ws.next_layer().close(ignored);
    });
  }
};

TestClient::TestClient(std::uint16_t port, std::string host)
    : TestClient(std::make_shared<ClientIo>(), port, std::move(host)) {}

TestClient::TestClient(std::shared_ptr<ClientIo> io, std::uint16_t port, std::string host)
    : io_(std::move(io)), state_(std::make_shared<State>(io_->impl().ctx)), port_(port), host_(std::move(host)) {}

TestClient::~TestClient() {
  state_->drop();
  std::unique_lock lock(state_->mutex);
  if (state_->reading) state_->cv.wait_for(lock, 2s, [&] { return state_->closed; });
}

Expected<void> TestClient::connect(Millis limit) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host_, ec);
  if (ec) return unexpected(Error("bad host: " + host_));
  const tcp::endpoint endpoint(address, port_);
  if (!from_.empty()) {
    const auto local = asio::ip::make_address(from_, ec);
    if (ec) return unexpected(Error("bad local address: " + from_));
    auto bound = state_->run(limit, "bind", [endpoint, local](State& s, auto done) {
      error_code ec;
      auto& socket = s.ws.next_layer();
      socket.open(endpoint.protocol(), ec);
      if (!ec) socket.bind(tcp::endpoint(local, 0), ec);
      done(ec);
    });
    if (!bound) return bound;
  }
  auto connected = state_->run(limit, "connect", [endpoint](State& s, auto done) {
    s.ws.next_layer().async_connect(endpoint, [done, &s](error_code ec) {
      if (!ec) s.ws.next_layer().set_option(tcp::no_delay(true), ec);
      done(ec);
    });
  });
  if (!connected) return connected;
  const std::string host = fmt::format("{}:{}", host_, port_);
  auto upgraded = state_->run(limit, "upgrade", [host](State& s, auto done) {
    s.ws.binary(true);
    s.ws.async_handshake(host, "/", [done](error_code ec) { done(ec); });
  });
  if (!upgraded) return upgraded;
  asio::post(state_->strand, [s = state_] { s->start_reading(); });
  return {};
}

Expected<void> TestClient::handshake(const core::Key32& app_static, Millis limit) {
  NoiseInitiator initiator(app_static);
  auto m1 = initiator.write_message_1();
  if (!m1) return unexpected(Error(m1.error().message()));
  const auto e1 = core::envelope_encode(1, *m1);
  if (auto sent = send_binary(e1, limit); !sent) return sent;
  auto reply = recv_raw(limit);
  if (!reply) return unexpected(Error("no handshake message 2"));
  auto e2 = core::envelope_decode(*reply);
  if (!e2) return unexpected(Error(e2.error().message()));
  if (e2->message_number != 2) return unexpected(Error(fmt::format("expected message 2, got {}", e2->message_number)));
  if (auto ok = initiator.read_message_2(e2->message); !ok) return unexpected(Error(ok.error().message()));
  agent_key_ = initiator.remote_static();
  auto m3 = initiator.write_message_3();
  if (!m3) return unexpected(Error(m3.error().message()));
  const auto e3 = core::envelope_encode(3, *m3);
  if (auto sent = send_binary(e3, limit); !sent) return sent;
  auto keys = initiator.finish();
  if (!keys) return unexpected(Error(keys.error().message()));
  channels_ = std::make_unique<ClientChannels>(*keys);
  return {};
}

Expected<ServerMessage::AuthResult> TestClient::authenticate(const std::string& token, const core::Key32& app_static,
                                                             Millis limit) {
  if (auto ok = connect(limit); !ok) return unexpected(std::move(ok).error());
  if (auto ok = handshake(app_static, limit); !ok) return unexpected(std::move(ok).error());
  ClientMessage::Auth auth;
  auth.token = token;
  if (auto ok = send(auth, false, std::nullopt, limit); !ok) return unexpected(std::move(ok).error());
  auto result = recv_until<ServerMessage::AuthResult>(limit);
  if (!result || !result->success) return result;
  auto hello = recv_until<ServerMessage::AgentHello>(limit);
  if (!hello) return unexpected(std::move(hello).error());
  hello_ = std::move(*hello);
  return result;
}

Expected<void> TestClient::send_binary(core::ByteView bytes, Millis limit) {
  auto data = std::make_shared<Buffer>(Buffer::copy_of(bytes));
  return state_->run(limit, "send", [data](State& s, auto done) {
    s.ws.binary(true);
    s.ws.async_write(asio::buffer(data->data(), data->size()), [data, done](error_code ec, std::size_t) { done(ec); });
  });
}

Expected<void> TestClient::send_text(std::string text, Millis limit) {
  auto data = std::make_shared<std::string>(std::move(text));
  return state_->run(limit, "send text", [data](State& s, auto done) {
    s.ws.text(true);
    s.ws.async_write(asio::buffer(*data), [data, done, self = s.shared_from_this()](error_code ec, std::size_t) {
      self->ws.binary(true);
      done(ec);
    });
  });
}

Expected<void> TestClient::send_ping(Millis limit) {
  return state_->run(limit, "ping", [](State& s, auto done) { s.ws.async_ping({}, [done](error_code ec) { done(ec); }); });
}

Buffer TestClient::seal(const ClientMessage& message, bool udp, std::optional<std::uint64_t> dedup_id) {
  return seal_client_message(*channels_, message, udp, dedup_id);
}

Expected<void> TestClient::send(const ClientMessage& message, bool udp, std::optional<std::uint64_t> dedup_id,
                                Millis limit) {
  if (!channels_) return unexpected(Error("no session channels: handshake first"));
  const auto wire = seal(message, udp, dedup_id);
  return send_binary(wire, limit);
}

std::optional<Buffer> TestClient::recv_raw(Millis limit) {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, limit, [&] { return !state_->inbox.empty() || state_->closed; });
  if (state_->inbox.empty()) return std::nullopt;
  auto data = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return data;
}

std::optional<std::string> TestClient::recv_text(Millis limit) {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, limit, [&] { return !state_->texts.empty() || state_->closed; });
  if (state_->texts.empty()) return std::nullopt;
  auto text = std::move(state_->texts.front());
  state_->texts.pop_front();
  return text;
}

Expected<ServerMessage> TestClient::recv(Millis limit) {
  auto raw = recv_raw(limit);
  if (!raw) return unexpected(Error(is_closed() ? "connection closed" : "no message within the time limit"));
  if (!channels_) return unexpected(Error("no session channels: handshake first"));
  return open_server_message(*channels_, *raw);
}

bool TestClient::receives_nothing_within(Millis limit) { return !recv_raw(limit).has_value(); }

bool TestClient::wait_closed(Millis limit) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->closed; });
}

void TestClient::stop_reading() { state_->stopped = true; }

bool TestClient::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool TestClient::close_frame_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->close_frame;
}

void TestClient::close(Millis limit) {
  (void)state_->run(limit, "close",
                    [](State& s, auto done) { s.ws.async_close(websocket::close_code::normal, [done](error_code ec) { done(ec); }); });
}

void TestClient::drop() { state_->drop(); }

}  // namespace korvel::testing
