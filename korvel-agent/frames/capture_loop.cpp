#include "korvel-agent/frames/capture_loop.hpp"

#include <algorithm>

#include <fmt/chrono.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/frames/activity.hpp"
#include "korvel-agent/runtime/select.hpp"

namespace korvel::core {

namespace {

using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& capture_loop_log() {
  static const auto logger_ = logger("core::capture");
  return logger_;
}

constexpr Duration kBurstSpacing = 40ms;
constexpr Duration kSlowCapture = 75ms;
constexpr Duration kDeliveryWait = 1s;
constexpr auto kQuietTime = 30s;

// Logs the loop's end however it comes (the token fired at the loop's own wait or inside any other wait).
struct StopLine {
  std::uint64_t window_id;
  ~StopLine() { capture_loop_log()->info("Capture loop stopped for window {}", window_id); }
};

class Loop {
 public:
  Loop(std::shared_ptr<CaptureHost> host, CaptureWindow window)
      : host_(std::move(host)),
        w_(std::move(window)),
        clock_(host_->clock()),
        activity_(kQuietTime),
        transport_(FrameTransport::with_sequence(w_.sequence)),
        quality_(std::min(host_->jpeg_quality_ceiling(), host_->active_jpeg_quality()), clock_.now(),
                 host_->relay_signals(), [h = host_.get()](std::uint32_t q) { h->set_active_jpeg_quality(q); }) {}

  Awaitable<void> run() {
    StopLine stop_line{w_.window_id};
    rate_ = host_->active_fps();
    std::optional<Interval> interval;
    interval.emplace(clock_, capture_interval_duration(rate_));
    Notify& burst_notify = w_.burst->notify;
    for (;;) {
      const std::size_t ready = co_await first_ready(w_.token, *interval, burst_notify);
      if (ready == 0 || w_.token.is_cancelled()) co_return;
      if (ready == 1) {
        interval->try_tick();
        const std::uint32_t effective = quality_.effective_fps(host_->active_fps());
        if (effective != rate_) {
          rate_ = effective;
          interval.emplace(clock_, capture_interval_duration(rate_));
          interval->reset();  // this tick is the capture; the next one comes a new period from now
        }
        take_full_frame_request();
        transport_.periodic_refresh = host_->p2p_active();
        const std::uint32_t q = step_quality();
        co_await capture_window_once(q);
        continue;
      }
      burst_notify.try_take();
      while (w_.burst->remaining.load() != 0) {
        take_full_frame_request();
        const std::uint32_t q = step_quality();
        if (!co_await capture_window_once(q)) break;  // the counter keeps its value for the next wake-up
        std::uint32_t left = w_.burst->remaining.load();
        while (left != 0 && !w_.burst->remaining.compare_exchange_weak(left, left - 1)) {
        }
        co_await sleep_for(clock_, kBurstSpacing);
      }
    }
  }

 private:
  void take_full_frame_request() {
    if (w_.full_frame_requested && w_.full_frame_requested->exchange(false)) {
      transport_.burst_mode = false;
      transport_.force_full = true;
    }
  }

  std::uint32_t step_quality() {
    const std::uint32_t ceiling = host_->jpeg_quality_ceiling();
    const TimePoint now = clock_.now();
    bool delivery_wait = false;
    bool fast = false;
    if (w_.credit) {
      const auto age = w_.credit->oldest_age(now);
      delivery_wait = age && *age >= kDeliveryWait;
      fast = w_.credit->has_fast_delivery();
    }
    return quality_.tick(ceiling, host_->p2p_active(), delivery_wait, fast, now);
  }

  // Queues an activity report; a closed queue means the session is ending.
  Awaitable<void> send_report(ServerMessage::TerminalActivityState report) {
    co_await host_->queue_message(ServerMessage(report));
  }

  struct Reserved {
    std::optional<CreditLease> credit_lease;
    std::unique_ptr<FrameSlot> slot;
    TimePoint start;
  };

  // The first part of a capture step: the transport's mode, then a frame credit and a buffer slot. Nothing
  // when the step is skipped.
  std::optional<Reserved> reserve() {
    const std::uint64_t id = w_.window_id;
    if (w_.credit) {
      transport_.compact = w_.credit->prefers_compact(clock_.now());
      if (transport_.compact) transport_.burst_mode = false;
    } else {
      transport_.compact = false;
    }
    Reserved r;
    r.start = clock_.now();
    if (w_.token.is_cancelled()) return std::nullopt;
    if (w_.credit) {
      r.credit_lease = w_.credit->reserve(r.start);
      if (!r.credit_lease) {
        host_->record_skip(id, r.start);
        return std::nullopt;
      }
    }
    r.slot = host_->reserve_frame_slot(id);
    if (!r.slot) {
      host_->record_skip(id, r.start);
      return std::nullopt;  // the credit lease goes with it
    }
    return r;
  }

  // One capture step: true when it ran, false when it was skipped or the loop was cancelled.
  Awaitable<bool> capture_window_once(std::uint32_t quality) {
    const std::uint64_t id = w_.window_id;
    std::optional<Reserved> reserved = reserve();
    if (!reserved) co_return false;
    std::optional<CreditLease>& credit_lease = reserved->credit_lease;
    std::unique_ptr<FrameSlot>& slot = reserved->slot;
    const TimePoint start = reserved->start;

    Expected<CapturedFrame> captured = co_await host_->capture_window(id);
    if (!captured) {
      capture_loop_log()->warn("Capture error for window {}: {}", id, captured.error());
      co_return true;
    }
    const Duration took = clock_.now() - start;
    if (took >= kSlowCapture) {
      capture_loop_log()->info("Capture for window {} took {} at target {} fps", id,
                  std::chrono::duration<double, std::milli>(took), rate_);
    }

    if (auto report = activity_.observe_signature(id, host_->wall_clock_ms(), picture_signature(*captured))) {
      co_await send_report(*report);
    }

    const auto q = static_cast<std::uint8_t>(std::min<std::uint32_t>(quality, 255));
    Expected<std::optional<EncodedVisualFrame>> result = std::optional<EncodedVisualFrame>();
    if (const TimePoint now = clock_.now(); transport_.known_unchanged(*captured, now)) {
      // Nothing to encode: settled here, without a trip to the blocking pool.
      result = transport_.encode_next(id, std::move(*captured), q, now);
    } else {
      FrameTransport taken = transport_.take_for_encoding();
      CapturedFrame frame = std::move(*captured);
      Clock& clock = clock_;
      auto encoded =
          co_await host_->blocking().run([&] { return taken.encode_next(id, std::move(frame), q, clock.now()); });
      if (!encoded) {
        capture_loop_log()->warn("Blocking encode task failed for window {}: {}", id, encoded.error());
        co_return true;  // the transport stays at its defaults: the next frame is full
      }
      transport_ = std::move(taken);
      result = std::move(*encoded);
    }
    if (!result) {
      capture_loop_log()->warn("Frame encode error for window {}: {}", id, result.error());
      co_return true;
    }
    if (!result->has_value()) co_return true;  // unchanged: both leases go

    EncodedVisualFrame& out = **result;
    if (w_.token.is_cancelled()) co_return false;
    if (credit_lease) credit_lease->submit(out.seq());
    if (!slot->commit(std::move(out.message))) {
      // The app never gets this frame: the next one must not be a diff against it.
      transport_.burst_mode = false;
      transport_.force_full = true;
      co_return true;
    }
    if (credit_lease) credit_lease->commit();
    host_->notify_writer();
    co_return true;
  }

  std::shared_ptr<CaptureHost> host_;
  CaptureWindow w_;
  Clock& clock_;
  TerminalActivityDetector activity_;
  FrameTransport transport_;
  AdaptiveQuality quality_;
  std::uint32_t rate_ = 0;
};

}  // namespace

Duration capture_interval_duration(std::uint32_t fps) {
  if (fps < 2) return 1s;
  return std::chrono::milliseconds(1000 / fps);
}

void trigger_input_burst(const std::map<std::uint64_t, std::shared_ptr<InputCaptureBurst>>& bursts,
                         std::uint64_t window_id) {
  if (auto it = bursts.find(window_id); it != bursts.end() && it->second) it->second->trigger();
}

Awaitable<void> capture_loop(std::shared_ptr<CaptureHost> host, CaptureWindow window) {
  if (!window.burst) window.burst = std::make_shared<InputCaptureBurst>();
  Loop loop(std::move(host), std::move(window));
  co_await loop.run();
}

JoinHandle<void> spawn_capture_loop(const Executor& executor, std::shared_ptr<CaptureHost> host,
                                    CaptureWindow window) {
  CancellationToken token = window.token;
  return spawn(executor, capture_loop(std::move(host), std::move(window)), token);
}

}  // namespace korvel::core
