// The fake HTTPS server: http over ssl_stream<tcp_stream>.

#include "testing/fake_https_server.hpp"

#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

namespace korvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct FakeHttpsServer::Impl {
  std::vector<std::thread> threads;
  ssl::context tls{ssl::context::tls_server};
  mutable std::mutex mutex;  // guards what follows
  FakeHttpsServer::Handler handler;
  std::vector<FakeHttpRequest> requests;
  // Destroyed first: the connections' coroutines go with it.
  std::unique_ptr<asio::io_context> ctx = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
};

namespace {

FakeHttpRequest describe(const http::request<http::string_body>& req) {
  FakeHttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.header_names.emplace_back(field.name_string());
    r.headers.emplace_back(field.name_string(), field.value());
  }
  r.body = req.body();
  auto parsed = boost::urls::parse_origin_form(r.target);
  if (parsed) {
    r.path = std::string(parsed->path());
    for (const auto& p : parsed->params()) r.query[std::string(p.key)] = std::string(p.value);
  } else {
    r.path = r.target;
  }
  return r;
}

asio::awaitable<void> serve(FakeHttpsServer::Impl* impl, tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), impl->tls);
  boost::system::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  FakeHttpRequest request = describe(req);
  FakeHttpsServer::Handler handler;
  {
    std::lock_guard lock(impl->mutex);
    impl->requests.push_back(request);
    handler = impl->handler;
  }
  const FakeHttpReply reply = handler ? handler(request) : FakeHttpReply{404, "", false};
  if (reply.hang) {
    // Hold the connection until the server goes (or the client gives up and closes it).
    char byte;
    co_await beast::get_lowest_layer(stream).socket().async_receive(asio::buffer(&byte, 1),
                                                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  http::response<http::string_body> res(static_cast<http::status>(reply.status), 11);
  res.set(http::field::content_type, "application/json");
  res.body() = reply.body;
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(stream).close();
}

asio::awaitable<void> accept_loop(FakeHttpsServer::Impl* impl) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await impl->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(asio::make_strand(*impl->ctx), serve(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::string FakeHttpRequest::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    if (beast::iequals(n, name)) return value;
  }
  return {};
}

FakeHttpsServer::FakeHttpsServer(IssuedCert cert, std::string bind_address) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  impl_->acceptor.emplace(asio::make_strand(*impl_->ctx), tcp::endpoint(asio::ip::make_address(bind_address), 0));
  asio::co_spawn(impl_->acceptor->get_executor(), accept_loop(impl_.get()), asio::detached);
  // Several threads, so that a handler that waits for the test holds up only its own request.
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->ctx->run(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  impl_->ctx->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->acceptor.reset();
}

std::uint16_t FakeHttpsServer::port() const { return impl_->acceptor->local_endpoint().port(); }

std::string FakeHttpsServer::base(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port());
}

void FakeHttpsServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<FakeHttpRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t FakeHttpsServer::request_count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->requests) n += r.path == path ? 1 : 0;
  return n;
}

}  // namespace korvel::testing
