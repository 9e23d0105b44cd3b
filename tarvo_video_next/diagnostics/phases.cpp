#include "tarvo_video_next/diagnostics/phases.hpp"

#include "tarvo_video_next/diagnostics/recorder.hpp"

namespace tarvo {

PhaseRecorder::PhaseRecorder(const Clock& clock)
    : clock_(clock), started_(clock.monotonic()), startedAt_(clock.localIsoNow()) {}

PhaseRecorder::PhaseRecorder() : PhaseRecorder(Diag::instance().clock()) {}

void PhaseRecorder::mark(const std::string& phase) {
  if (ms_.count(phase)) return;
  ms_[phase] = std::chrono::duration_cast<Duration>(clock_.monotonic() - started_).count();
  order_.push_back(phase);
}

Json PhaseRecorder::report(const std::string& outcome, const std::optional<std::string>& reason) {
  Json r = Json::object();
  r["started_at"] = startedAt_;
  r["outcome"] = outcome;
  if (reason && !reason->empty()) r["reason"] = *reason;
  Json phases = Json::object();
  for (const auto& name : order_) phases[name] = ms_.at(name);
  r["phases"] = std::move(phases);
  reported_ = true;
  return r;
}

}  // namespace tarvo
