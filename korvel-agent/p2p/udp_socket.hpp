#pragma once

#include <memory>

#include "korvel-agent/p2p/datagram_socket.hpp"

namespace korvel::p2p {

// A real UDP socket (non-blocking, on the runtime's reactor) behind the datagram seam.
class UdpSocket final : public DatagramSocket {
 public:
  // Binds a socket on `local`. An IPv6 socket is dual-stack (IPV6_V6ONLY off) unless `v6_only`.
  static core::Expected<std::shared_ptr<UdpSocket>> bind(const core::Executor& executor, const SocketAddr& local,
                                                          bool v6_only = false);
  // A dual-stack IPv6 socket on [::]:0, or an IPv4 socket on 0.0.0.0:0 where IPv6 is unavailable.
  static core::Expected<std::shared_ptr<UdpSocket>> bind_dual_stack(const core::Executor& executor);

  // Takes over a bound, non-blocking UDP descriptor (closed on failure).
  static core::Expected<std::shared_ptr<UdpSocket>> adopt(const core::Executor& executor, int fd);

  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  core::Expected<SocketAddr> local_addr() const override;
  std::optional<core::Expected<void>> try_send_to(std::span<const std::uint8_t> bytes, const SocketAddr& to) override;
  std::optional<core::Expected<RecvFrom>> try_recv_from(std::span<std::uint8_t> buf) override;
  core::Awaitable<void> readable() override;
  core::Awaitable<void> writable() override;

  int native_handle() const;
  void close();

  struct Impl;

 private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::p2p
