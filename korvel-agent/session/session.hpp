#pragma once

// One client session after the handshake: its state, the plumbing its tasks share (the outbound queue to
// the writer, the latest-frame buffer, the session's token), and the table of inbound message handlers.
// Handlers, the session watcher and the capture loops all work through a `Session`.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvel-agent/frames/capture_loop.hpp"
#include "korvel-agent/frames/frame_credit.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/session/frame_buffer.hpp"
#include "korvel-agent/wire/client_messages.hpp"
#include "korvel-agent/wire/crypto.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::core {

class Server;

inline constexpr std::size_t kOutboundCapacity = 32;

// An item of the session's control queue: a message for the writer, or the request to stop.
struct Outbound {
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  std::variant<ServerMessage, Stop> item;

  Outbound(ServerMessage message) : item(std::move(message)) {}
  Outbound(Stop stop) : item(stop) {}
  static Outbound stop() { return Outbound(Stop{}); }
  bool is_stop() const { return std::holds_alternative<Stop>(item); }
};

using OutboundSender = Sender<Outbound>;
using OutboundReceiver = Receiver<Outbound>;

// Wipes the secret a message carries (the clipboard text of `ClipboardContent`), once it is sent or dropped.
void wipe_sensitive(ServerMessage& message);

// Queues `message` for the writer, waiting for room; false when the writer has gone (the message is dropped).
Awaitable<bool> queue_message(const OutboundSender& outbound, ServerMessage message);

// The live session's stop handle in the server's `current_session` slot.
struct SessionRegistration {
  std::uint64_t number = 0;
  CancellationToken token;
};

struct Session {
  Session(std::shared_ptr<Server> server, std::string peer, OutboundSender outbound,
          std::shared_ptr<LatestFrameBuffer> frames, CancellationToken token);

  // ---- Plumbing (set at session start) ------------------------------------------------------------------
  std::shared_ptr<Server> server;
  std::string peer;  // the peer address, for log lines
  // The control queue to the writer (capacity 32). Clone it for tasks that queue replies.
  OutboundSender outbound;
  std::shared_ptr<LatestFrameBuffer> frames;
  // Cancelled when the writer stops; capture loops take child tokens of it.
  CancellationToken token;

  // ---- State ------------------------------------------------------------------------------------------
  bool authenticated = false;
  // The app's static key from the handshake.
  std::optional<Key32> app_identity;
  // Set at authentication: this session's entry in the server's `current_session` slot.
  std::optional<SessionRegistration> registration;
  // One entry per running capture loop.
  std::map<std::uint64_t, CancellationToken> capture_tokens;
  // Set to make the window's next frame a whole frame; read and cleared by its capture loop.
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> full_frame_flags;
  std::map<std::uint64_t, std::shared_ptr<InputCaptureBurst>> input_bursts;
  // Only for windows connected with frame acknowledgements.
  std::map<std::uint64_t, std::shared_ptr<FrameCredit>> frame_credits;
  // The frame sequence counter of all the session's windows.
  SequenceCounter frame_sequence;
  // Stops the session watcher.
  std::optional<CancellationToken> watcher_token;
};

// The inbound message handlers, one per `ClientMessage` variant. A handler runs on the read loop, one message
// at a time; while it waits, later messages wait too.
class HandlerTable {
 public:
  using Handler = std::function<Awaitable<void>(Session& session, ClientMessage& message)>;

  // Installs the handler of variant `T`.
  template <class T>
  void on(std::function<Awaitable<void>(Session&, T&)> handler) {
    constexpr std::size_t index = variant_index<T>();
    handlers_[index] = [handler = std::move(handler)](Session& session, ClientMessage& message) -> Awaitable<void> {
      return handler(session, std::get<T>(message.value));
    };
  }
  void set(std::size_t variant_index, Handler handler) { handlers_.at(variant_index) = std::move(handler); }
  bool has(std::size_t variant_index) const { return static_cast<bool>(handlers_.at(variant_index)); }

  // Runs the message's handler; a message without one is logged and dropped.
  Awaitable<void> dispatch(Session& session, ClientMessage& message) const;

 private:
  template <class T, std::size_t I = 0>
  static constexpr std::size_t variant_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, ClientMessage::Variant>, T>) {
      return I;
    } else {
      return variant_index<T, I + 1>();
    }
  }

  std::array<Handler, ClientMessage::kVariantCount> handlers_;
};

// The handlers every session starts with.
HandlerTable default_handlers();

// Starts the session watcher of an authenticated session: `stop` ends it; `last_locked` is the lock state the
// client was told (none when it could not be read).
using WatcherStart = std::function<void(Session& session, CancellationToken stop, std::optional<bool> last_locked)>;
// The watcher every session starts with: the session watcher.
WatcherStart default_watcher_start();

// The window to resume: by the hint's window id, else by app name and title, else by a title that exactly one
// listed window has.
std::optional<std::uint64_t> find_restored_window_id(const std::vector<WindowInfo>& windows,
                                                     const std::optional<LastSessionHint>& hint);

std::string_view current_platform_name();
inline constexpr char kAgentVersion[] = "0.0.186";

}  // namespace korvel::core
