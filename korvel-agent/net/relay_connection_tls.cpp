// The relay connection over TLS: websocket::stream<ssl_stream<tcp_stream>>.

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "korvel-agent/net/relay_ws_session.hpp"

namespace korvel::core {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The handshake's reason, with the verification result when the certificate was refused.
std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return ec.message();
}

}  // namespace

Awaitable<Expected<std::shared_ptr<RelayConnection::Impl>>> tls_ws_handshake(asio::ip::tcp::socket socket,
                                                                             WsTarget target,
                                                                             std::shared_ptr<const TrustStore> trust) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  if (auto applied = trust->apply_to(ctx->native_handle()); !applied) co_return unexpected(applied.error());

  auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), *ctx);
  SSL* ssl = ws->next_layer().native_handle();
  if (target.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    SSL_set1_host(ssl, target.host.c_str());
  }

  boost::system::error_code ec;
  co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error(tls_failure_text(ec, ssl)));
  detail::plain_upgrade_request(*ws);
  co_await ws->async_handshake(target.host_header, target.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error(ec.message()));
  co_return std::make_shared<detail::WsConnection<TlsWs>>(std::move(target.url), std::move(ws), std::move(ctx), true);
}

}  // namespace korvel::core
