// The fake WebSocket server's TLS sessions: websocket::stream<ssl_stream<tcp_stream>>.

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "testing/fake_ws_session.hpp"

namespace korvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

void make_tls_context(FakeWsServer::Impl& impl) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(impl.options.tls->cert_pem));
  ctx->use_private_key(asio::buffer(impl.options.tls->key_pem), ssl::context::pem);
  impl.tls_context = ctx;
}

asio::awaitable<void> serve_tls_connection(FakeWsServer::Impl* impl, asio::ip::tcp::socket socket) {
  auto& ctx = *std::static_pointer_cast<ssl::context>(impl->tls_context);
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)), ctx);
  auto closer = impl->add_closer([&ws] { beast::get_lowest_layer(ws).close(); });
  boost::system::error_code ec;
  co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await serve_ws(*impl, ws);
  impl->remove_closer(closer);
}

}  // namespace korvel::testing
