#include "korvel-agent/session/pending_connections.hpp"

#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "korvel-agent/base/logging.hpp"

namespace korvel::core {

namespace {
auto pending_connections_log() { return logger("core::server"); }
}  // namespace

struct PendingConnections::State {
  struct Entry {
    std::uint64_t id;
    Stage stage;
    PeerSource source;
    std::function<void()> close;
    std::shared_ptr<std::atomic<bool>> evicted;
  };

  explicit State(std::shared_ptr<Clock> c, std::size_t l) : clock(std::move(c)), limit(l) {}

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->id != id) continue;
      forget(it->source);
      entries.erase(it);
      return;
    }
  }

  void advance(std::uint64_t id, Stage stage) {
    std::lock_guard lock(mutex);
    for (auto& entry : entries) {
      if (entry.id == id) entry.stage = std::max(entry.stage, stage);
    }
  }

  void count(const PeerSource& source) {
    ++per_network[source.network];
    ++per_address[source.address];
  }
  void forget(const PeerSource& source) {
    if (--per_network[source.network] == 0) per_network.erase(source.network);
    if (--per_address[source.address] == 0) per_address.erase(source.address);
  }

  // Of the network that holds the most entries, of its address that holds the most, preferably not the
  // paired app's, the oldest of the entries that have come least far: an address holding one slot gives it up
  // only when no address of the busiest network holds more. Lock held.
  std::list<Entry>::iterator victim() {
    auto best = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      const std::size_t network = per_network[it->source.network], best_network = per_network[best->source.network];
      if (network != best_network) {
        if (network > best_network) best = it;
        continue;
      }
      const std::size_t address = per_address[it->source.address], best_address = per_address[best->source.address];
      if (address != best_address) {
        if (address > best_address) best = it;
        continue;
      }
      if (it->source.paired_app_address != best->source.paired_app_address) {
        if (!it->source.paired_app_address) best = it;
        continue;
      }
      if (it->stage < best->stage) best = it;
    }
    return best;
  }

  std::shared_ptr<Clock> clock;
  mutable std::mutex mutex;  // guards everything below
  std::size_t limit;
  std::uint64_t next_id = 1;
  std::list<Entry> entries;  // oldest first
  std::unordered_map<std::string, std::size_t> per_network;
  std::unordered_map<std::string, std::size_t> per_address;
  std::optional<TimePoint> last_eviction;
};

PendingConnections::Ticket::~Ticket() { release(); }

PendingConnections::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)), evicted_(std::move(other.evicted_)) {}

PendingConnections::Ticket& PendingConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
    evicted_ = std::move(other.evicted_);
  }
  return *this;
}

void PendingConnections::Ticket::advance(Stage stage) {
  if (state_ && id_ != 0) state_->advance(id_, stage);
}

void PendingConnections::Ticket::release() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

PendingConnections::PendingConnections(std::shared_ptr<Clock> clock, std::size_t limit)
    : state_(std::make_shared<State>(std::move(clock), limit)) {}

PendingConnections::~PendingConnections() = default;

PendingConnections::Ticket PendingConnections::admit(PeerSource source, std::function<void()> close) {
  std::function<void()> close_victim;
  Ticket ticket;
  {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.limit > 0 && s.entries.size() >= s.limit) {
      // Count the newcomer with its source before choosing, so a flood from one source pays for itself.
      s.count(source);
      auto victim = s.victim();
      s.forget(source);
      const TimePoint now = s.clock->now();
      if (!s.last_eviction || now - *s.last_eviction >= kBurstGap) {
        pending_connections_log()->warn("Too many connections waiting to authenticate (limit {}); closing the oldest from the busiest "
                    "address",
                    s.limit);
      }
      s.last_eviction = now;
      victim->evicted->store(true);
      close_victim = std::move(victim->close);
      s.forget(victim->source);
      s.entries.erase(victim);
    }
    const std::uint64_t id = s.next_id++;
    auto evicted = std::make_shared<std::atomic<bool>>(false);
    s.count(source);
    s.entries.push_back(State::Entry{id, Stage::Accepted, std::move(source), std::move(close), evicted});
    ticket.state_ = state_;
    ticket.id_ = id;
    ticket.evicted_ = std::move(evicted);
  }
  if (close_victim) close_victim();
  return ticket;
}

std::size_t PendingConnections::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

std::size_t PendingConnections::limit() const {
  std::lock_guard lock(state_->mutex);
  return state_->limit;
}

void PendingConnections::set_limit(std::size_t limit) {
  std::lock_guard lock(state_->mutex);
  state_->limit = limit;
}

}  // namespace korvel::core
