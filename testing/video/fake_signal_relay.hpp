#pragma once

// A fake of a relay's signalling endpoint for the video app's tests and dev tools: a secure WebSocket server
// on 127.0.0.1 on a thread of its own, with a certificate of the run's test authority naming both the test
// relay host and 127.0.0.1. Clients reach it through `channelFactory()`, which maps the validated
// "wss://relay.tarvo.test/v2/signal" to the relay's port and refuses every other host.
//
// Each connection follows a `RelayScript`, copied when the connection is accepted (from `scriptNext`, else
// the default) and editable while it lives. Out of the box the relay behaves as the real one does:
// - role "agent": sends a `challenge` on connect, checks the `auth` answer (nonce id, device token, and the
//   Ed25519 proof against the device's registered public key) and answers `auth_ok` {presence_role}, or
//   `auth_error` when the proof fails;
// - roles "viewer" and "prewarm": answers `auth` with `authenticated` {ice_servers};
// - answers `ping` with `pong`, and `session_ping` with `session_pong` {session_id, generation,
//   route_epoch, status "active", lease_ttl_s 5};
// - passes every other message to the script's `onMessage`, whose answers it sends.
// A test acts on a live connection with `send`, `sendText`, `sendBinary`, `close` and `drop`, and reads
// every frame the relay received (`frames`, one JSON line each in `journal`) and its log lines (`log`).
//
// Handlers of a script run on the relay's thread, without the relay's lock held.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/rtc/signal.hpp"
#include "testing/video/fake_endpoint.hpp"

namespace korvel::testing {
class TestAuthority;
}

namespace tarvo::testing {

inline constexpr const char* kTestRelayHost = "relay.tarvo.test";

// One frame the relay received.
struct RelayFrame {
  int connection = 0;  // 1 for the first connection accepted
  std::size_t seq = 0;  // 1 for the first frame received on any connection
  bool binary = false;
  std::string text;  // the text, or the binary frame's bytes

  // The parsed text; null when it is binary or does not parse.
  Json json() const;
  // The message's "type", or "".
  std::string type() const;
  // {"conn":..,"seq":..,"kind":"text","message":{..}}; "raw" in place of "message" when the text does not
  // parse; {"conn":..,"seq":..,"kind":"binary","bytes":n} for binary frames.
  std::string line() const;
};

// A device whose proofs the relay accepts.
struct RelayDevice {
  std::string accountId;
  std::string deviceId;
  std::string deviceToken;
  std::string publicKey;  // Ed25519, base64url without padding
};

struct RelayScript {
  // ---- authentication ----
  bool sendChallenge = true;  // agent connections: a challenge right after the connection opens
  std::string relayId = "relay-test";
  // The challenge's fields (empty: "nonce-<conn>" and a fresh random nonce), or a whole message sent instead.
  std::string nonceId;
  std::string nonce;
  std::optional<Json> challenge;
  bool verifyProof = true;  // false: any agent auth is accepted
  bool answerAuth = true;
  // The presence role that `auth_ok` reports (nothing: the role asked for).
  std::optional<std::string> presenceRole;
  Json iceServers = Json::array();
  // Sent after a successful authentication answer, in order.
  std::vector<Json> afterAuth;

  // ---- keepalive and leases ----
  bool answerPing = true;
  // The answer to a `session_ping`, or nothing to stay silent (nothing set: the default pong).
  std::function<std::optional<Json>(const Json& sessionPing)> sessionPong;

  // ---- everything else ----
  // The answers to any other message the client sends.
  std::function<std::vector<Json>(const Json& message)> onMessage;
  // Called once the connection has closed.
  std::function<void()> onClosed;

  // The default `session_pong` of a `session_ping`, with the given status and ttl.
  static Json pongFor(const Json& sessionPing, const std::string& status = "active", const Json& ttl = 5);
};

class FakeSignalRelay {
 public:
  // On 127.0.0.1, or where `at` says (its host name is ignored: the relay's is `host`).
  explicit FakeSignalRelay(const korvel::testing::TestAuthority& authority, std::string host = kTestRelayHost,
                           FakeEndpoint at = {});
  ~FakeSignalRelay();
  FakeSignalRelay(const FakeSignalRelay&) = delete;
  FakeSignalRelay& operator=(const FakeSignalRelay&) = delete;

  int port() const;
  const std::string& host() const;
  // "wss://<host>/v2/signal"
  std::string signalUrl() const;
  // Connects the relay's own signal URL (with or without ":443") to its address and port, trusting the test
  // authority; any other host fails with TransportException before anything connects.
  WebSocketChannelFactory channelFactory() const;

  void registerDevice(RelayDevice device);

  // The script of connections accepted from now on.
  void setScript(RelayScript script);
  // The script of the next connection only (queued: each call covers one more connection).
  void scriptNext(RelayScript script);
  // Edits the script of a live connection (0: the newest).
  void editScript(int connection, const std::function<void(RelayScript&)>& edit);

  // Acting on a live connection (0: the newest). Thread-safe; the action runs on the relay's thread.
  void send(int connection, const Json& message);
  void sendText(int connection, std::string text);
  void sendBinary(int connection, std::string bytes);
  // A WebSocket close with `code`.
  void close(int connection, int code = 1000);
  // Drops the connection without a closing handshake.
  void drop(int connection);

  // Stops completing new connections (their TLS handshake hangs) until resumed.
  void pauseAccepting();
  void resumeAccepting();

  std::vector<RelayFrame> frames() const;
  std::vector<RelayFrame> framesOf(const std::string& type, int connection = -1) const;
  std::size_t frameCount() const;
  // Every frame as a JSON line, oldest first.
  std::vector<std::string> journal() const;
  // Appends each frame's JSON line to `path` as it comes (nothing: stop).
  void setJournalFile(std::optional<std::string> path);

  // What the relay did and saw, one line each: connections, authentications ("conn 1 proof verified for
  // device dev-1"), frames in and out. Tokens and signatures show as "***".
  std::vector<std::string> log() const;
  // Also hands each log line to `sink` as it is written (on the relay's thread).
  void setLogSink(std::function<void(const std::string&)> sink);

  int connectionsAccepted() const;
  int openConnections() const;
  int proofsVerified() const;
  int proofsRejected() const;
  // The proof text the relay checked last.
  std::string lastProofText() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Signalling URLs routed to the fake relays attached under their hosts, looked up at every connection, so
// that a relay can be stopped and started again: a host without a relay fails at once, as an unreachable one
// would. Copies share one map.
class FakeRelayNetwork {
 public:
  FakeRelayNetwork();
  void attach(const FakeSignalRelay& relay);
  void detach(const std::string& host);
  WebSocketChannelFactory factory() const;

  struct Routes;

 private:
  std::shared_ptr<Routes> routes_;
};

}  // namespace tarvo::testing
