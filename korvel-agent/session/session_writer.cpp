#include "korvel-agent/session/session_writer.hpp"

#include "korvel-agent/base/duration_text.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/runtime/select.hpp"

namespace korvel::core {

namespace {

auto session_writer_log() { return logger("core::server"); }

constexpr Duration kSlowSend = std::chrono::milliseconds(75);

// Cancels the session's token when the writer ends in any way.
struct CancelOnExit {
  CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

}  // namespace

Awaitable<bool> send_message(WriterContext& writer, const ServerMessage& message) {
  const std::uint8_t type = message.type_byte();
  if (const auto* full = message.get_if<ServerMessage::FrameFull>()) {
    session_writer_log()->info("DIAG frame_send kind={} t_ms={} seq={}", message.name(), unix_millis(writer.clock->wall_now()),
                full->seq);
  } else if (const auto* diff = message.get_if<ServerMessage::FrameDiff>()) {
    session_writer_log()->info("DIAG frame_send kind={} t_ms={} seq={}", message.name(), unix_millis(writer.clock->wall_now()),
                diff->seq);
  }
  const TimePoint started = writer.clock->now();

  auto payload = message.encode_payload();
  if (!payload) {
    session_writer_log()->warn("Failed to serialize outbound message type 0x{:02x}: {}", type, payload.error());
    co_return false;
  }
  // The most a sealed frame can carry; anything larger the client would have to refuse.
  if (payload->size() > kMaxV2Payload) {
    session_writer_log()->warn("Outbound payload exceeds protocol limit; ending session");
    co_return false;
  }
  auto wire = writer.codec.encode_outbound(Frame::from_payload(type, std::move(payload).value()));
  if (!wire) {
    session_writer_log()->warn("Failed to encrypt outbound message type 0x{:02x}: {}", type, wire.error().message());
    co_return false;
  }

  const TimePoint deadline = started + kSendLimit;
  const auto sent = co_await writer.port->write_binary(std::move(wire).value(), deadline);
  if (sent.status == WriteOutcome::Status::TimedOut) {
    session_writer_log()->warn("Stopping writer because sending outbound message type 0x{:02x} timed out (>{}, downstream stalled)",
                type, duration_text(kSendLimit));
    writer.stalled->store(true);
    co_return false;
  }
  if (sent.status == WriteOutcome::Status::Failed) {
    session_writer_log()->info("Stopping writer because sending outbound message type 0x{:02x} failed: {}", type, sent.error);
    co_return false;
  }
  if (const auto took = writer.clock->now() - started; took >= kSlowSend) {
    session_writer_log()->info("Sending outbound message type 0x{:02x} took {}", type, duration_text(took));
  }
  co_return true;
}

namespace {

// Sends a control message and wipes the secret it carried, whatever the outcome.
Awaitable<bool> send_and_wipe(WriterContext& writer, ServerMessage& message) {
  const bool sent = co_await send_message(writer, message);
  wipe_sensitive(message);
  co_return sent;
}

}  // namespace

Awaitable<bool> drain_control_now(WriterContext& writer, OutboundReceiver& control) {
  for (std::size_t i = 0; i < kControlBurst; ++i) {
    auto item = control.try_recv();
    if (!item) co_return !control.is_finished();
    if (item->is_stop()) co_return false;
    if (!co_await send_and_wipe(writer, std::get<ServerMessage>(item->item))) co_return false;
  }
  co_return true;
}

namespace {

// Sends the waiting frames oldest first, each after the control messages waiting before it. False to stop.
Awaitable<bool> flush_latest_frames_interleaved(WriterContext& writer, OutboundReceiver& control,
                                                LatestFrameBuffer& frames) {
  auto pending = frames.take_all();
  for (auto& visual : pending) {
    // On a stop, the remaining frames (and their leases, which free the slots) are dropped with `pending`.
    if (!co_await drain_control_now(writer, control)) co_return false;
    const bool sent = co_await send_message(writer, visual.message);
    { auto done = std::move(visual.lease); }  // the slot is free again, whatever the outcome
    if (!sent) co_return false;
  }
  co_return true;
}

Awaitable<void> writer_loop(WriterContext& writer, OutboundReceiver& control, LatestFrameBuffer& frames) {
  for (;;) {
    if (!co_await drain_control_now(writer, control)) co_return;
    if (!co_await flush_latest_frames_interleaved(writer, control, frames)) co_return;
    const auto which = co_await first_ready(control, frames.notify());
    if (which == 0) {
      auto item = control.try_recv();
      if (!item) {
        if (control.is_finished()) co_return;
        continue;
      }
      if (item->is_stop()) co_return;
      if (!co_await send_and_wipe(writer, std::get<ServerMessage>(item->item))) co_return;
    } else {
      frames.notify().try_take();
    }
  }
}

}  // namespace

Awaitable<void> run_writer(WriterContext writer, OutboundReceiver control, std::shared_ptr<LatestFrameBuffer> frames,
                           CancellationToken session_token) {
  CancelOnExit guard{session_token};
  co_await writer_loop(writer, control, *frames);
  // Stop: the read loop learns of it through the session's token.
  session_token.cancel();
  control.close();
  // What was never sent goes now; its secrets go first.
  while (auto item = control.try_recv()) {
    if (auto* message = std::get_if<ServerMessage>(&item->item)) wipe_sensitive(*message);
  }
  const TimePoint deadline = writer.clock->now() + kWriterCloseLimit;
  co_await writer.port->close(deadline);
}

}  // namespace korvel::core
