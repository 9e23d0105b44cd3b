#pragma once

// What happens on one upgraded connection: the Noise XX handshake over handshake envelopes and the Auth within
// 20 s of accept, then the session (dispatch, the ordered tear-down). The socket itself stays behind `WsPort`.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/cancellation.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "korvel-agent/session/pending_connections.hpp"
#include "korvel-agent/session/peer_source.hpp"
#include "korvel-agent/session/unauthenticated_log.hpp"
#include "korvel-agent/session/ws_port.hpp"
#include "korvel-agent/wire/handshake.hpp"
#include "korvel-agent/wire/transport_crypto.hpp"

namespace korvel::core {

class Server;

inline constexpr Duration kHandshakeLimit = std::chrono::seconds(20);
// Messages the socket's reader may hold ahead of the read loop.
inline constexpr std::size_t kInboundCapacity = 4;

struct HandshakeResult {
  RecvChannel recv_tcp;
  RecvChannel recv_udp;
  SendChannel send_tcp;
  SendChannel send_udp;
  SessionKeys keys;
  std::optional<Key32> app_static;  // `rs`
};

// The peer's name when its address cannot be read.
inline constexpr std::string_view kUnknownPeer = "unknown";

// What the accept loop knows of a new connection.
struct ConnectionStart {
  std::string peer;    // "address:port", for log lines
  PeerSource source;   // for the limits per source
  TimePoint deadline{};  // the end of the handshake's time limit, counted from accept
  PendingConnections::Ticket pending;  // released once the client has authenticated
  CancellationToken closed;  // fires when the connection is closed to make room for newer ones
  UnauthenticatedLog::Connection lines;  // its log lines until it has authenticated
};

// The handshake did not finish in time.
struct HandshakeTimedOut {};

// Runs the responder handshake on messages from `inbound` until `deadline`; a failure is its text.
Awaitable<std::variant<HandshakeResult, HandshakeTimedOut, std::string>> run_handshake(
    const PrivateKey& static_key, WsPort& port, Receiver<WsMessage>& inbound, Clock& clock, TimePoint deadline,
    const CancellationToken& server_token);

// Serves one upgraded connection from the handshake to the end of its session. Handshake failures and time-outs
// end it quietly (a warn line; nothing is sent), and so does a client that sends no Auth within the same time
// limit. The result names why a session was ended for recovery (a stall), when it was.
Awaitable<std::optional<std::string>> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<WsPort> port,
                                                       Receiver<WsMessage>& inbound, ConnectionStart& start,
                                                       CancellationToken server_token);

// Hex of the first bytes of a hash, as "[ab, 01, ...]".
std::string hash_prefix_text(const Key32& hash, std::size_t bytes = 4);

}  // namespace korvel::core
