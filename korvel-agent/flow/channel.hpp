#pragma once

// The paced sender's two lanes in front of one WebSocket connection: a data lane (64 packets, 4 MiB) and a
// control lane for WebSocket Ping and Pong (16 packets, 64 KiB), with one media permit per channel. Sending
// never waits: a message that does not fit right now comes back with the reason. The one writer task takes
// control packets first, but lets a waiting data packet through after 8 control packets in a row.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/flow/message.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/sync.hpp"

namespace tarvo_flow {

using korvel::core::Awaitable;
using korvel::core::Clock;
using korvel::core::Duration;
using korvel::core::Semaphore;
using korvel::core::TimePoint;

// Traffic classes, chosen by the caller for every message. Any other value counts as bulk.
inline constexpr std::uint8_t kClassBulk = 0;
inline constexpr std::uint8_t kClassMedia = 1;    // data lane, and only with the channel's one media permit
inline constexpr std::uint8_t kClassControl = 2;  // control lane for Ping and Pong; data lane for the rest

inline constexpr std::size_t kDataMaxMessage = 10'486'784;  // 10 MiB and 1 KiB
inline constexpr std::size_t kDataByteBudget = 4'194'304;
inline constexpr std::size_t kDataPackets = 64;
inline constexpr std::size_t kControlMaxMessage = 65'536;
inline constexpr std::size_t kControlByteBudget = 65'536;
inline constexpr std::size_t kControlPackets = 16;
// No packet is written later than this after it was first offered: the writer stops instead.
inline constexpr Duration kMaxPacketAge = std::chrono::seconds(10);
// Control packets taken in a row before a waiting data packet goes first.
inline constexpr std::uint64_t kControlRunLimit = 8;

enum class FlowSendFailure : std::uint8_t {
  Full,      // no room in the lane's budgets or queue right now, or the media permit is taken
  Closed,    // the writer has gone
  TooLarge,  // larger than the lane's largest message
};

// A refused message, handed back unchanged.
struct FlowSendError {
  FlowSendFailure reason;
  Message message;
};
using FlowSendResult = korvel::core::Result<void, FlowSendError>;

using PendingCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What one queued packet holds of its channel: byte permits and a packet permit of its lane, its share of the
// lane's pending bytes and, for media, the media permit. Released exactly once, when the packet goes away.
class Charge {
 public:
  Charge() = default;
  Charge(Semaphore::Permit bytes, Semaphore::Permit packet, PendingCounter pending,
         std::optional<Semaphore::Permit> media, std::uint64_t size);
  Charge(Charge&& other) noexcept = default;
  Charge& operator=(Charge&& other) noexcept;
  ~Charge() { release(); }

  // Subtracts the size from the pending bytes and returns every permit; later calls do nothing.
  void release();
  std::uint64_t size() const { return size_; }
  std::size_t byte_permits() const { return bytes_.count(); }
  bool holds_media() const { return media_.has_value() && static_cast<bool>(*media_); }

 private:
  Semaphore::Permit bytes_;
  Semaphore::Permit packet_;
  PendingCounter pending_;
  std::optional<Semaphore::Permit> media_;
  std::uint64_t size_ = 0;
};

struct Packet {
  Message message;
  TimePoint enqueued_at;
  Charge charge;

  TimePoint deadline() const { return enqueued_at + kMaxPacketAge; }
};

class Sender;
class Receiver;

// A new channel; the time of `try_send` comes from `clock` (the process's real clock when null).
std::pair<Sender, Receiver> channel(std::shared_ptr<Clock> clock = nullptr);

// The sending half. Cheap to copy; every copy sends into the same channel. Never waits.
class Sender {
 public:
  // Queues `message` in its lane (see the traffic classes), stamped `enqueued_at`.
  FlowSendResult try_send_at(Message message, std::uint8_t traffic_class, TimePoint enqueued_at) const;
  // The same, stamped now.
  FlowSendResult try_send(Message message, std::uint8_t traffic_class) const;
  // Bytes of data-lane packets accepted and not yet written or dropped. Advisory.
  std::uint64_t pending_data_bytes() const;
  // True once the writer has gone (either lane's queue is closed).
  bool is_closed() const;
  // Waits until a media message of `size` bytes would be accepted (the media permit, the data bytes and a
  // data packet permit), then returns without holding anything.
  Awaitable<void> media_available(std::size_t size) const;

 private:
  friend std::pair<Sender, Receiver> channel(std::shared_ptr<Clock> clock);

  struct Lane {
    korvel::core::Sender<Packet> queue;
    Semaphore bytes;
    Semaphore packets;
    PendingCounter pending;
    std::size_t max_message;
    std::size_t byte_budget;
  };
  Sender(Lane data, Lane control, std::shared_ptr<Clock> clock)
      : data_(std::move(data)), control_(std::move(control)), clock_(std::move(clock)) {}

  Lane data_;
  Lane control_;
  Semaphore media_{1};
  std::shared_ptr<Clock> clock_;
};

// The receiving half, owned by the writer task. Dropping it closes both lanes and drops what they hold.
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The next packet: control first, except that after 8 control packets in a row a waiting data packet
  // goes next. None once both lanes are closed (or have no senders left) and empty.
  Awaitable<std::optional<Packet>> recv();

 private:
  friend std::pair<Sender, Receiver> channel(std::shared_ptr<Clock> clock);
  Receiver(korvel::core::Receiver<Packet> data, korvel::core::Receiver<Packet> control)
      : data_(std::move(data)), control_(std::move(control)) {}

  korvel::core::Receiver<Packet> data_;
  korvel::core::Receiver<Packet> control_;
  std::uint64_t control_run_ = 0;
};

}  // namespace tarvo_flow
