#pragma once

// The per-window capture loop: captures the streamed window at the session's frame rate (and in short bursts
// after input), turns each capture into a full frame, a diff or nothing, and parks the result in the session's
// latest-frame buffer for the writer. Frame credit and adaptive quality keep the stream within what the link
// and the app can take.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/frames/adaptive_quality.hpp"
#include "korvel-agent/frames/frame_credit.hpp"
#include "korvel-agent/frames/frame_transport.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/blocking_pool.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/runtime/sync.hpp"
#include "korvel-agent/runtime/task.hpp"
#include "korvel-agent/wire/discovery.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::core {

// The capture period for a frame rate: 1 s below 2 fps, else 1000 / fps milliseconds.
Duration capture_interval_duration(std::uint32_t fps);

// A window's input burst: the captures still due, and the wake-up of its capture loop.
struct InputCaptureBurst {
  Notify notify;
  std::atomic<std::uint32_t> remaining{0};

  // Three quick captures from now (an input while a burst runs starts it over).
  void trigger() {
    remaining.store(3);
    notify.notify_one();
  }
};

// After an input message: arms the window's burst, when the session has one for it.
void trigger_input_burst(const std::map<std::uint64_t, std::shared_ptr<InputCaptureBurst>>& bursts,
                         std::uint64_t window_id);

// A reserved slot of the latest-frame buffer. Destroyed without a successful commit, it frees the slot.
class FrameSlot {
 public:
  virtual ~FrameSlot() = default;
  // Stores the frame for the writer: false when the slot was taken away meanwhile (the frame is dropped).
  virtual bool commit(ServerMessage message) = 0;
};

// What a capture loop uses of its session and the server: the server-wide cells, the platform, the
// latest-frame buffer and the outbound queue, the clocks and the blocking pool. One per capture loop.
class CaptureHost {
 public:
  virtual ~CaptureHost() = default;

  virtual Clock& clock() = 0;
  virtual BlockingPool& blocking() = 0;
  // Wall-clock milliseconds since the Unix epoch (0 before it).
  virtual std::uint64_t wall_clock_ms() = 0;

  virtual std::uint32_t active_fps() = 0;
  virtual std::uint32_t active_jpeg_quality() = 0;
  virtual void set_active_jpeg_quality(std::uint32_t quality) = 0;
  virtual std::uint32_t jpeg_quality_ceiling() = 0;
  // The direct-path flag: true while the session's media travels over the peer-to-peer path.
  virtual bool p2p_active() = 0;
  virtual RelaySignals relay_signals() = 0;

  // Takes the platform lock, captures the window (blocking, on the calling worker) and releases the lock.
  virtual Awaitable<Expected<CapturedFrame>> capture_window(std::uint64_t window_id) = 0;

  // The window's slot in the latest-frame buffer; nothing when it (or the buffer) is busy.
  virtual std::unique_ptr<FrameSlot> reserve_frame_slot(std::uint64_t window_id) = 0;
  virtual void notify_writer() = 0;
  // A capture tick skipped because a frame still waits (for the slot or for its acknowledgement).
  virtual void record_skip(std::uint64_t window_id, TimePoint now) = 0;
  // Queues a message for the writer, waiting for room; false when the writer has gone.
  virtual Awaitable<bool> queue_message(ServerMessage message) = 0;
};

// The window's own part of a capture loop, shared with the session's read loop.
struct CaptureWindow {
  std::uint64_t window_id = 0;
  // The loop's own token (a child of the session's); cancelling it ends the loop.
  CancellationToken token;
  // Set by RequestFullFrame: the next frame is a whole frame.
  std::shared_ptr<std::atomic<bool>> full_frame_requested;
  std::shared_ptr<InputCaptureBurst> burst;
  // Present only for windows connected with frame acknowledgements.
  std::shared_ptr<FrameCredit> credit;
  // The session's frame sequence counter.
  SequenceCounter sequence;
};

// The loop's body. Run it with `spawn_capture_loop` (or spawn it with the window's token yourself), so that
// its waits end when the token fires.
Awaitable<void> capture_loop(std::shared_ptr<CaptureHost> host, CaptureWindow window);

JoinHandle<void> spawn_capture_loop(const Executor& executor, std::shared_ptr<CaptureHost> host,
                                    CaptureWindow window);

}  // namespace korvel::core
