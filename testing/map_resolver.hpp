#pragma once

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvel-agent/net/host_resolver.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::testing {

// A resolver for tests: maps names (any letter case) onto loopback addresses, ignoring the port asked
// for; a lookup can be made to take virtual time. Unknown names fail without asking any real resolver.
class MapResolver final : public core::HostResolver {
 public:
  explicit MapResolver(core::ManualClock* clock = nullptr) : clock_(clock) {}

  void set(const std::string& host, std::vector<core::SocketAddress> addresses,
           core::Duration takes = core::Duration::zero()) {
    std::lock_guard lock(mutex_);
    answers_[lower(host)] = {std::move(addresses), takes, {}};
  }
  void fail(const std::string& host, std::string error) {
    std::lock_guard lock(mutex_);
    answers_[lower(host)] = {{}, core::Duration::zero(), std::move(error)};
  }
  // The names and ports asked for, in order.
  std::vector<std::pair<std::string, std::uint16_t>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  core::Awaitable<core::Expected<std::vector<core::SocketAddress>>> resolve(std::string host,
                                                                           std::uint16_t port) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(host, port);
      const auto it = answers_.find(lower(host));
      if (it == answers_.end()) co_return core::unexpected(core::Error("Host not found (authoritative)"));
      answer = it->second;
    }
    if (clock_ && answer.takes > core::Duration::zero()) clock_->advance(answer.takes);
    if (!answer.error.empty()) co_return core::unexpected(core::Error(answer.error));
    co_return answer.addresses;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  struct Answer {
    std::vector<core::SocketAddress> addresses;
    core::Duration takes{};
    std::string error;
  };
  core::ManualClock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
};

}  // namespace korvel::testing
