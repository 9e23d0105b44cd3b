#include "korvel-agent/p2p/datagram_socket.hpp"

namespace korvel::p2p {

core::Awaitable<core::Expected<void>> DatagramSocket::send_to(std::span<const std::uint8_t> bytes, SocketAddr to) {
  for (;;) {
    if (auto sent = try_send_to(bytes, to)) co_return std::move(*sent);
    co_await writable();
  }
}

}  // namespace korvel::p2p
