#pragma once

// The watching side's state machine for one session attempt. Every operation carries the intent number that
// `begin` returned; a stale intent is refused, so late replies of an abandoned attempt change nothing. An
// attempt that has not become usable 20 s after `begin` (or after a new stream was configured) fails at the
// next call that carries an intent. Nothing throws: refused inputs return false and leave the state alone.

#include <cstdint>
#include <optional>
#include <string>

#include "tarvo_video_next/foundation/clock.hpp"

namespace tarvo {

class WireEnvelope;

enum class SessionPhase { idle, connecting, recovering, mediaStarting, usable, failed };

const char* phaseName(SessionPhase phase);

// The configured video stream, from the descriptor of "stream_configured".
struct StreamIdentity {
  std::string targetId;
  std::int64_t streamEpoch = 0;
  std::int64_t geometryVersion = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

inline constexpr Duration kSessionDeadline{20000};

class SessionCoordinator {
 public:
  // Times are readings of the monotonic clock of `clock`, taken from construction on.
  explicit SessionCoordinator(const Clock& clock);
  // On the system clock.
  SessionCoordinator();

  std::uint64_t begin(bool recovering);
  void cancel();
  // True when it has just failed the intent because the deadline passed.
  bool expire();
  bool failIntent(std::uint64_t intent);
  bool expectCommit(std::uint64_t intent, const std::string& requestId);
  bool receive(std::uint64_t intent, const WireEnvelope& envelope);
  bool markInputReady(std::int64_t ownerEpoch, std::int64_t streamEpoch, std::uint64_t intent);
  bool markFramePresented(std::int64_t geometryVersion, std::int64_t ownerEpoch, std::int64_t streamEpoch,
                          std::uint64_t intent);

  SessionPhase phase() const { return phase_; }
  std::uint64_t intent() const { return intent_; }
  const std::optional<std::string>& commitRequestId() const { return commitRequestId_; }
  const std::optional<std::string>& sessionId() const { return sessionId_; }
  std::optional<std::int64_t> generation() const { return generation_; }
  std::optional<std::int64_t> routeEpoch() const { return routeEpoch_; }
  std::int64_t ownerEpoch() const { return ownerEpoch_; }
  const std::optional<StreamIdentity>& stream() const { return stream_; }
  bool inputReady() const { return inputReady_; }
  bool framePresented() const { return framePresented_; }
  // Time left on the deadline's stopwatch, if one is armed.
  std::optional<Duration> deadline() const;

 private:
  Duration elapsed() const;
  bool current(std::uint64_t intent);
  void clearBindings();
  void checkUsable();
  bool acceptCommitted(const WireEnvelope& envelope);
  bool acceptStream(const WireEnvelope& envelope);

  const Clock& clock_;
  MonoTime started_;
  std::uint64_t intent_ = 0;
  std::optional<std::string> commitRequestId_;
  std::optional<Duration> deadline_;
  SessionPhase phase_ = SessionPhase::idle;
  std::optional<std::string> sessionId_;
  std::optional<std::int64_t> generation_;
  std::optional<std::int64_t> routeEpoch_;
  std::int64_t ownerEpoch_ = 0;
  std::optional<StreamIdentity> stream_;
  bool inputReady_ = false;
  bool framePresented_ = false;
};

}  // namespace tarvo
