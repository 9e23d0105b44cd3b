#pragma once

// The addresses the paired app authenticated from lately (every client that authenticates is pinned as the
// paired app, Auth proving its key in the handshake and its token). A connection from one of them is a source
// of its own for the limits per source: not a share of its IPv6 /64, and of equally busy sources the last to
// give up a pending slot. So a neighbour holding many addresses of the phone's network cannot shut the paired
// phone out at the address it last came from. A phone new to a network is not in the table and waits its turn
// there. The table is small and forgets: an address a day after its last authentication, the one recorded
// longest ago when full.
//
// Kept in memory only: a restarted agent knows no address until the paired app has authenticated again.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "korvel-agent/runtime/clock.hpp"

namespace korvel::core {

class PairedAddresses {
 public:
  static constexpr Duration kRemember = std::chrono::hours(24);
  static constexpr std::size_t kCapacity = 8;

  // The paired app authenticated from `address` at `now`.
  void record(const std::string& address, TimePoint now);
  // Whether the paired app authenticated from `address` within `kRemember` before `now`.
  bool contains(const std::string& address, TimePoint now) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string address;
    TimePoint at;
  };
  mutable std::mutex mutex_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace korvel::core
