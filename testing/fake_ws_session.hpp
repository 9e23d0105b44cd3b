#pragma once

// Internal to the fake WebSocket server: its state and the echo session for one stream type.

#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "testing/fake_ws_server.hpp"

namespace korvel::testing {

struct FakeWsServer::Impl {
  explicit Impl(FakeWsOptions o) : options(std::move(o)) {}

  FakeWsOptions options;
  std::thread thread;
  std::shared_ptr<void> tls_context;  // the server's ssl::context when TLS is on

  mutable std::mutex mutex;  // guards what follows
  std::size_t accepted = 0;
  std::vector<Upgrade> upgrades;
  std::vector<FakeWsEvent> events;
  std::list<std::function<void()>> closers;  // close one open connection each (run on the server thread)

  // Destroyed first: the connections' coroutines go with it, before the state they refer to.
  std::unique_ptr<boost::asio::io_context> ctx = std::make_unique<boost::asio::io_context>(1);
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;

  std::list<std::function<void()>>::iterator add_closer(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    return closers.insert(closers.end(), std::move(fn));
  }
  void remove_closer(std::list<std::function<void()>>::iterator it) {
    std::lock_guard lock(mutex);
    closers.erase(it);
  }
  void record(FakeWsEvent::Kind kind, const char* data, std::size_t size) {
    std::lock_guard lock(mutex);
    events.push_back({kind, size, std::string(data, std::min<std::size_t>(size, 64))});
  }
};

// A connection handed to a handler: reads on demand, writes through one queue in order.
template <class Ws>
class FakeWsConnOf final : public FakeWsConn, public std::enable_shared_from_this<FakeWsConnOf<Ws>> {
 public:
  FakeWsConnOf(Ws& ws, std::string target) : ws_(ws), target_(std::move(target)) {}

  boost::asio::awaitable<std::optional<Msg>> read() override {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    const auto bytes = buffer.cdata();
    co_return Msg{ws_.got_text() ? Kind::Text : Kind::Binary,
                  std::string(static_cast<const char*>(bytes.data()), bytes.size())};
  }
  // Thread-safe: the work runs on the server's thread.
  void send(Kind kind, std::string data, std::uint16_t code) override {
    Out out{kind, std::move(data), code};
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(), out = std::move(out)]() mutable {
      if (self->gone_) return;
      self->queue_.push_back(std::move(out));
      if (self->writing_) return;
      self->writing_ = true;
      boost::asio::co_spawn(self->ws_.get_executor(), write_all(self), boost::asio::detached);
    });
  }
  void drop() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->gone_) return;
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(self->ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      boost::beast::get_lowest_layer(self->ws_).close();
    });
  }
  const std::string& target() const override { return target_; }
  // The handler has returned: nothing may touch the stream any more.
  void detach() {
    queue_.clear();
    gone_ = true;
  }

 private:
  struct Out {
    Kind kind;
    std::string data;
    std::uint16_t code;
  };
  static boost::asio::awaitable<void> write_all(std::shared_ptr<FakeWsConnOf> self) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    while (!self->gone_ && !self->queue_.empty()) {
      Out out = std::move(self->queue_.front());
      self->queue_.pop_front();
      boost::system::error_code ec;
      auto& ws = self->ws_;
      switch (out.kind) {
        case Kind::Text:
        case Kind::Binary:
          ws.text(out.kind == Kind::Text);
          co_await ws.async_write(asio::buffer(out.data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Kind::Ping:
          co_await ws.async_ping(websocket::ping_data(out.data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Kind::Pong:
          co_await ws.async_pong(websocket::ping_data(out.data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Kind::Close: {
          websocket::close_reason reason;
          if (out.code != 0) reason.code = out.code;
          co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
          break;
        }
      }
      if (ec) self->queue_.clear();
    }
    self->writing_ = false;
  }

  Ws& ws_;
  std::string target_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool gone_ = false;
};

boost::asio::awaitable<void> serve_tls_connection(FakeWsServer::Impl* impl, boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> serve_plain_connection(FakeWsServer::Impl* impl, boost::asio::ip::tcp::socket socket);

// Reads the upgrade request, records it, accepts and echoes messages until the peer goes.
template <class Ws>
boost::asio::awaitable<void> serve_ws(FakeWsServer::Impl& impl, Ws& ws) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  FakeWsServer::Upgrade upgrade;
  upgrade.target = std::string(request.target());
  upgrade.host = std::string(request[http::field::host]);
  for (const auto& field : request) upgrade.header_names.emplace_back(field.name_string());
  {
    // Recorded before the answer goes out, so a client that sees its upgrade done finds it here.
    std::lock_guard lock(impl.mutex);
    impl.upgrades.push_back(std::move(upgrade));
  }
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (impl.options.handler) {
    auto conn = std::make_shared<FakeWsConnOf<Ws>>(ws, std::string(request.target()));
    ws.control_callback([&impl, conn](beast::websocket::frame_type kind, beast::string_view payload) {
      const auto k = kind == beast::websocket::frame_type::ping   ? FakeWsConn::Kind::Ping
                     : kind == beast::websocket::frame_type::pong ? FakeWsConn::Kind::Pong
                                                                  : FakeWsConn::Kind::Close;
      if (conn->on_control) conn->on_control(k, std::string_view(payload.data(), payload.size()));
    });
    co_await impl.options.handler(conn);
    // Let queued writes finish before the stream goes.
    boost::asio::steady_timer pause(ws.get_executor());
    for (int i = 0; i < 50 && conn.use_count() > 2; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    conn->detach();
    ws.control_callback();
    co_return;
  }
  ws.control_callback([&impl](beast::websocket::frame_type kind, beast::string_view payload) {
    const auto k = kind == beast::websocket::frame_type::ping   ? FakeWsEvent::Kind::Ping
                   : kind == beast::websocket::frame_type::pong ? FakeWsEvent::Kind::Pong
                                                                : FakeWsEvent::Kind::Close;
    impl.record(k, payload.data(), payload.size());
  });
  for (;;) {
    beast::flat_buffer message;
    co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto bytes = message.cdata();
    impl.record(ws.got_text() ? FakeWsEvent::Kind::Text : FakeWsEvent::Kind::Binary,
                static_cast<const char*>(bytes.data()), bytes.size());
    if (!impl.options.echo) continue;
    ws.text(ws.got_text());
    co_await ws.async_write(message.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace korvel::testing
