#pragma once

// One upgraded WebSocket connection as the session sees it: a single reader task that turns the socket into a
// stream of messages, and binary writes. The WebSocket library stays behind this interface.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/channel.hpp"

namespace korvel::core {

// Messages up to the largest wire unit pass: a sealed frame of 10 MiB with its header and dedup id.
inline constexpr std::size_t kMaxWsMessage = 10'485'760 + 22;

struct WsMessage {
  enum class Kind : std::uint8_t {
    Binary,
    Text,
    Ping,
    Pong,
    Close,  // the peer's Close frame (the reader ends after it)
    End,    // the stream ended without a Close
    Error,  // a read error (the reader ends after it)
  };
  Kind kind = Kind::Binary;
  Buffer data;        // Binary and Text
  std::string error;  // Error

  static WsMessage binary(Buffer bytes) { return {Kind::Binary, std::move(bytes), {}}; }
  static WsMessage of(Kind kind) { return {kind, {}, {}}; }
  static WsMessage failure(std::string text) { return {Kind::Error, {}, std::move(text)}; }
  // For log lines: `Text("...")` (escaped, cut), `Ping`, `Close`, ...
  std::string debug() const;
};

// How a write ended.
struct WriteOutcome {
  enum class Status : std::uint8_t { Sent, TimedOut, Failed };
  Status status = Status::Sent;
  std::string error;  // Failed

  bool sent() const { return status == Status::Sent; }
};

// Every operation runs to its end: none is cut short by cancelling the task that waits for it. Limits are
// deadlines of the port's clock, and `shutdown` ends whatever is pending.
class WsPort {
 public:
  virtual ~WsPort() = default;

  // The socket's one reader: pushes every message into `out`, then one Close, End or Error, and returns. It
  // waits for room in `out` (so a slow consumer holds the socket back) and stops early when `out` is closed.
  virtual Awaitable<void> run_reader(Sender<WsMessage> out) = 0;
  // Sends one binary message; at `deadline` the write is abandoned (and the connection can no longer be
  // written to).
  virtual Awaitable<WriteOutcome> write_binary(Buffer message, TimePoint deadline) = 0;
  // The closing handshake; at `deadline` the socket is closed instead.
  virtual Awaitable<void> close(TimePoint deadline) = 0;
  // Closes the socket at once: every pending operation ends.
  virtual void shutdown() = 0;
};

}  // namespace korvel::core
