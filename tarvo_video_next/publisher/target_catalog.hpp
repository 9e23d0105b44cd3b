#pragma once

// The target catalogue as the sharing side builds it from the runner's listing of screens and windows, and
// the `targets` messages that carry it: batches that keep within a message limit, wrapper included.

#include <cstddef>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

// The entries of a "windowsList" answer {screens, windows} (none or a missing list counts as empty): every
// screen, then every window. FormatException for a list or element that does not read, TypeError for an
// answer that is not a map.
std::vector<Json> readTargetCatalog(const Json& answer);

struct TargetBatches {
  std::vector<std::string> messages;  // {"type":"targets","batch","index","more"}, the last with more false
  std::vector<Json> leftOut;          // entries too large even without their thumbnail
};

// Each message is at most `limit` bytes of UTF-8; an entry that cannot go alone goes without its `thumb`.
// `index` counts the entries sent in earlier messages.
TargetBatches batchTargets(const std::vector<Json>& entries, std::size_t limit);

}  // namespace tarvo
