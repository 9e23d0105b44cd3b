#pragma once

// Decides when a recoverable input failure is new enough to show, and when a later success clears it.

#include <cstdint>

namespace tarvo {

class InputBlockSequence {
 public:
  // True when `seq` is newer than every failure and success seen so far (and remembers it).
  bool recordFailure(std::int64_t seq) {
    if (lastFailure_ >= seq || lastSuccess_ >= seq) return false;
    lastFailure_ = seq;
    return true;
  }
  // For a real action (`press`): remembers `seq` and tells whether it is newer than the last failure.
  bool recordSuccess(std::int64_t seq, bool press) {
    if (!press) return false;
    if (lastSuccess_ < seq) lastSuccess_ = seq;
    return lastFailure_ < seq;
  }
  void reset() { lastFailure_ = lastSuccess_ = -1; }

  std::int64_t lastFailure() const { return lastFailure_; }
  std::int64_t lastSuccess() const { return lastSuccess_; }

 private:
  std::int64_t lastFailure_ = -1;
  std::int64_t lastSuccess_ = -1;
};

}  // namespace tarvo
