#pragma once

// Datagram sockets in memory for the direct-path transport under test, on the test's clock. A network
// routes datagrams between its sockets by address; each direction between two addresses can lose, delay,
// reorder (by jitter) and duplicate datagrams, deterministically from a seed. IPv6 sockets behave as
// dual-stack sockets do: they send to IPv4 hosts only through IPv4-mapped addresses and see IPv4 sources
// in that form.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "korvel-agent/p2p/datagram_socket.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/sync.hpp"

namespace korvel::testing {

// Impairments of one direction of a link.
struct LinkModel {
  double loss = 0.0;        // probability that a datagram is lost
  double duplicate = 0.0;   // probability that a datagram arrives twice
  core::Duration delay{};   // one-way delay of every datagram
  core::Duration jitter{};  // extra delay, uniform in [0, jitter): later datagrams may overtake earlier ones
};

// One datagram as its sender sent it (destination as given).
struct NetDatagram {
  p2p::SocketAddr from;
  p2p::SocketAddr to;
  std::vector<std::uint8_t> bytes;
  core::TimePoint at;
};

class MemorySocket;

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  struct Counters {
    std::size_t sent = 0;
    std::size_t lost = 0;
    std::size_t duplicated = 0;
    std::size_t delivered = 0;
    std::size_t overflowed = 0;      // the receiving socket's queue was full
    std::size_t undeliverable = 0;   // no socket at the address, or a family it cannot receive
  };

  static std::shared_ptr<MemoryNetwork> create(core::Executor executor, std::shared_ptr<core::Clock> clock,
                                               std::uint64_t seed = 1);

  // A socket reachable at `addr` (canonical form). `v6_socket` makes it an IPv6 socket; with an IPv4
  // `addr` that is a dual-stack socket whose local address reads [::]:port.
  std::shared_ptr<MemorySocket> bind(const p2p::SocketAddr& addr, bool v6_socket = false,
                                     std::size_t queue_capacity = 4096);

  void set_link(const p2p::SocketAddr& from, const p2p::SocketAddr& to, const LinkModel& model);
  void set_default_link(const LinkModel& model);

  // Every datagram sent so far, in send order.
  std::vector<NetDatagram> sent() const;
  void clear_sent();
  Counters counters() const;

  core::Clock& clock() { return *clock_; }

  MemoryNetwork(core::Executor executor, std::shared_ptr<core::Clock> clock, std::uint64_t seed);

 private:
  friend class MemorySocket;
  core::Expected<void> route(const MemorySocket& sender, std::span<const std::uint8_t> bytes,
                             const p2p::SocketAddr& to);
  void unbind(const p2p::SocketAddr& addr, const MemorySocket* socket);

  core::Executor executor_;
  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex mutex_;
  std::mt19937_64 rng_;
  std::map<std::string, std::weak_ptr<MemorySocket>> sockets_;
  std::map<std::pair<std::string, std::string>, LinkModel> links_;
  LinkModel default_link_;
  std::vector<NetDatagram> sent_;
  Counters counters_;
};

class MemorySocket final : public p2p::DatagramSocket {
 public:
  using DeliverHook = std::function<void(const p2p::SocketAddr& from, std::span<const std::uint8_t> bytes)>;

  MemorySocket(std::shared_ptr<MemoryNetwork> network, const p2p::SocketAddr& addr, bool v6_socket,
               std::size_t capacity);
  ~MemorySocket() override;

  core::Expected<p2p::SocketAddr> local_addr() const override;
  std::optional<core::Expected<void>> try_send_to(std::span<const std::uint8_t> bytes,
                                                  const p2p::SocketAddr& to) override;
  std::optional<core::Expected<p2p::RecvFrom>> try_recv_from(std::span<std::uint8_t> buf) override;
  core::Awaitable<void> readable() override;
  core::Awaitable<void> writable() override;
  // Completes the way an asynchronous send on a real socket does: the datagram is on its way at once,
  // and the sender resumes later, after whatever the arrival set off elsewhere.
  core::Awaitable<core::Expected<void>> send_to(std::span<const std::uint8_t> bytes, p2p::SocketAddr to) override;

  // The address others reach it at (canonical).
  const p2p::SocketAddr& addr() const { return addr_; }
  bool is_v6_socket() const { return v6_socket_; }
  // Datagrams handed out by try_recv_from.
  std::size_t reads() const;
  std::size_t queued() const;
  // Every send fails with `error` (none: sends work again).
  void fail_sends(std::optional<std::string> error);
  // local_addr fails from now on.
  void fail_local_addr();
  // Called for every datagram as it arrives, after it is queued, on the delivering thread.
  void set_on_deliver(DeliverHook hook);

 private:
  friend class MemoryNetwork;
  void deliver(const p2p::SocketAddr& from, std::vector<std::uint8_t> bytes);

  std::weak_ptr<MemoryNetwork> network_;
  core::Executor executor_;
  const p2p::SocketAddr addr_;
  const bool v6_socket_;
  const std::size_t capacity_;
  core::Notify arrived_;
  mutable std::mutex mutex_;
  std::deque<std::pair<p2p::SocketAddr, std::vector<std::uint8_t>>> queue_;
  std::size_t reads_ = 0;
  std::optional<std::string> send_error_;
  bool local_addr_fails_ = false;
  DeliverHook on_deliver_;
};

}  // namespace korvel::testing
