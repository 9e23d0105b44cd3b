// GCC 12 false positives inside the coroutine frames of the runtime kit (asio's frame allocator, and a
// variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/session/session.hpp"

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/session/server.hpp"
#include "korvel-agent/session/session_handlers.hpp"
#include "korvel-agent/session/session_watcher.hpp"

namespace korvel::core {

namespace {
auto session_log() { return logger("core::server"); }
}  // namespace

Session::Session(std::shared_ptr<Server> server_, std::string peer_, OutboundSender outbound_,
                 std::shared_ptr<LatestFrameBuffer> frames_, CancellationToken token_)
    : server(std::move(server_)),
      peer(std::move(peer_)),
      outbound(std::move(outbound_)),
      frames(std::move(frames_)),
      token(std::move(token_)),
      frame_sequence(make_sequence_counter()) {}

void wipe_sensitive(ServerMessage& message) {
  if (auto* clipboard = message.get_if<ServerMessage::ClipboardContent>()) {
    secure_wipe(clipboard->text.data(), clipboard->text.size());
  }
}

Awaitable<bool> queue_message(const OutboundSender& outbound, ServerMessage message) {
  Outbound item(std::move(message));
  auto sent = co_await outbound.send(std::move(item));
  if (sent) co_return true;
  if (auto* dropped = std::get_if<ServerMessage>(&sent.error().value.item)) wipe_sensitive(*dropped);
  co_return false;
}

Awaitable<void> HandlerTable::dispatch(Session& session, ClientMessage& message) const {
  const auto& handler = handlers_[message.value.index()];
  if (!handler) {
    session_log()->info("No handler for {} yet; message dropped", message.name());
    co_return;
  }
  co_await handler(session, message);
}

HandlerTable default_handlers() {
  HandlerTable table;
  install_message_handlers(table);
  return table;
}

WatcherStart default_watcher_start() { return start_session_watcher; }

std::optional<std::uint64_t> find_restored_window_id(const std::vector<WindowInfo>& windows,
                                                     const std::optional<LastSessionHint>& hint) {
  if (!hint) return std::nullopt;
  if (hint->window_id) {
    for (const auto& w : windows) {
      if (w.id == *hint->window_id) return w.id;
    }
  }
  if (hint->app_name && hint->title) {
    for (const auto& w : windows) {
      if (w.app_name == *hint->app_name && w.title == *hint->title) return w.id;
    }
  }
  if (hint->title) {
    std::optional<std::uint64_t> only;
    std::size_t matches = 0;
    for (const auto& w : windows) {
      if (w.title == *hint->title) {
        ++matches;
        only = w.id;
      }
    }
    if (matches == 1) return only;
  }
  return std::nullopt;
}

std::string_view current_platform_name() { return "macos"; }

}  // namespace korvel::core
