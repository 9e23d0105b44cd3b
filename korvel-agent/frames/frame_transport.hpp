#pragma once

// Turns each captured frame of one window into a whole JPEG picture, a set of JPEG patches against the
// picture the app already holds, or nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/discovery.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::core {

enum class FullFrameReason : std::uint8_t {
  Initial,
  SizeChanged,
  DirtyAreaTooLarge,
  TooManyRegions,
  PeriodicRefresh,
  PatchEncodeFailed,
  BurstMode,
  ForceFullFrame,
};

std::string_view full_frame_reason_name(FullFrameReason reason);

// One produced message: `FrameFull` or `FrameDiff`.
struct EncodedVisualFrame {
  ServerMessage message;

  bool is_full() const { return message.is<ServerMessage::FrameFull>(); }
  std::uint64_t seq() const;
};

// The session's frame sequence counter, shared by all of its windows; holds the next number to hand out.
using SequenceCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline SequenceCounter make_sequence_counter() { return std::make_shared<std::atomic<std::uint64_t>>(1); }

class FrameTransport {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A transport that numbers its messages itself: baseline_seq + 1, or 1 without a baseline.
  FrameTransport() = default;
  // A transport that takes every number from the session's shared counter.
  static FrameTransport with_sequence(SequenceCounter sequence);

  // Moves the whole state out, leaving a default transport (same counter) in its place.
  FrameTransport take_for_encoding();

  // A full frame, a diff, or nothing when the window did not change. A failed full-frame encode keeps the
  // previous baseline and number.
  Expected<std::optional<EncodedVisualFrame>> encode_next(std::uint64_t window_id, CapturedFrame frame,
                                                          std::uint8_t quality, TimePoint now);
  Expected<EncodedVisualFrame> encode_full(std::uint64_t window_id, CapturedFrame frame, std::uint8_t quality,
                                           TimePoint now, FullFrameReason reason);
  // Whether `encode_next` of this frame at `now` gives nothing without reading a pixel: no whole frame is
  // due and the capture numbered the frame as the baseline's very picture.
  bool known_unchanged(const CapturedFrame& frame, TimePoint now) const;

  // The picture the app holds after the last message produced here.
  const std::optional<CapturedFrame>& baseline() const { return baseline_; }
  std::uint64_t baseline_seq() const { return baseline_seq_; }
  std::optional<TimePoint> last_full_at() const { return last_full_at_; }
  std::uint64_t resume_cursor() const { return resume_cursor_; }

  // Settings.
  std::chrono::steady_clock::duration refresh_interval = std::chrono::seconds(3);
  std::uint64_t max_regions = 64;
  std::uint64_t patch_byte_budget = 32768;
  float max_ratio = 0.5f;
  std::uint16_t block_size = 32;
  // Flags set by the capture loop.
  bool burst_mode = false;   // after a fallback for a large change: full frames until the picture settles
  bool force_full = false;   // the next frame must be full
  bool periodic_refresh = true;  // a full frame every `refresh_interval`
  bool compact = false;      // keep each diff under `patch_byte_budget`, resuming where the last one stopped

 private:
  std::uint64_t next_seq();
  Expected<EncodedVisualFrame> encode_diff(std::uint64_t window_id, CapturedFrame frame, std::uint8_t quality,
                                           TimePoint now, std::vector<DiffRegion> regions, float dirty_ratio);

  std::optional<CapturedFrame> baseline_;
  std::uint64_t baseline_seq_ = 0;
  std::optional<TimePoint> last_full_at_;
  SequenceCounter sequence_;
  std::uint64_t resume_cursor_ = 0;
};

}  // namespace korvel::core
