#include "korvel-agent/flow/channel.hpp"

#include <algorithm>

#include "korvel-agent/runtime/select.hpp"

namespace tarvo_flow {

Charge::Charge(Semaphore::Permit bytes, Semaphore::Permit packet, PendingCounter pending,
               std::optional<Semaphore::Permit> media, std::uint64_t size)
    : bytes_(std::move(bytes)),
      packet_(std::move(packet)),
      pending_(std::move(pending)),
      media_(std::move(media)),
      size_(size) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    packet_ = std::move(other.packet_);
    pending_ = std::move(other.pending_);
    media_ = std::move(other.media_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Charge::release() {
  if (auto pending = std::exchange(pending_, nullptr)) pending->fetch_sub(size_, std::memory_order_relaxed);
  bytes_.release();
  packet_.release();
  if (media_) media_->release();
  media_.reset();
}

std::pair<Sender, Receiver> channel(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &korvel::core::real_clock());
  auto [data_tx, data_rx] = korvel::core::channel<Packet>(kDataPackets);
  auto [control_tx, control_rx] = korvel::core::channel<Packet>(kControlPackets);
  Sender::Lane data{std::move(data_tx), Semaphore(kDataByteBudget), Semaphore(kDataPackets),
                    std::make_shared<std::atomic<std::uint64_t>>(0), kDataMaxMessage, kDataByteBudget};
  Sender::Lane control{std::move(control_tx), Semaphore(kControlByteBudget), Semaphore(kControlPackets),
                       std::make_shared<std::atomic<std::uint64_t>>(0), kControlMaxMessage, kControlByteBudget};
  return {Sender(std::move(data), std::move(control), std::move(clock)),
          Receiver(std::move(data_rx), std::move(control_rx))};
}

FlowSendResult Sender::try_send_at(Message message, std::uint8_t traffic_class, TimePoint enqueued_at) const {
  const auto refuse = [&](FlowSendFailure reason) {
    return FlowSendResult(korvel::core::unexpected(FlowSendError{reason, std::move(message)}));
  };
  const Lane& lane = traffic_class == kClassControl && message.is_ping_or_pong() ? control_ : data_;
  const std::uint64_t size = message.size();
  if (size > lane.max_message) return refuse(FlowSendFailure::TooLarge);
  if (lane.queue.is_closed()) return refuse(FlowSendFailure::Closed);
  auto bytes = lane.bytes.try_acquire(std::clamp<std::uint64_t>(size, 1, lane.byte_budget));
  if (!bytes) return refuse(FlowSendFailure::Full);
  auto packet = lane.packets.try_acquire(1);
  if (!packet) return refuse(FlowSendFailure::Full);
  std::optional<Semaphore::Permit> media;
  if (traffic_class == kClassMedia) {
    auto permit = media_.try_acquire(1);
    if (!permit) return refuse(FlowSendFailure::Full);
    media.emplace(std::move(*permit));
  }
  lane.pending->fetch_add(size, std::memory_order_relaxed);
  Packet queued{std::move(message), enqueued_at,
                Charge(std::move(*bytes), std::move(*packet), lane.pending, std::move(media), size)};
  auto pushed = lane.queue.try_send(std::move(queued));
  if (pushed) return {};
  auto error = std::move(pushed).error();
  error.value.charge.release();
  const auto reason =
      error.reason == korvel::core::SendFailure::Closed ? FlowSendFailure::Closed : FlowSendFailure::Full;
  return FlowSendResult(korvel::core::unexpected(FlowSendError{reason, std::move(error.value.message)}));
}

FlowSendResult Sender::try_send(Message message, std::uint8_t traffic_class) const {
  return try_send_at(std::move(message), traffic_class, clock_->now());
}

std::uint64_t Sender::pending_data_bytes() const { return data_.pending->load(std::memory_order_relaxed); }

bool Sender::is_closed() const { return data_.queue.is_closed() || control_.queue.is_closed(); }

Awaitable<void> Sender::media_available(std::size_t size) const {
  const Semaphore media = media_;
  const Semaphore bytes = data_.bytes;
  const Semaphore packets = data_.packets;
  auto media_permit = co_await media.acquire(1);
  auto byte_permits = co_await bytes.acquire(std::clamp<std::size_t>(size, 1, kDataByteBudget));
  auto packet_permit = co_await packets.acquire(1);
}

Awaitable<std::optional<Packet>> Receiver::recv() {
  for (;;) {
    if (control_run_ >= kControlRunLimit) {
      if (auto packet = data_.try_recv()) {
        control_run_ = 0;
        co_return std::move(*packet);
      }
    }
    if (auto packet = control_.try_recv()) {
      ++control_run_;
      co_return std::move(*packet);
    }
    if (auto packet = data_.try_recv()) {
      control_run_ = 0;
      co_return std::move(*packet);
    }
    // Nothing queued: wait for a lane that can still deliver; control wins when both are ready.
    const bool control_done = control_.is_finished();
    const bool data_done = data_.is_finished();
    if (control_done && data_done) co_return std::nullopt;
    if (control_done) {
      co_await korvel::core::first_ready(data_);
    } else if (data_done) {
      co_await korvel::core::first_ready(control_);
    } else {
      co_await korvel::core::first_ready(control_, data_);
    }
  }
}

}  // namespace tarvo_flow
