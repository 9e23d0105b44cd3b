// The relay connection over plain TCP ("ws://"): websocket::stream<tcp_stream>.

#include "korvel-agent/net/relay_ws_session.hpp"

namespace korvel::core {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using PlainWs = beast::websocket::stream<beast::tcp_stream>;
}  // namespace

Awaitable<Expected<std::shared_ptr<RelayConnection::Impl>>> plain_ws_handshake(asio::ip::tcp::socket socket,
                                                                               WsTarget target) {
  auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
  detail::plain_upgrade_request(*ws);
  boost::system::error_code ec;
  co_await ws->async_handshake(target.host_header, target.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error(ec.message()));
  co_return std::make_shared<detail::WsConnection<PlainWs>>(std::move(target.url), std::move(ws), nullptr, false);
}

}  // namespace korvel::core
