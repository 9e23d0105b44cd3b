#pragma once

// The relay state for tests of the session server: no tunnel behind it; the test sets what the server reads
// and takes the requests it makes.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvel-agent/session/relay_state.hpp"

namespace korvel::testing {

class FakeRelayState final : public core::RelayState {
 public:
  const core::P2pCryptoFlag& p2p_crypto_flag() const override { return p2p_crypto_flag_; }
  std::uint64_t media_backpressure() const override { return backpressure_.load(); }
  std::optional<std::string> active_relay_url() const override {
    std::lock_guard lock(mutex_);
    return active_;
  }
  std::optional<std::uint64_t> leg_rtt_ms(std::string_view url) const override {
    std::lock_guard lock(mutex_);
    if (auto it = rtt_ms_.find(url); it != rtt_ms_.end()) return it->second;
    return std::nullopt;
  }
  void request_reregister() override { reregister_requested_.store(true); }

  // The relay leg carrying the bridge and its round-trip time; none: no relay.
  void set_active_relay(std::optional<std::string> url, std::optional<std::uint64_t> rtt_ms = std::nullopt) {
    std::lock_guard lock(mutex_);
    rtt_ms_.clear();
    if (url && rtt_ms) rtt_ms_.emplace(*url, *rtt_ms);
    active_ = std::move(url);
  }
  void add_backpressure(std::uint64_t n = 1) { backpressure_.fetch_add(n); }
  // True once per request (requests before it collapse), as the tunnel takes them.
  bool take_reregister() { return reregister_requested_.exchange(false); }

 private:
  core::P2pCryptoFlag p2p_crypto_flag_ = core::make_p2p_crypto_flag();
  std::atomic<std::uint64_t> backpressure_{0};
  std::atomic<bool> reregister_requested_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> active_;
  std::map<std::string, std::uint64_t, std::less<>> rtt_ms_;
};

}  // namespace korvel::testing
