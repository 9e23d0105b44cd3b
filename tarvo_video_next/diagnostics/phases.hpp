#pragma once

// The phase timing of one connection attempt: each phase's whole milliseconds since construction, taken the
// first time it is marked, and one report.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

class PhaseRecorder {
 public:
  explicit PhaseRecorder(const Clock& clock);
  // On the diagnostic log's clock.
  PhaseRecorder();

  void mark(const std::string& phase);
  // {started_at, outcome, reason (only when not empty), phases {name: ms} in first-mark order}.
  Json report(const std::string& outcome, const std::optional<std::string>& reason = std::nullopt);
  bool reported() const { return reported_; }

 private:
  const Clock& clock_;
  MonoTime started_;
  std::string startedAt_;
  std::vector<std::string> order_;
  std::map<std::string, std::int64_t> ms_;
  bool reported_ = false;
};

}  // namespace tarvo
