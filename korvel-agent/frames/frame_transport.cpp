#include "korvel-agent/frames/frame_transport.hpp"

#include <algorithm>
#include <cstring>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/frames/frame_diff.hpp"
#include "korvel-agent/frames/frame_image.hpp"
#include "korvel-agent/frames/patch_packing.hpp"

namespace korvel::core {

namespace {

const std::shared_ptr<spdlog::logger>& frame_transport_log() {
  static const auto logger_ = logger("core::frame_transport");
  return logger_;
}

// Whether two frames hold the same picture; the capture's numbering tells without reading the pixels.
bool identical(const CapturedFrame& a, const CapturedFrame& b) {
  if (a.picture_id != 0 && b.picture_id == a.picture_id) return true;
  if (a.picture_id != 0 && b.change && b.change->from_id == a.picture_id) return false;  // it found changes
  return a == b;
}

// Copies one region of `from` into the same place of `into` (both of the same, checked size).
void copy_region(const CapturedFrame& from, CapturedFrame& into, const DiffRegion& r) {
  const std::size_t stride = std::size_t{from.width} * 3;
  const std::size_t offset = std::size_t{r.y} * stride + std::size_t{r.x} * 3;
  const std::size_t row_bytes = std::size_t{r.width} * 3;
  std::uint8_t* out = into.pixels.mutable_data();
  for (std::uint32_t row = 0; row < r.height; ++row) {
    std::memcpy(out + offset + row * stride, from.pixels.data() + offset + row * stride, row_bytes);
  }
}

}  // namespace

std::string_view full_frame_reason_name(FullFrameReason reason) {
  switch (reason) {
    case FullFrameReason::Initial: return "Initial";
    case FullFrameReason::SizeChanged: return "SizeChanged";
    case FullFrameReason::DirtyAreaTooLarge: return "DirtyAreaTooLarge";
    case FullFrameReason::TooManyRegions: return "TooManyRegions";
    case FullFrameReason::PeriodicRefresh: return "PeriodicRefresh";
    case FullFrameReason::PatchEncodeFailed: return "PatchEncodeFailed";
    case FullFrameReason::BurstMode: return "BurstMode";
    case FullFrameReason::ForceFullFrame: return "ForceFullFrame";
  }
  return "Unknown";
}

std::uint64_t EncodedVisualFrame::seq() const {
  if (const auto* full = message.get_if<ServerMessage::FrameFull>()) return full->seq;
  if (const auto* diff = message.get_if<ServerMessage::FrameDiff>()) return diff->seq;
  return 0;
}

FrameTransport FrameTransport::with_sequence(SequenceCounter sequence) {
  FrameTransport t;
  t.sequence_ = std::move(sequence);
  return t;
}

FrameTransport FrameTransport::take_for_encoding() {
  FrameTransport taken = std::move(*this);
  *this = with_sequence(taken.sequence_);
  return taken;
}

std::uint64_t FrameTransport::next_seq() {
  if (sequence_) return sequence_->fetch_add(1, std::memory_order_relaxed);
  return baseline_ ? baseline_seq_ + 1 : 1;
}

Expected<EncodedVisualFrame> FrameTransport::encode_full(std::uint64_t window_id, CapturedFrame frame,
                                                         std::uint8_t quality, TimePoint now,
                                                         FullFrameReason reason) {
  const std::uint64_t seq = next_seq();
  auto jpeg = encode_rgb_jpeg(frame.pixels, frame.width, frame.height, quality);
  if (!jpeg) return unexpected(std::move(jpeg).error());
  frame_transport_log()->debug("FrameFull window={} seq={} reason={} size={}x{} bytes={}", window_id, seq,
               full_frame_reason_name(reason), frame.width, frame.height, jpeg->size());
  ServerMessage::FrameFull full;
  full.window_id = window_id;
  full.data = std::move(*jpeg);
  full.width = frame.width;
  full.height = frame.height;
  full.seq = seq;
  frame.change.reset();
  baseline_ = std::move(frame);
  baseline_seq_ = seq;
  last_full_at_ = now;
  return EncodedVisualFrame{ServerMessage(std::move(full))};
}

bool FrameTransport::known_unchanged(const CapturedFrame& frame, TimePoint now) const {
  if (!baseline_ || force_full) return false;
  if (periodic_refresh && last_full_at_ && now - *last_full_at_ >= refresh_interval) return false;
  return baseline_->picture_id != 0 && frame.picture_id == baseline_->picture_id;
}

Expected<std::optional<EncodedVisualFrame>> FrameTransport::encode_next(std::uint64_t window_id,
                                                                        CapturedFrame frame, std::uint8_t quality,
                                                                        TimePoint now) {
  using Out = std::optional<EncodedVisualFrame>;
  const auto full = [&](FullFrameReason reason) -> Expected<Out> {
    auto f = encode_full(window_id, std::move(frame), quality, now, reason);
    if (!f) return unexpected(std::move(f).error());
    return Out(std::move(*f));
  };

  if (!baseline_) return full(FullFrameReason::Initial);
  if (force_full) {
    force_full = false;
    return full(FullFrameReason::ForceFullFrame);
  }
  if (periodic_refresh && last_full_at_ && now - *last_full_at_ >= refresh_interval) {
    burst_mode = false;
    return full(FullFrameReason::PeriodicRefresh);
  }
  if (burst_mode && !compact) {
    if (identical(*baseline_, frame)) {
      burst_mode = false;
      frame_transport_log()->info("BurstMode\u2192Diff window={} baseline_seq={} (frame unchanged)", window_id, baseline_seq_);
      return Out();
    }
    return full(FullFrameReason::BurstMode);
  }

  std::optional<DirtyRegions> known = known_dirty_regions(*baseline_, frame, block_size);
  DirtyRegions diff = known ? std::move(*known) : compute_dirty_regions(*baseline_, frame, block_size);
  switch (diff.outcome) {
    case DiffOutcome::SizeMismatch: return full(FullFrameReason::SizeChanged);
    case DiffOutcome::Unchanged:
      frame_transport_log()->info("FrameUnchanged window={} baseline_seq={} size={}x{}", window_id, baseline_seq_, frame.width,
                  frame.height);
      return Out();
    case DiffOutcome::Changed: break;
  }

  if (diff.regions.size() > max_regions && !compact) {
    frame_transport_log()->info("FrameDiff fallback window={} reason=TooManyRegions regions={} max_regions={} size={}x{}",
                window_id, diff.regions.size(), max_regions, frame.width, frame.height);
    burst_mode = true;
    return full(FullFrameReason::TooManyRegions);
  }
  std::uint64_t area = 0;
  for (const DiffRegion& r : diff.regions) area += std::uint64_t{r.width} * r.height;
  const float ratio = static_cast<float>(area) /
                      static_cast<float>(std::max<std::uint64_t>(std::uint64_t{frame.width} * frame.height, 1));
  if (ratio > max_ratio && !compact) {
    frame_transport_log()->info(
        "FrameDiff fallback window={} reason=DirtyAreaTooLarge dirty_ratio={:.3} max_ratio={:.3} regions={} "
        "size={}x{}",
        window_id, ratio, max_ratio, diff.regions.size(), frame.width, frame.height);
    burst_mode = true;
    return full(FullFrameReason::DirtyAreaTooLarge);
  }
  auto out = encode_diff(window_id, std::move(frame), quality, now, std::move(diff.regions), ratio);
  if (!out) return unexpected(std::move(out).error());
  return Out(std::move(*out));
}

Expected<EncodedVisualFrame> FrameTransport::encode_diff(std::uint64_t window_id, CapturedFrame frame,
                                                         std::uint8_t quality, TimePoint now,
                                                         std::vector<DiffRegion> regions, float dirty_ratio) {
  PatchPacking packing;
  packing.frame_width = frame.width;
  packing.compact = compact;
  packing.byte_budget = patch_byte_budget;
  packing.max_patches = max_regions;
  packing.block_size = block_size;
  const PatchEncoder encode = [&](const DiffRegion& r) -> Expected<Buffer> {
    auto crop = crop_rgb_region(frame, r);
    if (!crop) {
      frame_transport_log()->warn("Dirty crop failed for window {}: {}", window_id, crop.error());
      return unexpected(std::move(crop).error());
    }
    auto jpeg = encode_rgb_jpeg(*crop, r.width, r.height, quality);
    if (!jpeg) {
      frame_transport_log()->warn("Dirty patch encode failed for window {}: {}", window_id, jpeg.error());
      return unexpected(std::move(jpeg).error());
    }
    return jpeg;
  };
  auto packed = pack_patches(std::move(regions), packing, resume_cursor_, encode);
  if (!packed) return encode_full(window_id, std::move(frame), quality, now, FullFrameReason::PatchEncodeFailed);
  resume_cursor_ = packed->resume_cursor;

  ServerMessage::FrameDiff msg;
  msg.window_id = window_id;
  msg.width = frame.width;
  msg.height = frame.height;
  msg.base_seq = baseline_seq_;
  msg.block_size = block_size;
  msg.regions = std::move(packed->regions);
  msg.region_data = std::move(packed->data);
  msg.seq = next_seq();
  frame_transport_log()->info(
      "FrameDiff window={} seq={} base_seq={} regions={} dirty_ratio={:.3} patch_bytes={} compact={} "
      "pending_regions={}",
      window_id, msg.seq, msg.base_seq, msg.regions.size(), dirty_ratio, packed->bytes, compact,
      packed->pending_regions);

  if (compact) {
    // The app shows the old picture with the sent patches on top: so must the baseline, which is then no
    // picture the capture took.
    for (const DiffRegion& r : msg.regions) copy_region(frame, *baseline_, r);
    baseline_->picture_id = 0;
    baseline_->change.reset();
  } else {
    frame.change.reset();
    baseline_ = std::move(frame);
  }
  baseline_seq_ = msg.seq;
  return EncodedVisualFrame{ServerMessage(std::move(msg))};
}

}  // namespace korvel::core
