#include "korvel-agent/p2p/udp_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvel::p2p {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

udp::endpoint to_endpoint(const SocketAddr& a) {
  udp::endpoint ep;
  if (a.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    std::memcpy(&sa.sin_addr, a.ip.data(), 4);
    std::memcpy(ep.data(), &sa, sizeof sa);
    ep.resize(sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(a.port);
    sa.sin6_flowinfo = htonl(a.flowinfo);
    sa.sin6_scope_id = a.scope_id;
    std::memcpy(&sa.sin6_addr, a.ip.data(), 16);
    std::memcpy(ep.data(), &sa, sizeof sa);
    ep.resize(sizeof sa);
  }
  return ep;
}

SocketAddr from_endpoint(const udp::endpoint& ep) {
  SocketAddr a;
  if (ep.data()->sa_family == AF_INET) {
    sockaddr_in sa{};
    std::memcpy(&sa, ep.data(), sizeof sa);
    a.family = SocketAddr::Family::V4;
    std::memcpy(a.ip.data(), &sa.sin_addr, 4);
    a.port = ntohs(sa.sin_port);
  } else {
    sockaddr_in6 sa{};
    std::memcpy(&sa, ep.data(), sizeof sa);
    a.family = SocketAddr::Family::V6;
    std::memcpy(a.ip.data(), &sa.sin6_addr, 16);
    a.port = ntohs(sa.sin6_port);
    a.flowinfo = ntohl(sa.sin6_flowinfo);
    a.scope_id = sa.sin6_scope_id;
  }
  return a;
}

// Writes the address into `a`, a default SocketAddr; reads no more of `ss` than a sockaddr_in6.
void set_from_sockaddr(SocketAddr& a, const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    a.family = SocketAddr::Family::V4;
    std::memcpy(a.ip.data(), &sa.sin_addr, 4);
    a.port = ntohs(sa.sin_port);
  } else {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    a.family = SocketAddr::Family::V6;
    std::memcpy(a.ip.data(), &sa.sin6_addr, 16);
    a.port = ntohs(sa.sin6_port);
    a.flowinfo = ntohl(sa.sin6_flowinfo);
    a.scope_id = sa.sin6_scope_id;
  }
}

core::Error io_error(const char* what, const error_code& ec) { return core::Error(ec.message()).context(what); }

// Kept out of the read path: built inline, the error's code and strings cost every read their stack and registers.
[[gnu::noinline, gnu::cold]] core::Error recv_error(int err) {
  return io_error("recv_from", error_code(err, boost::system::system_category()));
}

}  // namespace

struct UdpSocket::Impl {
  explicit Impl(const core::Executor& ex) : socket(ex) {}
  udp::socket socket;
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;

core::Expected<std::shared_ptr<UdpSocket>> UdpSocket::bind(const core::Executor& executor, const SocketAddr& local,
                                                            bool v6_only) {
  auto impl = std::make_unique<Impl>(executor);
  const auto ep = to_endpoint(local);
  error_code ec;
  impl->socket.open(ep.protocol(), ec);
  if (ec) return core::unexpected(io_error("open UDP socket", ec));
  if (local.is_v6()) {
    impl->socket.set_option(asio::ip::v6_only(v6_only), ec);
    if (ec) return core::unexpected(io_error("set IPV6_V6ONLY", ec));
  }
  impl->socket.bind(ep, ec);
  if (ec) return core::unexpected(io_error("bind UDP socket", ec));
  impl->socket.non_blocking(true, ec);
  if (ec) return core::unexpected(io_error("make UDP socket non-blocking", ec));
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

core::Expected<std::shared_ptr<UdpSocket>> UdpSocket::adopt(const core::Executor& executor, int fd) {
  auto impl = std::make_unique<Impl>(executor);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ::close(fd);
    return core::unexpected(core::Error("read the socket's family"));
  }
  error_code ec;
  impl->socket.assign(local.ss_family == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return core::unexpected(io_error("adopt UDP socket", ec));
  }
  // Asio must know, or its reads wait for data instead of returning at once.
  impl->socket.non_blocking(true, ec);
  if (ec) return core::unexpected(io_error("make UDP socket non-blocking", ec));
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

core::Expected<std::shared_ptr<UdpSocket>> UdpSocket::bind_dual_stack(const core::Executor& executor) {
  auto v6 = bind(executor, SocketAddr::v6({}, 0), false);
  if (v6) return v6;
  return bind(executor, SocketAddr::v4(0, 0, 0, 0, 0));
}

core::Expected<SocketAddr> UdpSocket::local_addr() const {
  error_code ec;
  const auto ep = impl_->socket.local_endpoint(ec);
  if (ec) return core::unexpected(io_error("read local address", ec));
  return from_endpoint(ep);
}

// The two calls below go to the socket directly: on the receive path every datagram passes through them, and
// the socket is non-blocking, so the system's answer is the whole story.
std::optional<core::Expected<void>> UdpSocket::try_send_to(std::span<const std::uint8_t> bytes, const SocketAddr& to) {
  const udp::endpoint ep = to_endpoint(to);
  ssize_t sent;
  do {
    sent = ::sendto(impl_->socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL, ep.data(),
                    static_cast<socklen_t>(ep.size()));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  std::optional<core::Expected<void>> out(std::in_place);
  if (sent < 0) *out = core::unexpected(io_error("send_to", error_code(errno, boost::system::system_category())));
  return out;
}

std::optional<core::Expected<RecvFrom>> UdpSocket::try_recv_from(std::span<std::uint8_t> buf) {
  // One result object returned on every path, so that it is built in the caller's place (a temporary copied
  // there costs more than the rest of this function on a busy socket).
  std::optional<core::Expected<RecvFrom>> out;
  // Only the part the address is read from is cleared (the system writes the rest).
  sockaddr_storage from;
  std::memset(&from, 0, sizeof(sockaddr_in6));
  socklen_t len = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(impl_->socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out.emplace(core::unexpected(recv_error(errno)));
    }
    return out;
  }
  // A datagram longer than the buffer comes cut to it, as asio reported it.
  RecvFrom& got = *out.emplace(RecvFrom{});
  got.size = static_cast<std::size_t>(n);
  set_from_sockaddr(got.from, from);
  return out;
}

namespace {
core::Awaitable<void> wait_on(udp::socket& socket, asio::socket_base::wait_type type) {
  error_code ec;
  co_await socket.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  // A stop ends the waiting task here; other errors surface at the next read or send.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}
}  // namespace

core::Awaitable<void> UdpSocket::readable() { return wait_on(impl_->socket, asio::socket_base::wait_read); }
core::Awaitable<void> UdpSocket::writable() { return wait_on(impl_->socket, asio::socket_base::wait_write); }

int UdpSocket::native_handle() const { return impl_->socket.native_handle(); }

void UdpSocket::close() {
  error_code ec;
  impl_->socket.close(ec);
}

}  // namespace korvel::p2p
