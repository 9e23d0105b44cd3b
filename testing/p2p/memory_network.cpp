#include "testing/p2p/memory_network.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::testing {

using p2p::SocketAddr;

namespace {
core::Error send_error(std::string text) { return core::Error(std::move(text)).context("send_to"); }
}  // namespace

std::shared_ptr<MemoryNetwork> MemoryNetwork::create(core::Executor executor, std::shared_ptr<core::Clock> clock,
                                                     std::uint64_t seed) {
  return std::make_shared<MemoryNetwork>(std::move(executor), std::move(clock), seed);
}

MemoryNetwork::MemoryNetwork(core::Executor executor, std::shared_ptr<core::Clock> clock, std::uint64_t seed)
    : executor_(std::move(executor)), clock_(std::move(clock)), rng_(seed) {}

std::shared_ptr<MemorySocket> MemoryNetwork::bind(const SocketAddr& addr, bool v6_socket, std::size_t queue_capacity) {
  auto socket = std::make_shared<MemorySocket>(shared_from_this(), addr.canonical(), v6_socket, queue_capacity);
  std::lock_guard lock(mutex_);
  sockets_[addr.canonical().to_string()] = socket;
  return socket;
}

void MemoryNetwork::unbind(const SocketAddr& addr, const MemorySocket* socket) {
  std::lock_guard lock(mutex_);
  auto it = sockets_.find(addr.to_string());
  if (it == sockets_.end()) return;
  auto bound = it->second.lock();
  if (!bound || bound.get() == socket) sockets_.erase(it);
}

void MemoryNetwork::set_link(const SocketAddr& from, const SocketAddr& to, const LinkModel& model) {
  std::lock_guard lock(mutex_);
  links_[{from.canonical().to_string(), to.canonical().to_string()}] = model;
}

void MemoryNetwork::set_default_link(const LinkModel& model) {
  std::lock_guard lock(mutex_);
  default_link_ = model;
}

std::vector<NetDatagram> MemoryNetwork::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void MemoryNetwork::clear_sent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

MemoryNetwork::Counters MemoryNetwork::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

core::Expected<void> MemoryNetwork::route(const MemorySocket& sender, std::span<const std::uint8_t> bytes,
                                          const SocketAddr& to) {
  // An IPv6 socket reaches IPv4 hosts only through IPv4-mapped addresses (strictly, as some systems
  // demand), and an IPv4 socket reaches no IPv6 address.
  if (sender.is_v6_socket() && to.is_v4()) return core::unexpected(send_error("Invalid argument"));
  if (!sender.is_v6_socket() && to.is_v6()) {
    return core::unexpected(send_error("Address family not supported by protocol"));
  }
  const SocketAddr dest = to.canonical();
  std::shared_ptr<MemorySocket> receiver;
  SocketAddr source = sender.addr();
  std::vector<core::Duration> arrivals;
  const auto now = clock_->now();
  {
    std::lock_guard lock(mutex_);
    ++counters_.sent;
    sent_.push_back(NetDatagram{sender.addr(), to, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), now});
    if (auto it = sockets_.find(dest.to_string()); it != sockets_.end()) receiver = it->second.lock();
    if (receiver && receiver->is_v6_socket()) {
      source = source.destination_for(true);  // IPv4 sources show as ::ffff:a.b.c.d
    } else if (receiver && source.is_v6()) {
      receiver.reset();
    }
    if (!receiver) {
      ++counters_.undeliverable;
      return {};
    }
    LinkModel model = default_link_;
    if (auto it = links_.find({sender.addr().to_string(), dest.to_string()}); it != links_.end()) model = it->second;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (model.loss > 0 && unit(rng_) < model.loss) {
      ++counters_.lost;
      return {};
    }
    const int copies = model.duplicate > 0 && unit(rng_) < model.duplicate ? 2 : 1;
    if (copies == 2) ++counters_.duplicated;
    for (int i = 0; i < copies; ++i) {
      core::Duration extra{};
      if (model.jitter > core::Duration::zero()) {
        std::uniform_int_distribution<core::Duration::rep> pick(0, model.jitter.count() - 1);
        extra = core::Duration(pick(rng_));
      }
      arrivals.push_back(model.delay + extra);
    }
  }
  for (const auto delay : arrivals) {
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    if (delay == core::Duration::zero()) {
      receiver->deliver(source, std::move(copy));
      continue;
    }
    std::weak_ptr<MemorySocket> weak = receiver;
    auto payload = std::make_shared<std::vector<std::uint8_t>>(std::move(copy));
    clock_->schedule(executor_, now + delay, [weak, source, payload] {
      if (auto s = weak.lock()) s->deliver(source, std::move(*payload));
    });
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------

MemorySocket::MemorySocket(std::shared_ptr<MemoryNetwork> network, const SocketAddr& addr, bool v6_socket,
                           std::size_t capacity)
    : network_(network), executor_(network->executor_), addr_(addr), v6_socket_(v6_socket), capacity_(capacity) {}

MemorySocket::~MemorySocket() {
  if (auto net = network_.lock()) net->unbind(addr_, this);
}

core::Expected<SocketAddr> MemorySocket::local_addr() const {
  std::lock_guard lock(mutex_);
  if (local_addr_fails_) return core::unexpected(core::Error("Bad file descriptor").context("read local address"));
  if (v6_socket_ && addr_.is_v4()) return SocketAddr::v6({}, addr_.port);  // a dual-stack socket on [::]
  return addr_;
}

std::optional<core::Expected<void>> MemorySocket::try_send_to(std::span<const std::uint8_t> bytes,
                                                              const SocketAddr& to) {
  {
    std::lock_guard lock(mutex_);
    if (send_error_) return core::Expected<void>(core::unexpected(send_error(*send_error_)));
  }
  auto net = network_.lock();
  if (!net) return core::Expected<void>(core::unexpected(send_error("network is gone")));
  return net->route(*this, bytes, to);
}

core::Awaitable<core::Expected<void>> MemorySocket::send_to(std::span<const std::uint8_t> bytes, SocketAddr to) {
  auto sent = try_send_to(bytes, to);
  co_await boost::asio::post(executor_, boost::asio::use_awaitable);
  co_return std::move(*sent);
}

std::optional<core::Expected<p2p::RecvFrom>> MemorySocket::try_recv_from(std::span<std::uint8_t> buf) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto [from, bytes] = std::move(queue_.front());
  queue_.pop_front();
  ++reads_;
  const std::size_t n = std::min(buf.size(), bytes.size());
  if (n) std::memcpy(buf.data(), bytes.data(), n);
  return core::Expected<p2p::RecvFrom>(p2p::RecvFrom{n, from});
}

core::Awaitable<void> MemorySocket::readable() {
  if (queued() > 0) co_return;
  co_await arrived_.notified();
}

core::Awaitable<void> MemorySocket::writable() { co_return; }

void MemorySocket::deliver(const SocketAddr& from, std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> seen;
  DeliverHook hook;
  {
    std::lock_guard lock(mutex_);
    auto net = network_.lock();
    if (queue_.size() >= capacity_) {
      if (net) {
        std::lock_guard net_lock(net->mutex_);
        ++net->counters_.overflowed;
      }
      return;
    }
    if (net) {
      std::lock_guard net_lock(net->mutex_);
      ++net->counters_.delivered;
    }
    hook = on_deliver_;
    if (hook) seen = bytes;
    queue_.emplace_back(from, std::move(bytes));
  }
  arrived_.notify_one();
  if (hook) hook(from, seen);
}

std::size_t MemorySocket::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::size_t MemorySocket::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MemorySocket::fail_sends(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  send_error_ = std::move(error);
}

void MemorySocket::fail_local_addr() {
  std::lock_guard lock(mutex_);
  local_addr_fails_ = true;
}

void MemorySocket::set_on_deliver(DeliverHook hook) {
  std::lock_guard lock(mutex_);
  on_deliver_ = std::move(hook);
}

}  // namespace korvel::testing
