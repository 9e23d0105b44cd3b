#pragma once

// Online token guessing, slowed per source. After a failed authentication the next attempt from the same
// address waits 250 ms, then 500 ms, 1 s, and 2 s from then on; attempts of one address are served one at a
// time, so parallel connections gain nothing. A success, or 10 minutes without an attempt, forgets the
// address. The caller gives the paired app (known by its static key) a source of its own, so that guesses
// from its address or network never hold it back.
//
// An IPv6 /64 may be one host with countless addresses or a whole home network. Its failures are counted for
// the network too, but the network holds its addresses back only once attempts came from more than
// `kSpreadAddresses` of them (within the forget time, not counting addresses that then succeeded): from then on
// every attempt of the network also takes the network's turn, one at a time on the same schedule, so a host
// guessing from many addresses gets about one address's rate. Until then a neighbour guessing from an
// address of its own costs only that address, and a phone beside it is served at once.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/session/peer_source.hpp"

namespace korvel::core {

class AuthThrottle {
 public:
  static constexpr Duration kFirstDelay = std::chrono::milliseconds(250);
  static constexpr Duration kMaxDelay = std::chrono::seconds(2);
  static constexpr Duration kForget = std::chrono::minutes(10);
  static constexpr std::size_t kMaxSources = 4096;
  // Addresses a network may guess from before it is held back as one host.
  static constexpr std::size_t kSpreadAddresses = 4;

  // The wait before the attempt that follows `failures` failed ones.
  static Duration delay_after(std::uint32_t failures);

  // Takes the turn of an attempt from `source` at `now`: none when it may be served now, else the time until
  // which it must wait (then it asks again). Each served attempt must be followed by `failed` or `succeeded`.
  std::optional<TimePoint> claim(const PeerSource& source, TimePoint now);
  void failed(const PeerSource& source, TimePoint now);
  void succeeded(const PeerSource& source);

  // Failed attempts on record for an address.
  std::uint32_t failures(const std::string& address) const;
  // Whether `network` is held back as one host (attempts came from more than `kSpreadAddresses` addresses).
  bool spread(const std::string& network) const;

 private:
  struct Entry {
    std::uint32_t failures = 0;
    TimePoint next_turn{};  // no attempt is served before this
    TimePoint last{};       // the last attempt
  };
  struct Network {
    Entry turns;
    // The addresses that attempted, with their last attempt; until the network is spread.
    std::vector<std::pair<std::string, TimePoint>> attempting;
    bool spread = false;  // once spread, until the network is forgotten
  };
  template <class Map>
  static typename Map::iterator find_or_add(Map& map, const std::string& key, TimePoint now);  // lock held

  mutable std::mutex mutex_;  // guards what follows
  std::unordered_map<std::string, Entry> addresses_;
  std::unordered_map<std::string, Network> networks_;
};

}  // namespace korvel::core
