#pragma once

// Connections that have not authenticated yet, from accept to their Auth. Their number is bounded so that a
// flood of connections that never finish cannot take the descriptors the paired app needs: when a new one
// would pass the limit, one of the network that holds the most of them is closed, of those one of the address
// that holds the most (the newcomer counted with its network and address), of those one not from an address
// the paired app authenticated from lately, of those one that has come least far (not upgraded before
// upgraded, before past the handshake), and of those the oldest. So a host with many addresses of one IPv6 /64
// pays as one, a neighbour on that /64 that holds one of them is closed only when no address of the network
// holds more, and the paired app at its last address (a network of its own) only when it holds more than any
// other source.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/session/peer_source.hpp"

namespace korvel::core {

class PendingConnections {
 public:
  static constexpr std::size_t kDefaultLimit = 64;
  // Closings this far apart belong to separate bursts, each logged once.
  static constexpr Duration kBurstGap = std::chrono::seconds(10);

  struct State;

  // How far a connection has come.
  enum class Stage : std::uint8_t { Accepted, Upgraded, Handshaken };

  // A connection's place among the pending ones; it leaves when the ticket is released or destroyed.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket();
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The connection was closed to make room for a newer one.
    bool evicted() const { return evicted_ && evicted_->load(); }
    // The connection has come as far as `stage`.
    void advance(Stage stage);
    // The connection authenticated: it no longer counts.
    void release();

   private:
    friend class PendingConnections;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
    std::shared_ptr<std::atomic<bool>> evicted_;
  };

  explicit PendingConnections(std::shared_ptr<Clock> clock, std::size_t limit = kDefaultLimit);
  ~PendingConnections();
  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;

  // Counts a new connection from `source`. When that passes the limit, another pending connection is chosen
  // and `close` of that one is called, once, outside any lock.
  Ticket admit(PeerSource source, std::function<void()> close);

  std::size_t size() const;
  std::size_t limit() const;
  // Changes the limit for connections admitted from now on.
  void set_limit(std::size_t limit);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvel::core
