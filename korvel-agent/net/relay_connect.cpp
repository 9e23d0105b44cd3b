#include "korvel-agent/net/relay_connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "korvel-agent/net/relay_ws_session.hpp"
#include "korvel-agent/runtime/select.hpp"
#include "korvel-agent/runtime/task.hpp"

// GCC 12 takes an inlined coroutine frame allocation (Asio's aligned_alloc) and its sized delete for a
// mismatch (GCC bug 109224).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvel::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------------------
// RelayConnection

RelayConnection::RelayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayConnection::RelayConnection(RelayConnection&&) noexcept = default;
RelayConnection& RelayConnection::operator=(RelayConnection&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->shutdown();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
RelayConnection::~RelayConnection() {
  if (impl_) impl_->shutdown();
}

Awaitable<Expected<RelayMessage>> RelayConnection::read() { return impl_->read(); }
Awaitable<Expected<void>> RelayConnection::write(WsKind kind, ByteView data) { return impl_->write(kind, data); }
Awaitable<Expected<void>> RelayConnection::ping(ByteView payload) { return impl_->ping(payload); }
Awaitable<Expected<void>> RelayConnection::pong(ByteView payload) { return impl_->pong(payload); }
void RelayConnection::set_control_callback(std::function<void(WsControl, std::string_view)> callback) {
  impl_->set_control_callback(std::move(callback));
}
Awaitable<Expected<void>> RelayConnection::close() { return impl_->close(kCloseNormal, {}); }
Awaitable<Expected<void>> RelayConnection::close(std::uint16_t code, std::string reason) {
  return impl_->close(code, std::move(reason));
}
std::optional<std::pair<std::uint16_t, std::string>> RelayConnection::peer_close() const {
  return impl_->peer_close();
}
void RelayConnection::abort() { impl_->shutdown(); }
bool RelayConnection::is_tls() const { return impl_->is_tls(); }
const std::string& RelayConnection::url() const { return impl_->url(); }

RelayNet RelayNet::system() {
  static const auto clock = std::make_shared<SteadyClock>();
  return RelayNet{clock, HostResolver::system(), TrustStore::system()};
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Racing TCP connect

struct FamilyResult {
  std::optional<tcp::socket> socket;
  std::string error;
};

// Tries the addresses one after another; the first that connects wins, else the last error stands.
Awaitable<FamilyResult> connect_family(std::vector<SocketAddress> addresses, Executor socket_executor,
                                       std::shared_ptr<Clock> clock, Duration delay) {
  if (delay > Duration::zero()) co_await sleep_for(*clock, delay);
  FamilyResult result;
  for (const auto& address : addresses) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) {
      result.error = ec.message();
      continue;
    }
    tcp::socket socket(socket_executor);
    co_await socket.async_connect(tcp::endpoint(ip, address.port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      result.socket.emplace(std::move(socket));
      result.error.clear();
      co_return result;
    }
    result.error = ec.message();
  }
  co_return result;
}

std::string failure_text(const std::exception_ptr& e, const FamilyResult& r) {
  if (!e) return r.error;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Ends the group as soon as one family has connected.
struct FirstConnected {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const FamilyResult& r) const {
    return (!e && r.socket) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

Awaitable<Expected<tcp::socket>> eyeballs_tcp(std::vector<SocketAddress> v6, std::vector<SocketAddress> v4,
                                              Executor socket_executor, std::shared_ptr<Clock> clock) {
  if (v6.empty() || v4.empty()) {
    auto result = co_await connect_family(v6.empty() ? std::move(v4) : std::move(v6), socket_executor, clock,
                                          Duration::zero());
    if (result.socket) co_return std::move(*result.socket);
    co_return unexpected(Error("relay TCP connect failed: " + result.error));
  }
  const auto ex = co_await asio::this_coro::executor;
  auto [order, e6, r6, e4, r4] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, connect_family(std::move(v6), socket_executor, clock, Duration::zero()), asio::deferred),
          asio::co_spawn(ex, connect_family(std::move(v4), socket_executor, clock, kIpv4HeadStartDelay),
                         asio::deferred))
          .async_wait(FirstConnected(), asio::use_awaitable);
  // The first family to connect wins; when the first to finish failed, the other may still have connected.
  const bool v6_first = order[0] == 0;
  const bool v6_ok = !e6 && r6.socket;
  const bool v4_ok = !e4 && r4.socket;
  if (v6_ok && (v6_first || !v4_ok)) co_return std::move(*r6.socket);
  if (v4_ok) co_return std::move(*r4.socket);
  const std::string t6 = failure_text(e6, r6);
  const std::string t4 = failure_text(e4, r4);
  co_return unexpected(Error(v6_first ? "relay TCP connect failed: v6 " + t6 + "; v4 " + t4
                                      : "relay TCP connect failed: v4 " + t4 + "; v6 " + t6));
}

// ---------------------------------------------------------------------------------------------------------
// The WebSocket request

Expected<WsTarget> ws_request(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return unexpected(Error(parsed.error().message()));
  const auto& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return unexpected(Error("missing host name"));
  WsTarget target;
  target.url = url;
  target.host_header = std::string(u.encoded_host_and_port());
  target.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target.target += "?" + std::string(u.encoded_query());
  return target;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// connect_relay_wss

Awaitable<Expected<RelayConnection>> connect_relay_wss(std::string url, RelayNet net) {
  auto request = ws_request(url);
  if (!request) co_return unexpected(Error("relay URL not usable as WS request: " + request.error().to_string()));

  const auto address = relay_host_port(url);
  if (!address) co_return unexpected(Error("cannot parse relay host:port from " + url));
  const auto colon = address->rfind(':');
  std::string host = address->substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::stoul(address->substr(colon + 1)));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  std::vector<SocketAddress> resolved;
  if (auto literal = ip_literal(host)) {
    resolved.push_back({*literal, port});
    request->host_is_ip = true;
  } else {
    auto answer = co_await net.resolver->resolve(host, port);
    if (!answer) co_return unexpected(Error("relay DNS resolve failed: " + answer.error().to_string()));
    resolved = std::move(*answer);
  }
  if (resolved.empty()) co_return unexpected(Error("relay DNS returned no addresses"));
  request->host = request->host_is_ip ? resolved.front().ip : host;

  std::vector<SocketAddress> v6;
  std::vector<SocketAddress> v4;
  for (auto& a : resolved) (a.is_v6() ? v6 : v4).push_back(std::move(a));

  const auto ex = co_await asio::this_coro::executor;
  auto socket = co_await eyeballs_tcp(std::move(v6), std::move(v4), detail::new_strand(ex), net.clock);
  if (!socket) co_return unexpected(std::move(socket).error());

  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return unexpected(Error(ec.message()));

  Expected<std::shared_ptr<RelayConnection::Impl>> impl = unexpected(Error("unsupported URL scheme"));
  if (url.starts_with("wss://")) {
    impl = co_await tls_ws_handshake(std::move(*socket), std::move(*request), net.trust);
  } else if (url.starts_with("ws://")) {
    impl = co_await plain_ws_handshake(std::move(*socket), std::move(*request));
  }
  if (!impl) co_return unexpected(Error("relay TLS/WS handshake failed: " + impl.error().to_string()));
  co_return RelayConnection(std::move(*impl));
}

// ---------------------------------------------------------------------------------------------------------
// Probing and ordering

Awaitable<std::optional<std::uint64_t>> probe_relay_tcp_rtt_ms(std::string url, Duration limit, RelayNet net) {
  const auto probe_url = normalize_probe_url(url);
  if (!probe_url) co_return std::nullopt;
  std::optional<std::uint64_t> best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) co_await sleep_for(*net.clock, kProbePause);
    const TimePoint start = net.clock->now();
    auto outcome = co_await timeout(*net.clock, limit, connect_relay_wss(*probe_url, net));
    if (!outcome) continue;  // cut off by the limit: no sample
    const auto elapsed = net.clock->now() - start;
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (!best || ms < *best) best = ms;
    // A connection that was made closes as it goes out of scope.
  }
  co_return best;
}

Awaitable<std::vector<std::string>> order_relays_by_rtt_with_load(std::vector<std::string> urls, Duration limit,
                                                                  RelayLoadMap load, RelayNet net) {
  if (urls.size() < 2) co_return urls;
  std::vector<std::optional<std::uint64_t>> rtt;
  rtt.reserve(urls.size());
  for (const auto& url : urls) rtt.push_back(co_await probe_relay_tcp_rtt_ms(url, limit, net));
  co_return order_by_score(urls, rtt, load);
}

Awaitable<std::vector<std::string>> order_relays_by_rtt(std::vector<std::string> urls, Duration limit,
                                                        RelayNet net) {
  RelayLoadMap no_load;
  co_return co_await order_relays_by_rtt_with_load(std::move(urls), limit, std::move(no_load), std::move(net));
}

}  // namespace korvel::core
