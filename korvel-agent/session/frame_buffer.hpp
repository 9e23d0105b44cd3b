#pragma once

// The session's latest-frame buffer: at most one waiting frame per window and two in all. A capture loop
// reserves a window's slot before it starts a frame, commits the encoded frame into it, and wakes the
// writer; the writer takes the committed frames oldest first and frees each slot once its frame is sent.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/sync.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::core {

class LatestFrameBuffer;

// The right to fill one window's slot. Dropped while armed (not committed), it frees the slot if the slot
// still carries its lease number.
class VisualLease {
 public:
  VisualLease(VisualLease&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        window_id_(other.window_id_),
        lease_id_(other.lease_id_),
        armed_(std::exchange(other.armed_, false)) {}
  VisualLease& operator=(VisualLease&& other) noexcept;
  VisualLease(const VisualLease&) = delete;
  VisualLease& operator=(const VisualLease&) = delete;
  ~VisualLease() { release(); }

  // Stores the frame in the slot: true when the slot is still this lease's (the lease is used up either
  // way; a refused frame is dropped).
  bool commit(ServerMessage message);

  std::uint64_t window_id() const { return window_id_; }
  std::uint64_t lease_id() const { return lease_id_; }
  bool armed() const { return armed_; }

 private:
  friend class LatestFrameBuffer;
  VisualLease(std::shared_ptr<LatestFrameBuffer> buffer, std::uint64_t window_id, std::uint64_t lease_id)
      : buffer_(std::move(buffer)), window_id_(window_id), lease_id_(lease_id), armed_(true) {}
  void release();

  std::shared_ptr<LatestFrameBuffer> buffer_;
  std::uint64_t window_id_ = 0;
  std::uint64_t lease_id_ = 0;
  bool armed_ = false;
};

// A frame the writer took, with a lease that keeps its slot occupied until the frame has been sent.
struct PendingVisual {
  ServerMessage message;
  VisualLease lease;
};

class LatestFrameBuffer : public std::enable_shared_from_this<LatestFrameBuffer> {
 public:
  static constexpr std::size_t kMaxSlots = 2;

  static std::shared_ptr<LatestFrameBuffer> create(std::shared_ptr<Clock> clock) {
    return std::shared_ptr<LatestFrameBuffer>(new LatestFrameBuffer(std::move(clock)));
  }

  // A lease for the window's slot; nothing when the window already has one or two windows hold slots.
  std::optional<VisualLease> reserve(std::uint64_t window_id);
  // Wakes the writer (a permit is kept when it is busy).
  void notify_writer() { notify_.notify_one(); }
  // Every committed frame, oldest commit first, each with a lease for its slot.
  std::vector<PendingVisual> take_all();
  // Drops the window's slot and any frame in it.
  void remove(std::uint64_t window_id);
  // The age of the oldest slot that holds a committed frame, counting frames being sent. Slots that are
  // only reserved (a capture still waiting for the platform or encoding) do not count: a long platform
  // call must not pass for a stalled client.
  std::optional<Duration> oldest_pending_age() const;

  const Notify& notify() const { return notify_; }
  std::size_t slot_count() const;

 private:
  friend class VisualLease;
  struct Slot {
    std::optional<ServerMessage> message;
    TimePoint stamped_at;
    std::uint64_t lease_id = 0;
    bool committed = false;
  };

  explicit LatestFrameBuffer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  bool commit(std::uint64_t window_id, std::uint64_t lease_id, ServerMessage& message);
  void free(std::uint64_t window_id, std::uint64_t lease_id);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Slot> slots_;
  Notify notify_;
  std::atomic<std::uint64_t> next_lease_id_{0};
};

// Counts the capture ticks of one window that found its slot busy, with a report every 5 s.
struct CaptureBackpressureStats {
  std::uint64_t skipped = 0;
  TimePoint since;

  explicit CaptureBackpressureStats(TimePoint now) : since(now) {}
  void record_skip(std::uint64_t window_id, TimePoint now);
};

}  // namespace korvel::core
