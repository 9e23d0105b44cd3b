#include "korvel-agent/net/host_resolver.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class SystemResolver final : public HostResolver {
 public:
  Awaitable<Expected<std::vector<SocketAddress>>> resolve(std::string host, std::uint16_t port) override {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    // A cancelled wait (a caller's time limit) cancels the lookup.
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (slot.is_connected()) slot.clear();
    if (ec) co_return unexpected(Error(ec.message()));
    std::vector<SocketAddress> out;
    for (const auto& entry : results) {
      const auto ep = entry.endpoint();
      out.push_back({ep.address().to_string(), ep.port()});
    }
    co_return out;
  }
};

}  // namespace

std::shared_ptr<HostResolver> HostResolver::system() {
  static const auto resolver = std::make_shared<SystemResolver>();
  return resolver;
}

std::optional<std::string> ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  // A scoped IPv6 literal ("fe80::1%eth0") keeps its zone.
  return address.to_string();
}

}  // namespace korvel::core
