#pragma once

#include <functional>
#include <memory>

#include "korvel-agent/p2p/datagram_socket.hpp"

namespace korvel::testing {

// A datagram socket that shows every datagram its owner reads to a tap, then hands it on unchanged.
class TapSocket final : public p2p::DatagramSocket {
 public:
  using Tap = std::function<void(const p2p::SocketAddr& from, std::span<const std::uint8_t> bytes)>;

  TapSocket(std::shared_ptr<p2p::DatagramSocket> inner, Tap tap) : inner_(std::move(inner)), tap_(std::move(tap)) {}

  core::Expected<p2p::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<core::Expected<void>> try_send_to(std::span<const std::uint8_t> bytes,
                                                  const p2p::SocketAddr& to) override {
    return inner_->try_send_to(bytes, to);
  }
  std::optional<core::Expected<p2p::RecvFrom>> try_recv_from(std::span<std::uint8_t> buf) override {
    auto got = inner_->try_recv_from(buf);
    if (got && *got) tap_((*got)->from, buf.first((*got)->size));
    return got;
  }
  core::Awaitable<void> readable() override { return inner_->readable(); }
  core::Awaitable<void> writable() override { return inner_->writable(); }
  core::Awaitable<core::Expected<void>> send_to(std::span<const std::uint8_t> bytes, p2p::SocketAddr to) override {
    return inner_->send_to(bytes, to);
  }

 private:
  std::shared_ptr<p2p::DatagramSocket> inner_;
  Tap tap_;
};

}  // namespace korvel::testing
