#include "korvel-agent/session/auth_throttle.hpp"

#include <algorithm>

namespace korvel::core {

namespace {

template <class T>
auto& turns_of(T& value) {
  if constexpr (requires { value.turns; }) {
    return value.turns;
  } else {
    return value;
  }
}

// Quiet for the forget time and not waiting for a turn.
template <class T>
bool forgotten(const T& value, TimePoint now) {
  const auto& turns = turns_of(value);
  return now - turns.last >= AuthThrottle::kForget && now >= turns.next_turn;
}

}  // namespace

Duration AuthThrottle::delay_after(std::uint32_t failures) {
  if (failures == 0) return Duration::zero();
  Duration delay = kFirstDelay;
  for (std::uint32_t i = 1; i < failures && delay < kMaxDelay; ++i) delay *= 2;
  return std::min(delay, kMaxDelay);
}

template <class Map>
typename Map::iterator AuthThrottle::find_or_add(Map& map, const std::string& key, TimePoint now) {
  auto it = map.find(key);
  if (it != map.end() && forgotten(it->second, now)) {
    map.erase(it);
    it = map.end();
  }
  if (it != map.end()) return it;
  if (map.size() >= kMaxSources) {
    std::erase_if(map, [now](const auto& item) { return forgotten(item.second, now); });
    if (map.size() >= kMaxSources) {
      // Still full: the one quiet for longest goes.
      auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return turns_of(a.second).last < turns_of(b.second).last;
      });
      map.erase(oldest);
    }
  }
  return map.emplace(key, typename Map::mapped_type{}).first;
}

std::optional<TimePoint> AuthThrottle::claim(const PeerSource& source, TimePoint now) {
  std::lock_guard lock(mutex_);
  Entry& address = find_or_add(addresses_, source.address, now)->second;
  if (now < address.next_turn) return address.next_turn;
  Network* network = source.grouped() ? &find_or_add(networks_, source.network, now)->second : nullptr;
  if (network && !network->spread) {
    auto& attempting = network->attempting;
    std::erase_if(attempting, [now](const auto& a) { return now - a.second >= kForget; });
    auto it = std::find_if(attempting.begin(), attempting.end(),
                           [&](const auto& a) { return a.first == source.address; });
    if (it == attempting.end()) {
      attempting.emplace_back(source.address, now);
    } else {
      it->second = now;
    }
    if (attempting.size() > kSpreadAddresses) {
      network->spread = true;
      attempting.clear();
      attempting.shrink_to_fit();
    }
  }
  if (network && network->spread && now < network->turns.next_turn) return network->turns.next_turn;
  // The turn is taken as if the attempt will fail: attempts waiting beside it go one at a time after it.
  address.next_turn = now + delay_after(address.failures + 1);
  address.last = now;
  if (network) {
    network->turns.last = now;
    if (network->spread) network->turns.next_turn = now + delay_after(network->turns.failures + 1);
  }
  return std::nullopt;
}

void AuthThrottle::failed(const PeerSource& source, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto& address = addresses_[source.address];
  ++address.failures;
  address.last = now;
  if (!source.grouped()) return;
  auto& network = networks_[source.network];
  ++network.turns.failures;
  network.turns.last = now;
}

void AuthThrottle::succeeded(const PeerSource& source) {
  std::lock_guard lock(mutex_);
  addresses_.erase(source.address);
  if (!source.grouped()) return;
  // The address had the token; the network's other addresses are still on record.
  if (auto it = networks_.find(source.network); it != networks_.end()) {
    std::erase_if(it->second.attempting, [&](const auto& a) { return a.first == source.address; });
  }
}

std::uint32_t AuthThrottle::failures(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.failures;
}

bool AuthThrottle::spread(const std::string& network) const {
  std::lock_guard lock(mutex_);
  const auto it = networks_.find(network);
  return it != networks_.end() && it->second.spread;
}

}  // namespace korvel::core
