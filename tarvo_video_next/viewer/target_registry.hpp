#pragma once

// Groups the sharing side's window targets by application for the targets panel, and marks terminal and
// AI-tool applications so that the panel can filter them.

#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

enum class TargetFilter { all, terminal, ai };

struct TargetAppGroup {
  std::string label;
  std::vector<Json> windows;  // in list order
};

class TargetRegistry {
 public:
  // The windows of `targets` that pass `filter` and match `query`, grouped by application in the order of
  // each group's first window. Screens never appear.
  static std::vector<TargetAppGroup> groups(const std::vector<Json>& targets, TargetFilter filter,
                                            const std::string& query);
};

}  // namespace tarvo
