#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/p2p/socket_addr.hpp"
#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::p2p {

// One datagram taken from a socket: its length in the caller's buffer and its source.
struct RecvFrom {
  std::size_t size = 0;
  SocketAddr from;
};

// What the direct-path transport needs of a UDP socket. The real socket (`UdpSocket`) and the in-memory
// sockets of the tests implement it. Sends and reads may come from different threads at once.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  virtual core::Expected<SocketAddr> local_addr() const = 0;
  // Sends one datagram if the socket can take it now; none when its send buffer is full.
  virtual std::optional<core::Expected<void>> try_send_to(std::span<const std::uint8_t> bytes,
                                                          const SocketAddr& to) = 0;
  // Takes one waiting datagram into `buf` (a longer one is cut to the buffer); none when nothing waits.
  virtual std::optional<core::Expected<RecvFrom>> try_recv_from(std::span<std::uint8_t> buf) = 0;
  // Completes when a datagram may be waiting (it may also complete without one). Stops with the task.
  virtual core::Awaitable<void> readable() = 0;
  // Completes when the send buffer may have room. Stops with the task.
  virtual core::Awaitable<void> writable() = 0;

  // Sends one datagram, waiting while the send buffer is full. `bytes` must outlive the wait.
  virtual core::Awaitable<core::Expected<void>> send_to(std::span<const std::uint8_t> bytes, SocketAddr to);
};

}  // namespace korvel::p2p
