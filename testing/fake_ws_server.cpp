#include "testing/fake_ws_server.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "testing/fake_ws_session.hpp"

namespace korvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void make_tls_context(FakeWsServer::Impl& impl);  // fake_wss_session.cpp

namespace {

asio::awaitable<void> accept_loop(FakeWsServer::Impl* impl) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await impl->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(impl->mutex);
      ++impl->accepted;
    }
    if (impl->options.stall) {
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      impl->add_closer([held] {
        boost::system::error_code ignored;
        held->close(ignored);
      });
      continue;
    }
    if (impl->options.tls) {
      asio::co_spawn(*impl->ctx, serve_tls_connection(impl, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(*impl->ctx, serve_plain_connection(impl, std::move(socket)), asio::detached);
    }
  }
}

}  // namespace

asio::awaitable<void> serve_plain_connection(FakeWsServer::Impl* impl, tcp::socket socket) {
  beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto closer = impl->add_closer([&ws] { beast::get_lowest_layer(ws).close(); });
  co_await serve_ws(*impl, ws);
  impl->remove_closer(closer);
}

FakeWsServer::FakeWsServer(FakeWsOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.tls) make_tls_context(*impl_);
  const auto address = asio::ip::make_address(impl_->options.bind_address);
  impl_->acceptor.emplace(*impl_->ctx, tcp::endpoint(address, 0));
  asio::co_spawn(*impl_->ctx, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ctx->run(); });
}

FakeWsServer::~FakeWsServer() {
  impl_->ctx->stop();
  impl_->thread.join();
  impl_->closers.clear();  // the stalled sockets go before their io_context
  impl_->acceptor.reset();
}

std::uint16_t FakeWsServer::port() const { return impl_->acceptor->local_endpoint().port(); }

std::string FakeWsServer::url(std::string_view host, std::string_view path) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path);
}

std::size_t FakeWsServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeWsServer::upgraded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades.size();
}

std::vector<FakeWsServer::Upgrade> FakeWsServer::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

std::vector<FakeWsEvent> FakeWsServer::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

std::size_t FakeWsServer::event_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events.size();
}

void FakeWsServer::drop_connections() {
  asio::post(*impl_->ctx, [impl = impl_.get()] {
    std::list<std::function<void()>> closers;
    {
      std::lock_guard lock(impl->mutex);
      closers = impl->closers;
    }
    for (auto& close : closers) close();
  });
}

namespace {

// A TCP socket bound to a free port of `bind_address`.
int bound_socket(const std::string& bind_address, sockaddr_storage& storage, socklen_t& len, std::uint16_t& port) {
  const bool v6 = bind_address.find(':') != std::string::npos;
  storage = {};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, bind_address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, bind_address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    throw std::runtime_error("cannot bind a test socket on " + bind_address);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

}  // namespace

RefusingPort::RefusingPort(const std::string& bind_address) {
  sockaddr_storage storage;
  socklen_t len;
  fd_ = bound_socket(bind_address, storage, len, port_);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

StalledListener::StalledListener(const std::string& bind_address) {
  sockaddr_storage storage;
  socklen_t len;
  listen_fd_ = bound_socket(bind_address, storage, len, port_);
  if (::listen(listen_fd_, 0) != 0) throw std::runtime_error("stalled listener: cannot listen");
  // One connection fills the queue of a zero backlog; later SYNs are dropped.
  filler_fd_ = ::socket(storage.ss_family, SOCK_STREAM, 0);
  if (filler_fd_ < 0 || ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    throw std::runtime_error("stalled listener: cannot fill the queue");
  }
}

StalledListener::~StalledListener() {
  close();
  if (filler_fd_ >= 0) ::close(filler_fd_);
}

void StalledListener::close() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace korvel::testing
