// HTTPS requests: http over ssl_stream<tcp_stream>.

#include "korvel-agent/net/https_client.hpp"

#include "korvel-agent/runtime/select.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvel::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

HttpsNet HttpsNet::public_web() {
  static const auto clock = std::make_shared<SteadyClock>();
  return HttpsNet{clock, HostResolver::system(), TrustStore::public_web_roots()};
}

namespace {

struct Target {
  std::string host;  // without brackets
  bool host_is_ip = false;
  std::uint16_t port = 443;
  std::string host_header;
  std::string path;
};

Expected<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return unexpected(Error("invalid URL " + url + ": " + parsed.error().message()));
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https) return unexpected(Error("not an https URL: " + url));
  if (!u.has_authority() || u.encoded_host().empty()) return unexpected(Error("no host in URL " + url));
  Target t;
  t.host = std::string(u.encoded_host_address());
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (auto literal = ip_literal(t.host)) {
    t.host = *literal;
    t.host_is_ip = true;
  }
  if (u.has_port() && !u.port().empty()) {
    // port_number() is 0 when the digits do not fit in 16 bits.
    if (u.port_number() == 0) return unexpected(Error("bad port in URL " + url));
    t.port = u.port_number();
  }
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return ec.message();
}

// Resolves and connects, trying the addresses in order.
Awaitable<Expected<tcp::socket>> connect_tcp(const Target& t, HostResolver& resolver) {
  std::vector<SocketAddress> addresses;
  if (t.host_is_ip) {
    addresses.push_back({t.host, t.port});
  } else {
    auto resolved = co_await resolver.resolve(t.host, t.port);
    if (!resolved) co_return unexpected(std::move(resolved).error().context("resolving " + t.host));
    addresses = std::move(*resolved);
  }
  if (addresses.empty()) co_return unexpected(Error("no address for " + t.host));
  const auto ex = co_await asio::this_coro::executor;
  std::string last_error;
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(a.ip, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    tcp::socket socket(ex);
    co_await socket.async_connect(tcp::endpoint(ip, a.port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::move(socket);
    last_error = ec.message();
  }
  co_return unexpected(Error(last_error).context("connecting to " + t.host));
}

Awaitable<Expected<HttpResponse>> exchange(Target t, HttpsRequest r, HttpsLimits limits, HttpsNet net) {
  std::optional<Expected<tcp::socket>> socket;
  if (limits.connect) {
    auto connected = co_await timeout(*net.clock, *limits.connect, connect_tcp(t, *net.resolver));
    if (!connected) co_return unexpected(Error("connect timed out").context("connecting to " + t.host));
    socket.emplace(std::move(*connected));
  } else {
    auto connected = co_await connect_tcp(t, *net.resolver);
    socket.emplace(std::move(connected));
  }
  if (!*socket) co_return unexpected(std::move(*socket).error());

  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(ssl::verify_peer);
  if (auto applied = net.trust->apply_to(ctx.native_handle()); !applied) co_return unexpected(applied.error());
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(**socket)), ctx);
  SSL* ssl = stream.native_handle();
  if (t.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    SSL_set1_host(ssl, t.host.c_str());
  }

  boost::system::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error(tls_failure_text(ec, ssl)).context("TLS handshake with " + t.host));

  http::request<http::string_body> request;
  request.method_string(r.method);
  request.target(t.path);
  request.version(11);
  request.set(http::field::host, t.host_header);
  for (auto& [name, value] : r.headers) request.set(name, value);
  if (r.method != "GET") {
    request.body() = std::move(r.body);
    request.prepare_payload();
  }
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error(ec.message()).context("sending the request to " + t.host));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.max_body);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error(ec.message()).context("reading the answer of " + t.host));
  auto response = parser.release();
  beast::get_lowest_layer(stream).close();
  co_return HttpResponse{response.result_int(), std::move(response.body())};
}

}  // namespace

Awaitable<Expected<HttpResponse>> https_request(HttpsRequest request, HttpsLimits limits, HttpsNet net) {
  auto target = parse_target(request.url);
  if (!target) co_return unexpected(std::move(target).error());
  auto clock = net.clock;
  const auto total = limits.total;
  const std::string what = request.method + " " + request.url;
  auto result = co_await timeout(*clock, total, exchange(std::move(*target), std::move(request), limits, std::move(net)));
  if (!result) co_return unexpected(Error("request timed out").context(what));
  co_return std::move(*result);
}

Awaitable<Expected<HttpResponse>> https_get(std::string url, HttpsLimits limits, HttpsNet net) {
  HttpsRequest request;
  request.url = std::move(url);
  co_return co_await https_request(std::move(request), limits, std::move(net));
}

std::string http_status_text(unsigned status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  if (status > 999 || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

}  // namespace korvel::core
