#include "korvel-agent/session/session_capture.hpp"

#include "korvel-agent/runtime/blocking_pool.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/session/frame_buffer.hpp"
#include "korvel-agent/session/server.hpp"

namespace korvel::core {

namespace {

class VisualFrameSlot final : public FrameSlot {
 public:
  explicit VisualFrameSlot(VisualLease lease) : lease_(std::move(lease)) {}
  bool commit(ServerMessage message) override { return lease_.commit(std::move(message)); }

 private:
  VisualLease lease_;
};

class SessionCaptureHost final : public CaptureHost {
 public:
  explicit SessionCaptureHost(const Session& session)
      : server_(session.server),
        frames_(session.frames),
        outbound_(session.outbound),
        stats_(session.server->clock().now()) {}

  Clock& clock() override { return server_->clock(); }
  BlockingPool& blocking() override { return *server_->runtime().blocking; }
  std::uint64_t wall_clock_ms() override { return unix_millis(server_->clock().wall_now()); }

  std::uint32_t active_fps() override { return server_->active_fps().get(); }
  std::uint32_t active_jpeg_quality() override { return server_->active_jpeg_quality().get(); }
  void set_active_jpeg_quality(std::uint32_t quality) override { server_->active_jpeg_quality().set(quality); }
  std::uint32_t jpeg_quality_ceiling() override { return server_->jpeg_quality_ceiling().get(); }
  bool p2p_active() override { return server_->relay_state().p2p_active(); }
  RelaySignals relay_signals() override {
    std::shared_ptr<RelayState> relay = server_->relay_state_ptr();
    RelaySignals s;
    s.backpressure = [relay] { return relay->media_backpressure(); };
    s.active_relay_url = [relay] { return relay->active_relay_url(); };
    s.leg_rtt_ms = [relay](std::string_view url) { return relay->leg_rtt_ms(url); };
    return s;
  }

  Awaitable<Expected<CapturedFrame>> capture_window(std::uint64_t window_id) override {
    auto platform = co_await server_->platform().lock();
    // Blocking, on this worker, while the platform is held: the whole agent captures one window at a time.
    co_return platform->capture->capture_window(window_id);
  }

  std::unique_ptr<FrameSlot> reserve_frame_slot(std::uint64_t window_id) override {
    auto lease = frames_->reserve(window_id);
    if (!lease) return nullptr;
    return std::make_unique<VisualFrameSlot>(std::move(*lease));
  }
  void notify_writer() override { frames_->notify_writer(); }
  void record_skip(std::uint64_t window_id, TimePoint now) override { stats_.record_skip(window_id, now); }
  Awaitable<bool> queue_message(ServerMessage message) override {
    co_return co_await core::queue_message(outbound_, std::move(message));
  }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<LatestFrameBuffer> frames_;
  OutboundSender outbound_;
  CaptureBackpressureStats stats_;
};

}  // namespace

std::shared_ptr<CaptureHost> session_capture_host(const Session& session) {
  return std::make_shared<SessionCaptureHost>(session);
}

}  // namespace korvel::core
