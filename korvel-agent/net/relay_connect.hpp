#pragma once

// Opening relay connections: a WebSocket over TLS (plain TCP for "ws://"), reached through a racing
// IPv6/IPv4 connect; probing relays by connect time and ordering them by it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/net/host_resolver.hpp"
#include "korvel-agent/net/relay_directory.hpp"
#include "korvel-agent/net/tls_trust.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::core {

// What relay connects need from outside: the clock (the IPv4 head start, probe timing), name
// resolution and the roots that relay certificates are verified against.
struct RelayNet {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<HostResolver> resolver;
  std::shared_ptr<const TrustStore> trust;

  // The steady clock, the system resolver and the system trust store.
  static RelayNet system();
};

// The IPv4 attempt of a racing connect starts this long after the IPv6 one.
inline constexpr std::chrono::milliseconds kIpv4HeadStartDelay{250};
inline constexpr std::chrono::milliseconds kProbePause{30};
// The close code of a normal closure.
inline constexpr std::uint16_t kCloseNormal = 1000;

enum class WsKind : std::uint8_t { Text, Binary };
enum class WsControl : std::uint8_t { Ping, Pong, Close };

// The largest message a relay connection reads; a larger one ends the connection with an error.
inline constexpr std::size_t kRelayMessageMax = std::size_t{16} << 20;
// Texts (a relay's signals) longer than this are read past as they arrive and never held.
inline constexpr std::size_t kRelayTextMax = std::size_t{64} << 10;

// One text or binary message read from a relay connection.
struct RelayMessage {
  WsKind kind = WsKind::Binary;
  Buffer data;
  // A text longer than `kRelayTextMax`: its size; `data` is then empty.
  std::size_t dropped_text_bytes = 0;
};

// An open relay connection: a client WebSocket stream over TLS over TCP, or over plain TCP for "ws://".
// Any task may call it: its operations run on the connection's own strand. At most one read and one
// write may be in progress at a time (one reader task, one writer). Destroying it closes the socket.
class RelayConnection {
 public:
  class Impl;
  explicit RelayConnection(std::shared_ptr<Impl> impl);
  RelayConnection(RelayConnection&&) noexcept;
  RelayConnection& operator=(RelayConnection&&) noexcept;
  ~RelayConnection();

  // The next text or binary message (a text over `kRelayTextMax` without its content). Ping, pong and close
  // frames that arrive meanwhile go to the control callback; the WebSocket layer answers pings itself.
  Awaitable<Expected<RelayMessage>> read();
  Awaitable<Expected<void>> write(WsKind kind, ByteView data);
  Awaitable<Expected<void>> ping(ByteView payload);
  Awaitable<Expected<void>> pong(ByteView payload);
  // Called on the connection's strand for every control frame read; must not block.
  void set_control_callback(std::function<void(WsControl, std::string_view payload)> callback);
  // The code and reason of the close frame the peer sent; none before one came, and for a close frame
  // without a payload.
  std::optional<std::pair<std::uint16_t, std::string>> peer_close() const;
  // The WebSocket closing handshake (close code 1000), then the socket is closed.
  Awaitable<Expected<void>> close();
  // The same with this close frame; `code` 0 sends a close frame without a payload.
  Awaitable<Expected<void>> close(std::uint16_t code, std::string reason);
  // Closes the socket at once, without a close frame: a read or write in progress fails. Thread-safe; does
  // not wait.
  void abort();

  bool is_tls() const;
  // The relay URL the connection was opened with.
  const std::string& url() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a relay connection. No time limit of its own: callers wrap it in one (`timeout`), which closes
// whatever it opened. Errors: "relay URL not usable as WS request: {}", "cannot parse relay host:port
// from {}", "relay DNS resolve failed: {}", "relay DNS returned no addresses", "relay TCP connect failed:
// ...", the operating system's text for a failed no-delay switch, "relay TLS/WS handshake failed: {}".
Awaitable<Expected<RelayConnection>> connect_relay_wss(std::string url, RelayNet net);

// The best of three timed connects to the relay host's port 443 (with 30 ms pauses). A failed connect
// counts as a sample; an attempt cut off by `limit` does not. None when no attempt gave a sample.
Awaitable<std::optional<std::uint64_t>> probe_relay_tcp_rtt_ms(std::string url, Duration limit, RelayNet net);

// Probes each URL in turn (never concurrently) and orders them by `order_by_score`. Lists of fewer than
// two URLs come back unchanged without probing.
Awaitable<std::vector<std::string>> order_relays_by_rtt(std::vector<std::string> urls, Duration limit,
                                                        RelayNet net);
Awaitable<std::vector<std::string>> order_relays_by_rtt_with_load(std::vector<std::string> urls, Duration limit,
                                                                  RelayLoadMap load, RelayNet net);

}  // namespace korvel::core
