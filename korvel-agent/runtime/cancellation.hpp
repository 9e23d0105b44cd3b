#pragma once

// Cancellation tokens with children: a task stops at its next wait when its token fires.

#include <cstdint>
#include <functional>
#include <memory>

#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::core {

// Unregisters a cancellation callback when destroyed.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  ~CancellationRegistration();
  void reset();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// A cancellation token. Copies share one state. Cancelling is sticky and also cancels every child token;
// cancelling a child leaves its parent alone. A task spawned with a token stops at its next wait when
// the token fires.
class CancellationToken {
 public:
  // A new token, not cancelled.
  CancellationToken();

  // A token that is cancelled together with this one (and may be cancelled on its own).
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes when the token is cancelled (at once when it already is).
  Awaitable<void> cancelled() const;
  // Calls `fn` once when the token is cancelled: at once, in this call, when it already is; otherwise on
  // the thread that cancels. The callback must not block. Destroying the registration unregisters it.
  [[nodiscard]] CancellationRegistration on_cancel(std::function<void()> fn) const;

  detail::Readiness& ready_source() const;
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

  struct State;  // runtime.cpp

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvel::core
