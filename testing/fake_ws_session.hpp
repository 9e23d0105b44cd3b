#pragma once

// Internal to the fake WebSocket server: its state and the echo session for one stream type.

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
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
