#pragma once

// The session watcher: one small task per authenticated session that tells the client of every change of the
// screen-lock state (`LockState`) and sends a `Heartbeat` with the agent's wall-clock time every 30 s.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/session/session.hpp"

namespace korvel::core {

// Lock polls come 1 s apart four times, then every 5 s; heartbeats every 30 s.
inline constexpr Duration kLockPollFast = std::chrono::seconds(1);
inline constexpr Duration kLockPollSlow = std::chrono::seconds(5);
inline constexpr std::uint8_t kFastLockPolls = 4;
inline constexpr Duration kHeartbeatPeriod = std::chrono::seconds(30);

// What the watcher works with.
struct WatcherContext {
  // A clone of the session's outbound queue.
  OutboundSender outbound;
  // Ends the watcher (at session end).
  CancellationToken stop;
  std::shared_ptr<Clock> clock;
  // One lock reading, taking and releasing the platform lock: the reason when locked, nothing when unlocked.
  std::function<Awaitable<Expected<std::optional<std::string>>>()> read_lock_state;
  // The wall clock in whole seconds since the Unix epoch.
  std::function<std::uint64_t()> unix_seconds;
};

// The watcher's body. `last_locked` is the lock state the client was last told (none: unknown). Ends only
// when `stop` fires.
Awaitable<void> session_watcher(WatcherContext context, std::optional<bool> last_locked);

// Starts the watcher of an authenticated session as a detached task that ends with `stop`.
void start_session_watcher(Session& session, CancellationToken stop, std::optional<bool> last_locked);

// Whole seconds since the Unix epoch by the wall clock of `clock`; 0 before it.
std::uint64_t unix_seconds_now(const Clock& clock = real_clock());

}  // namespace korvel::core
