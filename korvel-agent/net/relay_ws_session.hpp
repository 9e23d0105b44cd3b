#pragma once

// Internal to the relay connection sources: the WebSocket side of a relay connection, for one stream
// type. Include only from .cpp files (it pulls in Beast).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "korvel-agent/net/relay_connect.hpp"

namespace korvel::core {

// The parts of a relay URL the handshakes need.
struct WsTarget {
  std::string url;
  std::string host_header;  // host and port as the URL writes them
  std::string target;       // path and query, "/" at least
  std::string host;         // the host without brackets (TLS server name)
  bool host_is_ip = false;
};

class RelayConnection::Impl {
 public:
  explicit Impl(std::string url) : url_(std::move(url)) {}
  virtual ~Impl() = default;
  virtual Awaitable<Expected<RelayMessage>> read() = 0;
  virtual Awaitable<Expected<void>> write(WsKind kind, ByteView data) = 0;
  virtual Awaitable<Expected<void>> ping(ByteView payload) = 0;
  virtual Awaitable<Expected<void>> pong(ByteView payload) = 0;
  // `code` 0: a close frame without a payload.
  virtual Awaitable<Expected<void>> close(std::uint16_t code, std::string reason) = 0;
  // Closes the socket at once (the handle went away); operations in progress fail.
  virtual void shutdown() = 0;
  virtual bool is_tls() const = 0;

  void set_control_callback(std::function<void(WsControl, std::string_view)> callback) {
    std::lock_guard lock(control_mutex_);
    control_ = std::move(callback);
  }
  const std::string& url() const { return url_; }
  std::optional<std::pair<std::uint16_t, std::string>> peer_close() const {
    std::lock_guard lock(control_mutex_);
    return peer_close_;
  }

 protected:
  void set_peer_close(std::uint16_t code, std::string_view reason) {
    std::lock_guard lock(control_mutex_);
    if (code != 0) peer_close_.emplace(code, std::string(reason));
  }
  void on_control(WsControl kind, std::string_view payload) {
    std::function<void(WsControl, std::string_view)> callback;
    {
      std::lock_guard lock(control_mutex_);
      callback = control_;
    }
    if (callback) callback(kind, payload);
  }

 private:
  std::string url_;
  mutable std::mutex control_mutex_;  // guards control_ and peer_close_
  std::function<void(WsControl, std::string_view)> control_;
  std::optional<std::pair<std::uint16_t, std::string>> peer_close_;
};

// Runs the TLS and WebSocket client handshakes over a connected socket.
Awaitable<Expected<std::shared_ptr<RelayConnection::Impl>>> tls_ws_handshake(boost::asio::ip::tcp::socket socket,
                                                                             WsTarget target,
                                                                             std::shared_ptr<const TrustStore> trust);
Awaitable<Expected<std::shared_ptr<RelayConnection::Impl>>> plain_ws_handshake(boost::asio::ip::tcp::socket socket,
                                                                               WsTarget target);

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

inline Error ws_error(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return Error("relay closed the connection");
  return Error(ec.message());
}

// Removes the User-Agent Beast would add: the upgrade carries no extra headers.
template <class Ws>
void plain_upgrade_request(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

// One relay connection over the WebSocket stream type `Ws`; every operation runs on `strand_`.
template <class Ws>
class WsConnection final : public RelayConnection::Impl, public std::enable_shared_from_this<WsConnection<Ws>> {
 public:
  WsConnection(std::string url, std::unique_ptr<Ws> ws, std::shared_ptr<void> keep_alive, bool tls)
      : Impl(std::move(url)),
        ws_(std::move(ws)),
        strand_(ws_->get_executor()),
        keep_alive_(std::move(keep_alive)),
        tls_(tls) {
    ws_->read_message_max(kRelayMessageMax);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const WsControl k = kind == websocket::frame_type::ping   ? WsControl::Ping
                          : kind == websocket::frame_type::pong ? WsControl::Pong
                                                                : WsControl::Close;
      if (k == WsControl::Close) set_peer_close(ws_->reason().code, std::string_view(payload.data(), payload.size()));
      on_control(k, std::string_view(payload.data(), payload.size()));
    });
  }

  Awaitable<Expected<RelayMessage>> read() override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->do_read());
  }
  Awaitable<Expected<void>> write(WsKind kind, ByteView data) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->do_write(kind, data));
  }
  Awaitable<Expected<void>> ping(ByteView payload) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->do_control(WsControl::Ping, payload));
  }
  Awaitable<Expected<void>> pong(ByteView payload) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->do_control(WsControl::Pong, payload));
  }
  Awaitable<Expected<void>> close(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    co_return co_await on_strand(self->do_close(code, std::move(reason)));
  }
  void shutdown() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*self->ws_).socket().close(ignored);
    });
  }
  bool is_tls() const override { return tls_; }

 private:
  template <class T>
  static Awaitable<void> store_result(Awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
  }
  // Runs `op` on the connection's strand; the caller resumes on its own executor. A cancelled caller is not
  // passed on: Asio's co_spawn may deliver the cancellation after `op` has ended and its frame is gone. Callers
  // stop an operation by aborting the connection.
  template <class T>
  Awaitable<T> on_strand(Awaitable<T> op) {
    std::optional<T> out;
    co_await asio::co_spawn(strand_, store_result(std::move(op), &out),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::move(*out);
  }

  // Reads a message in pieces, so that a text past `kRelayTextMax` is let go as it arrives.
  Awaitable<Expected<RelayMessage>> do_read() {
    static constexpr std::size_t kPiece = 64 * 1024;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::size_t dropped = 0;
    for (;;) {
      co_await ws_->async_read_some(buffer, kPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return unexpected(ws_error(ec));
      if (ws_->got_text() && (dropped > 0 || buffer.size() > kRelayTextMax)) {
        dropped += buffer.size();
        buffer.clear();
      }
      if (ws_->is_message_done()) break;
    }
    RelayMessage message;
    message.kind = ws_->got_text() ? WsKind::Text : WsKind::Binary;
    message.dropped_text_bytes = dropped;
    const auto bytes = buffer.cdata();
    message.data = Buffer::copy_of({static_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    co_return message;
  }
  Awaitable<Expected<void>> do_write(WsKind kind, ByteView data) {
    boost::system::error_code ec;
    ws_->binary(kind == WsKind::Binary);
    co_await ws_->async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ws_error(ec));
    co_return Expected<void>();
  }
  Awaitable<Expected<void>> do_control(WsControl kind, ByteView payload) {
    const char* name = kind == WsControl::Ping ? "ping" : "pong";
    if (payload.size() > websocket::ping_data::static_capacity) {
      co_return unexpected(Error(std::string(name) + " payload longer than 125 bytes"));
    }
    websocket::ping_data data(beast::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    boost::system::error_code ec;
    if (kind == WsControl::Ping) {
      co_await ws_->async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await ws_->async_pong(data, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return unexpected(ws_error(ec));
    co_return Expected<void>();
  }
  Awaitable<Expected<void>> do_close(std::uint16_t code, std::string reason) {
    if (reason.size() > websocket::reason_string::static_capacity) {
      co_return unexpected(Error("close reason longer than 123 bytes"));
    }
    websocket::close_reason frame;
    if (code != 0) {
      frame.code = code;
      frame.reason = beast::string_view(reason);
    }
    boost::system::error_code ec;
    co_await ws_->async_close(frame, asio::redirect_error(asio::use_awaitable, ec));
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    if (ec) co_return unexpected(ws_error(ec));
    co_return Expected<void>();
  }

  std::unique_ptr<Ws> ws_;
  Executor strand_;
  std::shared_ptr<void> keep_alive_;  // what the stream refers to (the TLS context)
  bool tls_;
};

}  // namespace detail
}  // namespace korvel::core
