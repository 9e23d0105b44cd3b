#pragma once

// The relay tunnel's process-wide registers, read by the session server and the scheduler heartbeat, and
// the scope guards through which a relay leg undoes its claims on every way out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/wire/p2p_crypto_flag.hpp"

namespace korvel::core::tunnel {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Whole seconds of a span, rounded down; a negative span is none.
inline std::uint64_t whole_seconds(Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A value behind its own mutex. A holder that fails (throws) while holding it leaves the register unusable
// from then on: reads answer nothing and writes are skipped, without telling the caller.
template <class T>
class Register {
 public:
  // Runs `fn` on the value under the lock. Nothing when the register is unusable or `fn` threw.
  template <class F>
  auto with(F&& fn) -> std::optional<std::invoke_result_t<F&, T&>>
    requires(!std::is_void_v<std::invoke_result_t<F&, T&>>)
  {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    try {
      return fn(value_);
    } catch (...) {
      broken_ = true;
      return std::nullopt;
    }
  }
  // The same for a function without a result; false when it did not run to its end.
  template <class F>
  bool with(F&& fn)
    requires std::is_void_v<std::invoke_result_t<F&, T&>>
  {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      fn(value_);
      return true;
    } catch (...) {
      broken_ = true;
      return false;
    }
  }
  bool usable() const {
    std::lock_guard lock(mutex_);
    return !broken_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool broken_ = false;
};

// One registered relay URL: the time of the latest registration or refresh on it, and how many legs hold it
// (two legs may register on one URL; the entry goes only with the last of them).
struct LegRegistration {
  MonotonicInstant since;
  std::uint32_t legs = 0;
};
// Relay URL (as handed to the leg) to its registration.
using RegisteredLegs = Register<std::map<std::string, LegRegistration, std::less<>>>;

// The last relay load map fetched from the management service, with the (clock's) time of the fetch.
struct FetchedLoadMap {
  TimePoint fetched_at;
  RelayLoadMap load;
};
using RelayLoadCache = Register<std::optional<FetchedLoadMap>>;

// Set by the session server when the pinned app changed; a leg waiting for its match takes it.
extern std::atomic<bool> REREGISTER_REQUESTED;
// Grows by one each time a media frame did not fit into the relay send queue. Never reset.
extern std::atomic<std::uint64_t> RELAY_MEDIA_BACKPRESSURE;

// ---- Registered legs -------------------------------------------------------------------------------------
// The register itself; the caller takes its lock through `with` (the heartbeat reads the keys).
RegisteredLegs& registered_legs();
// Re-stamps a registered URL; never adds one.
void refresh_leg(std::string_view url);

// ---- Relay load cache -----------------------------------------------------------------------------------
// The process's cache of the relay load map, written only by `relay_load_states` (scheduler.hpp).
RelayLoadCache& relay_load_cache();

// ---- Round-trip times ------------------------------------------------------------------------------------
// Samples are kept per leg (URL and leg id), so two legs on one URL neither mix nor erase each other's.
void store_leg_rtt(std::string_view url, std::uint64_t leg_id, std::uint64_t rtt_ms);
// Removes this leg's sample on `url` only.
void clear_leg_rtt(std::string_view url, std::uint64_t leg_id);
// The round-trip time of `url`: the active leg's own sample when `url` carries the bridge, otherwise the
// latest sample of any leg on it. Takes the active relay's lock, then the round-trip table's, one after the
// other.
std::optional<std::uint64_t> relay_leg_rtt_ms(std::string_view url);
// One leg's sample.
std::optional<std::uint64_t> relay_leg_rtt_ms(std::string_view url, std::uint64_t leg_id);

// ---- Active relay ----------------------------------------------------------------------------------------
// The relay and the leg that carry the bridge.
void set_active_relay_url(std::string url, std::uint64_t leg_id);
std::optional<std::string> active_relay_url();
// Clears the active relay only while it is exactly `url` of leg `leg_id`.
void clear_active_relay_if(std::string_view url, std::uint64_t leg_id);
// The round-trip time of the leg that carries the live bridge; none without a bridge or a measurement.
std::optional<std::uint64_t> relay_ws_rtt_ms();

// ---- Re-register request ---------------------------------------------------------------------------------
// Asks the waiting leg to register again (the pinned app changed). Requests before it is taken collapse.
void request_reregister();
// Takes the request: true exactly once per request.
bool take_reregister_request();

// ---- Small helpers ---------------------------------------------------------------------------------------
// Milliseconds since the Unix epoch by the wall clock of `clock`; 0 before 1970.
std::uint64_t now_epoch_ms(const Clock& clock = real_clock());
std::uint64_t epoch_ms_of(WallTime t);
// The "type" / "reason" string member of a JSON object text; nothing for anything else, a text nested deeper
// than `kMaxRelayJsonDepth` included (`relay_text_member`).
std::optional<std::string> parse_msg_type(std::string_view text);
std::optional<std::string> parse_msg_reason(std::string_view text);
// A relay URL for log lines: the host hidden, scheme, port and path kept ("wss://***:443/relay").
std::string redact_relay_url(std::string_view url);

// ---- Scope guards ----------------------------------------------------------------------------------------
// Each undoes one claim of a relay leg exactly once, when released or destroyed.

// Lists the leg's URL in the registered legs for as long as it lives (counted, so that another leg on the
// same URL keeps it listed).
class LegGuard {
 public:
  // Records (url, now), re-stamping and counting an entry of the same URL. `url` must outlive the guard.
  explicit LegGuard(const std::string& url);
  LegGuard(LegGuard&& other) noexcept : url_(std::exchange(other.url_, nullptr)) {}
  LegGuard& operator=(LegGuard&&) = delete;
  LegGuard(const LegGuard&) = delete;
  ~LegGuard() { release(); }
  void release();

 private:
  const std::string* url_;
};

// Holds the URL of the relay that carries the bridge, and clears the active relay when that leg ends
// (unless a newer match, on another URL or another leg of the same URL, has replaced it).
class ActiveRelayBridgeScope {
 public:
  explicit ActiveRelayBridgeScope(std::uint64_t leg_id) : leg_id_(leg_id) {}
  ActiveRelayBridgeScope(ActiveRelayBridgeScope&& other) noexcept
      : url_(std::exchange(other.url_, std::nullopt)), leg_id_(other.leg_id_) {}
  ActiveRelayBridgeScope& operator=(ActiveRelayBridgeScope&&) = delete;
  ActiveRelayBridgeScope(const ActiveRelayBridgeScope&) = delete;
  ~ActiveRelayBridgeScope() { release(); }
  // Fills the scope at the match (the caller also sets the active relay).
  void set(std::string url) { url_ = std::move(url); }
  const std::optional<std::string>& url() const { return url_; }
  void release();

 private:
  std::optional<std::string> url_;
  std::uint64_t leg_id_;
};

// The client's bridge lease (a leg id, 0 when free) and its tunnel state (2: registered, waiting for a match).
using BridgeLeaseCell = std::shared_ptr<std::atomic<std::uint64_t>>;
using TunnelStateCell = std::shared_ptr<std::atomic<std::uint8_t>>;
inline constexpr std::uint8_t kTunnelStateWaitingForMatch = 2;

// Gives the bridge lease back if this leg still holds it.
class BridgeLeaseDropGuard {
 public:
  BridgeLeaseDropGuard(BridgeLeaseCell lease, std::uint64_t leg_id) : lease_(std::move(lease)), leg_id_(leg_id) {}
  BridgeLeaseDropGuard(BridgeLeaseDropGuard&& other) noexcept = default;
  BridgeLeaseDropGuard& operator=(BridgeLeaseDropGuard&&) = delete;
  ~BridgeLeaseDropGuard() { release(); }
  void release();

 private:
  BridgeLeaseCell lease_;
  std::uint64_t leg_id_;
};

// Gives the bridge lease back and, only when this leg still held it, marks the tunnel as waiting again.
class BridgeOwnerGuard {
 public:
  BridgeOwnerGuard(BridgeLeaseCell lease, TunnelStateCell state, std::uint64_t leg_id)
      : lease_(std::move(lease)), state_(std::move(state)), leg_id_(leg_id) {}
  BridgeOwnerGuard(BridgeOwnerGuard&& other) noexcept = default;
  BridgeOwnerGuard& operator=(BridgeOwnerGuard&&) = delete;
  ~BridgeOwnerGuard() { release(); }
  void release();

 private:
  BridgeLeaseCell lease_;
  TunnelStateCell state_;
  std::uint64_t leg_id_;
};

// Lowers the direct-path flag, so that it never outlives the path.
class ClearP2pCryptoOnDrop {
 public:
  explicit ClearP2pCryptoOnDrop(P2pCryptoFlag flag) : flag_(std::move(flag)) {}
  ClearP2pCryptoOnDrop(ClearP2pCryptoOnDrop&& other) noexcept = default;
  ClearP2pCryptoOnDrop& operator=(ClearP2pCryptoOnDrop&&) = delete;
  ~ClearP2pCryptoOnDrop() { release(); }
  void release();

 private:
  P2pCryptoFlag flag_;
};

}  // namespace korvel::core::tunnel
