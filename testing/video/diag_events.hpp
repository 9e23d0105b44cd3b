#pragma once

// The publisher's diagnostic line file "tarvo_agent_diag.log" in a test's folder, read back; and the app's
// diagnostic log kept on a test's clock.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"

namespace tarvo::testing {

// From now on the app's diagnostic log is made on `clock`, with its preferences in memory; a test ends it
// with `Diag::setHookForTesting({})`.
inline void diagOnTestClock(VirtualTime& clock) {
  auto preferences = std::make_shared<InMemoryPreferences>();
  VirtualTime* time = &clock;
  Diag::setHookForTesting([preferences, time] {
    Diag::Environment e;
    e.preferences = preferences;
    e.clock = time;
    e.timers = time;
    return e;
  });
}

inline std::string diagFileText(const std::string& folder) {
  std::ifstream in(folder + "/tarvo_agent_diag.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The events named `event` (all of them when empty), in the order written.
inline std::vector<Json> diagEvents(const std::string& folder, const std::string& event = "") {
  std::vector<Json> out;
  std::ifstream in(folder + "/tarvo_agent_diag.log");
  for (std::string line; std::getline(in, line);) {
    Json j = parseJson(line);
    if (event.empty() || j["event"] == event) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tarvo::testing
