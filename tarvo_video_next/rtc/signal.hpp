#pragma once

// One signalling connection to a relay: a WebSocket over TLS at "/v2/signal" carrying one JSON message per
// text frame. It authenticates as "viewer", "prewarm" or "agent" (answering the relay's device-proof
// challenge), pings every 15 s, gives up after 45 s without an inbound frame, keeps a lease per tracked
// session with a `session_ping` every 2 s, filters the session messages of tracked sessions and hands every
// other message to its owner, one at a time in arrival order. It never reconnects: the owner opens a new one
// after the closed notification.
//
// The socket sits behind `WebSocketChannel`; the app's is on QWebSocket (qt_websocket_channel.hpp), and tests
// reach their fake relay through a factory of their own. Every timer runs on the given `TimerSource`.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

inline constexpr std::size_t kMaxSignalFrameUnits = 131072;  // UTF-16 code units
inline constexpr Duration kSignalReadyTimeout{8000};
inline constexpr Duration kSignalChallengeTimeout{8000};
inline constexpr Duration kSignalPingInterval{15000};
inline constexpr Duration kSignalIdleLimit{45000};
inline constexpr Duration kSignalLeaseTick{1000};
inline constexpr Duration kSignalSessionPingInterval{2000};
inline constexpr Duration kSignalInitialLease{5000};
inline constexpr Duration kSignalCloseTimeout{1000};

// One inbound WebSocket message.
struct SignalFrame {
  bool binary = false;
  std::string text;            // UTF-8, for text frames
  std::size_t utf16Units = 0;  // the text's length in UTF-16 code units
  std::size_t binaryBytes = 0;

  static SignalFrame fromText(std::string utf8);
  static SignalFrame fromBinary(std::size_t bytes);
};

// The frame's JSON message: text of at most 131,072 UTF-16 units (else FormatException "signal size"), JSON
// (else the reader's format error), an object with a text "type" (else "invalid v2 signal message").
Json decodeSignalFrame(const SignalFrame& frame);

// The socket under a `Signal`. Events come from the event loop, never from inside a call to the channel.
class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  // `ready` runs once: with nothing when the socket is open, or with why it could not open.
  virtual void onReady(std::function<void(std::exception_ptr)> ready) = 0;
  // Delivers the inbound frames, then the stream's end once (nothing: closed; else the error). Frames and an
  // end that came before are delivered first.
  virtual void listen(std::function<void(SignalFrame)> frame, std::function<void(std::exception_ptr)> end) = 0;
  // Stops delivering; nothing is delivered after it returns.
  virtual void unlisten() = 0;
  virtual void sendText(const std::string& text) = 0;
  // Starts closing; `closed` runs once the socket is closed (at once when it already is).
  virtual void close(std::function<void()> closed) = 0;
};

// Starts a connection to a validated signalling URI. May throw (nothing connects then).
using WebSocketChannelFactory = std::function<std::unique_ptr<WebSocketChannel>(const std::string& uri)>;

struct SignalEnvironment {
  const Clock* clock = nullptr;
  TimerSource* timers = nullptr;
  WebSocketChannelFactory connect;
};

// What `trackSession` takes.
struct SessionLease {
  std::string sessionId;
  std::int64_t generation = 0;
  std::int64_t routeEpoch = 0;
  std::function<void()> onLeaseLost;
};

// One tracked session.
struct SessionSignalContext {
  std::int64_t generation = 0;
  std::int64_t routeEpoch = 0;
  MonoTime leaseExpiry{};
  std::optional<MonoTime> lastSessionPingAt;  // nothing: no ping yet, so the first lease tick sends one
  std::function<void()> onLeaseLost;
};

// The optional scope of a session-scoped send.
struct SignalSendScope {
  std::optional<std::string> sessionId;
  std::optional<std::int64_t> generation;
  std::optional<std::int64_t> routeEpoch;
};

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  using MessageHandler = std::function<Task<void>(Json message)>;
  using ChallengeSigner = std::function<Task<std::string>(std::string text)>;

  // Checks the endpoint and the authentication, connects (at most 8 s), then authenticates: at once in the
  // roles "viewer" and "prewarm", as the answer to the relay's challenge in the role "agent", which needs
  // `signDeviceChallenge`. Fails with FormatException on a bad endpoint, authentication or missing signer,
  // and with the connection's error or a TimeoutException when the socket is not ready in time.
  static Task<std::shared_ptr<Signal>> open(std::string uri, Json authentication, std::function<void()> onClosed,
                                            MessageHandler onMessage, std::string role,
                                            ChallengeSigner signDeviceChallenge, SignalEnvironment environment);

  // The checks of `open`, on their own.
  static void validateEndpoint(const std::string& uri);
  static void validateAuthentication(const Json& authentication, const std::string& role);

  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Sends one JSON text frame; nothing once closed. Session-scoped types get `session_id`, `generation` and
  // `route_epoch` (StateError when the session id or the route epoch cannot be found).
  void send(Json message, SignalSendScope scope = {});
  // Starts a 5 s lease for one session; ArgumentError "invalid session lease context" on a bad context.
  void trackSession(SessionLease lease);
  // Removes the lease without calling its callback.
  std::optional<SessionSignalContext> untrackSession(const std::string& sessionId);
  // Shuts the connection down without the closed notification.
  Task<void> close();

  const std::optional<std::string>& sessionId() const { return sessionId_; }
  void setSessionId(std::optional<std::string> id) { sessionId_ = std::move(id); }

  const std::string& role() const { return role_; }
  bool closed() const { return closed_; }
  MonoTime lastInboundAt() const { return lastInboundAt_; }
  // Inbound frames of any kind so far.
  std::size_t framesReceived() const { return framesReceived_; }
  // Frames received but not yet handled (waiting behind a slow `onMessage`, or being handled).
  std::size_t framesPending() const { return framesPending_; }
  std::vector<std::string> trackedSessionIds() const;
  const SessionSignalContext* trackedSession(const std::string& sessionId) const;

 private:
  struct Inbound;

  Signal(std::string role, Json authentication, std::function<void()> onClosed, MessageHandler onMessage,
         ChallengeSigner signer, SignalEnvironment environment, std::unique_ptr<WebSocketChannel> channel);

  void subscribe();
  void startTimers();
  void arriving(SignalFrame frame);
  bool applySessionPong(const Json& message);
  Task<void> process(Inbound item);
  Task<void> answerChallenge(Json message);
  Task<void> deliver(Json message);
  void pingTick();
  void leaseTick();
  void notifyClosed();
  void cancelTimers();
  std::shared_ptr<SessionSignalContext> find(const std::string& sessionId) const;
  void remove(const std::string& sessionId);
  void loseLease(const std::string& sessionId);

  std::string role_;
  Json authentication_;
  std::function<void()> onClosed_;
  MessageHandler onMessage_;
  ChallengeSigner signer_;
  const Clock& clock_;
  TimerSource& timers_;
  std::unique_ptr<WebSocketChannel> channel_;

  std::optional<std::string> sessionId_;
  std::optional<TimerId> pingTimer_;
  std::optional<TimerId> challengeTimer_;
  std::optional<TimerId> leaseTimer_;
  SerialChain inbound_;
  MonoTime lastInboundAt_;
  bool closed_ = false;
  bool shutDown_ = false;  // `close` was called: frames still queued are dropped
  std::size_t framesReceived_ = 0;
  std::size_t framesPending_ = 0;
  // In insertion order; shared so the lease tick can tell a context that was replaced while it walked.
  std::vector<std::pair<std::string, std::shared_ptr<SessionSignalContext>>> tracked_;
};

}  // namespace tarvo
