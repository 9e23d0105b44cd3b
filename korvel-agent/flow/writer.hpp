#pragma once

// The writer task of a paced sender: the one task that takes packets from the lanes and writes them onto the
// connection, each within its packet's 10 seconds.

#include <memory>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/flow/channel.hpp"
#include "korvel-agent/runtime/cancellation.hpp"

namespace tarvo_flow {

// The write side of one WebSocket connection as the writer uses it.
class WriteHalf {
 public:
  virtual ~WriteHalf() = default;
  // Writes one message and flushes it.
  virtual Awaitable<korvel::core::Expected<void>> send(const Message& message) = 0;
  // The closing handshake with a normal close frame.
  virtual Awaitable<void> close() = 0;
  // Makes a send or close in progress end at once; nothing can be written afterwards. Thread-safe; never
  // waits (a timer calls it).
  virtual void abort() = 0;
};

// How long the writer's closing handshake may take.
inline constexpr Duration kCloseLimit = std::chrono::seconds(1);

// Writes the packets of `receiver` onto `w`, one at a time, until both lanes end, a packet is found 10 s or
// more after it was offered ("Outbound queue exceeded 10s"), or a write fails or is not done by the packet's
// deadline ("Outbound writer stopped: ..."). Then drops the lanes with what they still hold, cancels `token`
// and closes `w`, allowing it 1 s. `token` is also cancelled when the task is aborted; cancelled by anyone
// else (the socket was released), it makes the writer stop at once without writing or closing anything.
Awaitable<void> write_packets(std::shared_ptr<WriteHalf> w, Receiver receiver, korvel::core::CancellationToken token,
                              std::shared_ptr<Clock> clock);

}  // namespace tarvo_flow
