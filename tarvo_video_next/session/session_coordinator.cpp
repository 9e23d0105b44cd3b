#include "tarvo_video_next/session/session_coordinator.hpp"

#include "tarvo_video_next/protocol/wire.hpp"

namespace tarvo {

namespace {

const SystemClock& systemClock() {
  static const SystemClock clock;
  return clock;
}

// The integer of a field the envelope's schema has already checked.
std::int64_t integer(const Json& object, const char* key) { return object.at(key).get<std::int64_t>(); }

}  // namespace

const char* phaseName(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::idle: return "idle";
    case SessionPhase::connecting: return "connecting";
    case SessionPhase::recovering: return "recovering";
    case SessionPhase::mediaStarting: return "mediaStarting";
    case SessionPhase::usable: return "usable";
    case SessionPhase::failed: return "failed";
  }
  return "unknown";
}

SessionCoordinator::SessionCoordinator(const Clock& clock) : clock_(clock), started_(clock.monotonic()) {}

SessionCoordinator::SessionCoordinator() : SessionCoordinator(systemClock()) {}

Duration SessionCoordinator::elapsed() const {
  return std::chrono::duration_cast<Duration>(clock_.monotonic() - started_);
}

std::optional<Duration> SessionCoordinator::deadline() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ - elapsed();
}

void SessionCoordinator::clearBindings() {
  sessionId_.reset();
  generation_.reset();
  routeEpoch_.reset();
  ownerEpoch_ = 0;
  stream_.reset();
  inputReady_ = false;
  framePresented_ = false;
}

std::uint64_t SessionCoordinator::begin(bool recovering) {
  ++intent_;
  commitRequestId_.reset();
  deadline_ = elapsed() + kSessionDeadline;
  phase_ = recovering ? SessionPhase::recovering : SessionPhase::connecting;
  clearBindings();
  return intent_;
}

void SessionCoordinator::cancel() {
  ++intent_;
  commitRequestId_.reset();
  deadline_.reset();
  phase_ = SessionPhase::idle;
  clearBindings();
}

bool SessionCoordinator::expire() {
  if (!deadline_) return false;
  if (elapsed() < *deadline_) return false;
  phase_ = SessionPhase::failed;
  inputReady_ = false;
  framePresented_ = false;
  deadline_.reset();
  return true;
}

bool SessionCoordinator::current(std::uint64_t intent) {
  if (intent != intent_) return false;
  if (expire()) return false;
  return phase_ != SessionPhase::idle && phase_ != SessionPhase::failed;
}

bool SessionCoordinator::failIntent(std::uint64_t intent) {
  if (!current(intent)) return false;
  phase_ = SessionPhase::failed;
  inputReady_ = false;
  framePresented_ = false;
  deadline_.reset();
  return true;
}

bool SessionCoordinator::expectCommit(std::uint64_t intent, const std::string& requestId) {
  if (!current(intent)) return false;
  if (phase_ != SessionPhase::connecting && phase_ != SessionPhase::recovering) return false;
  if (commitRequestId_ && *commitRequestId_ != requestId) return false;
  commitRequestId_ = requestId;
  return true;
}

bool SessionCoordinator::receive(std::uint64_t intent, const WireEnvelope& envelope) {
  if (!current(intent)) return false;
  if (envelope.type() == "committed") return acceptCommitted(envelope);
  if (envelope.type() == "stream_configured") return acceptStream(envelope);
  return false;
}

bool SessionCoordinator::acceptCommitted(const WireEnvelope& envelope) {
  if (!commitRequestId_ || envelope.requestId() != *commitRequestId_) return false;
  if (phase_ != SessionPhase::connecting && phase_ != SessionPhase::recovering) return false;
  const Json& body = envelope.body();
  const auto owner = integer(body, "owner_epoch");
  const auto generation = integer(body, "generation");
  const auto routeEpoch = integer(body, "route_epoch");
  if (owner <= 0 || generation <= 0 || routeEpoch <= 0) return false;
  sessionId_ = body.at("session_id").get<std::string>();
  generation_ = generation;
  routeEpoch_ = routeEpoch;
  ownerEpoch_ = owner;
  phase_ = SessionPhase::mediaStarting;
  return true;
}

bool SessionCoordinator::acceptStream(const WireEnvelope& envelope) {
  if (!sessionId_ || !generation_ || !routeEpoch_) return false;
  const Json& body = envelope.body();
  if (body.at("session_id").get_ref<const std::string&>() != *sessionId_ || integer(body, "generation") != *generation_ ||
      integer(body, "route_epoch") != *routeEpoch_ || integer(body, "owner_epoch") != ownerEpoch_) {
    return false;
  }
  const Json& s = body.at("stream");
  StreamIdentity next{s.at("target_id").get<std::string>(), integer(s, "stream_epoch"), integer(s, "geometry_version"),
                      integer(s, "width"), integer(s, "height")};
  if (next.streamEpoch <= 0 || next.geometryVersion <= 0 || next.width <= 0 || next.width > 8192 ||
      next.height <= 0 || next.height > 8192) {
    return false;
  }
  if (stream_ && stream_->streamEpoch >= next.streamEpoch) return false;
  stream_ = std::move(next);
  inputReady_ = false;
  framePresented_ = false;
  phase_ = SessionPhase::mediaStarting;
  if (!deadline_) deadline_ = elapsed() + kSessionDeadline;
  return true;
}

bool SessionCoordinator::markInputReady(std::int64_t ownerEpoch, std::int64_t streamEpoch, std::uint64_t intent) {
  if (!current(intent) || ownerEpoch != ownerEpoch_ || !stream_ || stream_->streamEpoch != streamEpoch) return false;
  inputReady_ = true;
  checkUsable();
  return true;
}

bool SessionCoordinator::markFramePresented(std::int64_t geometryVersion, std::int64_t ownerEpoch,
                                            std::int64_t streamEpoch, std::uint64_t intent) {
  if (!current(intent) || ownerEpoch != ownerEpoch_ || !stream_ || stream_->streamEpoch != streamEpoch ||
      stream_->geometryVersion != geometryVersion) {
    return false;
  }
  framePresented_ = true;
  checkUsable();
  return true;
}

void SessionCoordinator::checkUsable() {
  if (inputReady_ && framePresented_) {
    phase_ = SessionPhase::usable;
    deadline_.reset();
  }
}

}  // namespace tarvo
