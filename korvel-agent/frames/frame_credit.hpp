#pragma once

// The acknowledgement window of one window's stream, for apps that confirm every applied frame: at most one
// frame unacknowledged (two after fast acknowledgements), one extra after a recovery request, and compact
// encoding after very slow acknowledgements. Shared by the window's capture loop and the session's read loop.
// Times are passed in by the caller, who owns the clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel::core {

class CreditLease;

class FrameCredit : public std::enable_shared_from_this<FrameCredit> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kFastAck = std::chrono::milliseconds(250);
  static constexpr Duration kSlowAck = std::chrono::seconds(1);

  static std::shared_ptr<FrameCredit> create() { return std::shared_ptr<FrameCredit>(new FrameCredit); }

  // One more frame in flight, when the window (or a pending recovery request) allows it.
  std::optional<CreditLease> reserve(TimePoint now);
  // The app applied frame `seq`: true when it matched a frame in flight (it and every older one leave).
  bool applied(std::uint64_t seq, TimePoint now);
  // The app asked for a full frame: one frame beyond the window is allowed once.
  void request_recovery();
  // Age of the oldest frame in flight since its reservation; none when nothing is in flight.
  std::optional<Duration> oldest_age(TimePoint now) const;
  bool prefers_compact(TimePoint now) const;
  bool has_fast_delivery() const;

  std::size_t in_flight() const;
  std::uint64_t max_in_flight() const;

 private:
  friend class CreditLease;
  struct Entry {
    std::uint64_t lease_id;
    std::optional<std::uint64_t> seq;
    TimePoint reserved_at;
  };

  FrameCredit() = default;
  void submit(std::uint64_t lease_id, std::uint64_t seq);
  void drop(std::uint64_t lease_id);

  mutable std::mutex mutex_;
  std::deque<Entry> in_flight_;
  std::uint64_t next_lease_id_ = 0;
  std::optional<std::uint64_t> recovery_lease_;
  std::uint64_t max_in_flight_ = 1;
  std::uint64_t fast_streak_ = 0;
  bool recovery_requested_ = false;
  bool compact_ = false;
};

// One reserved frame of a `FrameCredit`. Dropped while armed, its entry leaves the window; committed, the
// entry stays until the app acknowledges it.
class CreditLease {
 public:
  CreditLease(CreditLease&& other) noexcept
      : credit_(std::move(other.credit_)), lease_id_(other.lease_id_), armed_(std::exchange(other.armed_, false)) {}
  CreditLease& operator=(CreditLease&& other) noexcept;
  CreditLease(const CreditLease&) = delete;
  CreditLease& operator=(const CreditLease&) = delete;
  ~CreditLease() { release(); }

  // Records the sequence number of the encoded frame.
  void submit(std::uint64_t seq);
  void commit() { armed_ = false; }
  std::uint64_t lease_id() const { return lease_id_; }
  bool armed() const { return armed_; }

 private:
  friend class FrameCredit;
  CreditLease(std::shared_ptr<FrameCredit> credit, std::uint64_t id)
      : credit_(std::move(credit)), lease_id_(id), armed_(true) {}
  void release();

  std::shared_ptr<FrameCredit> credit_;
  std::uint64_t lease_id_ = 0;
  bool armed_ = false;
};

}  // namespace korvel::core
