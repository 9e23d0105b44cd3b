#include "testing/p2p/delivery_check.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace korvel::testing {

std::vector<std::uint8_t> TestFrame::payload() const {
  std::vector<std::uint8_t> p(std::max<std::size_t>(size, 6));
  p[0] = 2;
  p[1] = kind;
  p[2] = static_cast<std::uint8_t>(index >> 24);
  p[3] = static_cast<std::uint8_t>(index >> 16);
  p[4] = static_cast<std::uint8_t>(index >> 8);
  p[5] = static_cast<std::uint8_t>(index);
  for (std::size_t i = 6; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(index * 13 + i);
  return p;
}

std::optional<std::uint32_t> TestFrame::index_of(std::span<const std::uint8_t> payload) {
  if (payload.size() < 6 || payload[0] != 2) return std::nullopt;
  return (std::uint32_t{payload[2]} << 24) | (std::uint32_t{payload[3]} << 16) | (std::uint32_t{payload[4]} << 8) |
         payload[5];
}

std::vector<TestFrame> mixed_frames(std::size_t n) {
  static const TestFrame shapes[] = {
      {0, 0x82, 40, true},       // a reliable session message (WindowList)
      {0, 0x90, 900, false},     // a frame image, unreliable
      {0, 0x84, 6000, true},     // reliable, 6 fragments
      {0, 0x91, 30'000, true},   // reliable, 26 fragments
      {0, 0xA0, 20, false},      // heartbeat
  };
  std::vector<TestFrame> out;
  for (std::size_t i = 0; i < n; ++i) {
    TestFrame f = shapes[i % std::size(shapes)];
    f.index = static_cast<std::uint32_t>(i);
    out.push_back(f);
  }
  return out;
}

std::pair<std::shared_ptr<p2p::P2pTransport>, core::Receiver<p2p::IncomingFrame>> open_transport(
    p2p::TransportContext ctx, std::shared_ptr<p2p::DatagramSocket> socket, const p2p::SocketAddr& peer,
    std::size_t capacity) {
  auto [tx, rx] = core::channel<p2p::IncomingFrame>(capacity);
  p2p::P2pTransportConfig config;
  config.peer = peer;
  config.frame_tx = std::move(tx);
  auto created = p2p::P2pTransport::with_socket(std::move(ctx), std::move(socket), std::move(config));
  EXPECT_TRUE(created.has_value());
  return {created ? created->transport : nullptr, std::move(rx)};
}

core::Awaitable<void> send_frames(std::shared_ptr<p2p::P2pTransport> transport, std::vector<TestFrame> frames) {
  for (const auto& f : frames) {
    const auto payload = f.payload();
    auto sent = co_await transport->send_packet(p2p::msg::kData, payload, f.reliable);
    EXPECT_TRUE(sent.has_value());
  }
}

void DeliveryLedger::on_datagram(std::span<const std::uint8_t> bytes) {
  const auto decoded = p2p::decode_packet(bytes);
  if (!decoded || decoded->msg_type != p2p::msg::kData) return;
  if (const auto index = TestFrame::index_of(decoded->payload)) {
    std::lock_guard lock(mutex_);
    ++arrivals_[*index];
  }
}

void DeliveryLedger::on_frame(const p2p::IncomingFrame& frame, const std::vector<TestFrame>& sent) {
  const auto index = TestFrame::index_of(frame.bytes);
  std::lock_guard lock(mutex_);
  if (!index || *index >= sent.size()) {
    faults_.push_back("a frame that was never sent");
    return;
  }
  if (!std::ranges::equal(frame.bytes.view(), sent[*index].payload()) || !frame.is_v2 || frame.kind != sent[*index].kind) {
    faults_.push_back("frame " + std::to_string(*index) + " arrived changed");
  }
  ++deliveries_[*index];
  order_.push_back(*index);
}

std::size_t DeliveryLedger::frames_seen() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::vector<std::uint32_t> DeliveryLedger::delivery_order() const {
  std::lock_guard lock(mutex_);
  return order_;
}

std::string DeliveryLedger::check(const std::vector<TestFrame>& sent) const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& f : faults_) out += f + "; ";
  for (const auto& f : sent) {
    const auto d = deliveries_.contains(f.index) ? deliveries_.at(f.index) : 0;
    const auto a = arrivals_.contains(f.index) ? arrivals_.at(f.index) : 0;
    const int expected = f.fragmented() ? 1 : a;
    if (d == 0 || d != expected) {
      out += "frame " + std::to_string(f.index) + (f.fragmented() ? " (fragmented)" : "") + " delivered " +
             std::to_string(d) + "x, its DATA reached the socket " + std::to_string(a) + "x; ";
    }
  }
  return out;
}

}  // namespace korvel::testing
