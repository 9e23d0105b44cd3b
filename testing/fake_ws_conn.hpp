#pragma once

// One server-side WebSocket connection of the fake WebSocket server, behind an interface free of Beast, for
// fakes that script what a server says (the fake relay).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace korvel::testing {

class FakeWsConn {
 public:
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  struct Msg {
    Kind kind = Kind::Binary;
    std::string data;
  };

  virtual ~FakeWsConn() = default;
  // The next Text or Binary message; none once the connection has ended. Ping, Pong and Close frames go to
  // `on_control` (the WebSocket layer answers pings itself).
  virtual boost::asio::awaitable<std::optional<Msg>> read() = 0;
  // Queues a message (Text, Binary, Ping, Pong, or Close with `code`, 0 for none); written in order.
  virtual void send(Kind kind, std::string data, std::uint16_t code = 0) = 0;
  // Closes the TCP connection at once.
  virtual void drop() = 0;
  // The request target of the upgrade ("/agent").
  virtual const std::string& target() const = 0;

  // Called on the server's thread for each control frame read.
  std::function<void(Kind, std::string_view)> on_control;
};

// Serves one upgraded connection; the connection ends when the returned coroutine does.
using FakeWsHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<FakeWsConn>)>;

}  // namespace korvel::testing
