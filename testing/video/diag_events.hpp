#pragma once

// The publisher's diagnostic line file "tarvo_agent_diag.log" in a test's folder, read back.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo::testing {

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
