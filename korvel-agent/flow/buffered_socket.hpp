#pragma once

// A relay connection behind the paced sender: the tunnel reads it as a stream of messages and writes to it
// only through the two-lane queue, which one writer task drains onto the connection.

#include <memory>
#include <optional>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/flow/channel.hpp"
#include "korvel-agent/flow/writer.hpp"
#include "korvel-agent/runtime/awaitable.hpp"

namespace korvel::core {
class RelayConnection;
}

namespace tarvo_flow {

// The write side of an open relay connection (TLS or plain), for a writer of one's own.
std::shared_ptr<WriteHalf> connection_write_half(std::shared_ptr<korvel::core::RelayConnection> connection);

class BufferedSocket {
 public:
  // A message read from the connection, or the read error that ended it.
  using Incoming = korvel::core::Expected<Message>;

  // Takes over `connection` and starts the writer task (and the task that reads the connection) on
  // `executor`; `clock` times the packets.
  BufferedSocket(korvel::core::RelayConnection connection, korvel::core::Executor executor,
                 std::shared_ptr<Clock> clock);
  BufferedSocket(BufferedSocket&&) noexcept;
  BufferedSocket& operator=(BufferedSocket&&) noexcept;
  // Stops the writer and closes the connection at once: queued packets are dropped and no close frame is sent.
  ~BufferedSocket();

  // A sender into this socket's lanes; it may outlive the socket (then it only answers `Closed`).
  Sender sender() const;

  // ---- As a message stream ----
  // The next Text, Binary, Ping or Pong as it arrived, Close when the connection closed (the peer's close, or
  // the answer to a Close sent through this socket), or the read error; none once the stream has ended, which
  // it does at once when the writer has stopped. Pings and pongs that
  // arrive while 16 messages wait unread are dropped.
  Awaitable<std::optional<Incoming>> next();
  // Ready when `next` would not wait; for `first_ready`.
  korvel::core::detail::Readiness& ready_source();

  // ---- As a message sink ----
  // Whether `send` may succeed: false once the writer has stopped.
  bool ready() const;
  // Queues `message` without waiting: Binary as bulk data, every other kind in the control class (so Ping
  // and Pong take the control lane). Any refusal drops the message and is a broken-pipe error. Nothing to
  // flush: the writer sends in the background.
  korvel::core::Expected<void> send(Message message);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarvo_flow
