#pragma once

// The session's one writer: control messages first (up to 16 before every frame), then the latest frames,
// each sealed and sent as one binary WebSocket message within 15 s. Any failure stops it, and a stopped
// writer ends the session.

#include <atomic>
#include <chrono>
#include <memory>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/session/frame_buffer.hpp"
#include "korvel-agent/session/session.hpp"
#include "korvel-agent/session/ws_port.hpp"
#include "korvel-agent/wire/server_messages.hpp"
#include "korvel-agent/wire/session_codec.hpp"

namespace korvel::core {

inline constexpr Duration kSendLimit = std::chrono::seconds(15);
inline constexpr Duration kWriterCloseLimit = std::chrono::seconds(2);
inline constexpr std::size_t kControlBurst = 16;

struct WriterContext {
  std::shared_ptr<WsPort> port;
  OutboundCodec codec;
  std::shared_ptr<Clock> clock;
  // Set when a send took longer than the limit: the client stopped taking what it is sent.
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
};

// Encodes, seals and sends one message: true when sent, false when the writer must stop.
Awaitable<bool> send_message(WriterContext& writer, const ServerMessage& message);
// Sends up to 16 waiting control messages: true to go on, false to stop (a stop request, a closed queue,
// or a failed send).
Awaitable<bool> drain_control_now(WriterContext& writer, OutboundReceiver& control);
// The writer task. When it stops it cancels `session_token` (also when it is dropped or aborted before
// its end) and closes the WebSocket, waiting at most 2 s.
Awaitable<void> run_writer(WriterContext writer, OutboundReceiver control, std::shared_ptr<LatestFrameBuffer> frames,
                           CancellationToken session_token);

}  // namespace korvel::core
