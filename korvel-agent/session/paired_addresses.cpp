#include "korvel-agent/session/paired_addresses.hpp"

#include <algorithm>

namespace korvel::core {

void PairedAddresses::record(const std::string& address, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == address; });
  if (it != entries_.end()) {
    it->at = now;
    return;
  }
  if (entries_.size() >= kCapacity) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const Entry& a, const Entry& b) { return a.at < b.at; }));
  }
  entries_.push_back(Entry{address, now});
}

bool PairedAddresses::contains(const std::string& address, TimePoint now) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.address == address && now - e.at < kRemember; });
}

std::size_t PairedAddresses::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace korvel::core
