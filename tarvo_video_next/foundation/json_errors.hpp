#pragma once

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

// JSON text that repeats a key where the key set is fixed.
class DuplicateKeyError : public FormatException {
 public:
  DuplicateKeyError() : FormatException("Duplicate JSON key") {}
};

}  // namespace tarvo
