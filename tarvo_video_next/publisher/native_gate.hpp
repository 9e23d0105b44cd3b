#pragma once

// NativeGate: the publisher's request-and-reply link to the native bridge program of one shared session.
// The bridge runs beside the app's own executable, started without a shell, in the app's working folder and
// with its environment, with eight arguments. Each request is one "tarvo.video" envelope written as one line
// to the bridge's standard input; its reply is the envelope with the same request id on one line of the
// bridge's standard output, within 3 s. Replies may come in any order. Standard error is read and dropped.
//
// Everything runs on the app's event loop; the reply limit and the exit grace run on the given TimerSource.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/task.hpp"
#include "tarvo_video_next/protocol/wire.hpp"

namespace tarvo {

inline constexpr const char* kBridgeProgramName = "tarvo-video-agent";
// A request is refused when more than this many are already waiting for their reply.
inline constexpr std::size_t kGatePendingLimit = 64;
inline constexpr Duration kGateReplyTimeout{3000};
// How long a bridge has to exit after SIGTERM before it is killed.
inline constexpr Duration kGateExitGrace{2000};
inline constexpr std::size_t kMaxPeerIdBytes = 256;

// The bridge beside the app's own resolved executable: its folder + "/tarvo-video-agent".
std::string bridgeExecutable();

struct NativeGateEnvironment {
  TimerSource* timers = nullptr;  // none: timers on the Qt event loop
  // The program to start in place of `bridgeExecutable()` (tests start their own).
  std::string executable;
  // Hears each output line that was left out (not UTF-8, too long, not an envelope); none: the app's log.
  std::function<void(std::exception_ptr)> onError;
};

class NativeGate {
 public:
  // The command line after the executable: "--native-bridge", the peer id, the target's id, width and
  // height, the session id, the generation and the route epoch. Refuses with ArgumentError, before anything
  // starts, a session id or target id that is not an envelope identifier or starts with "-", and a peer id
  // that is empty, longer than 256 bytes, holds a control character or starts with "-".
  static std::vector<std::string> arguments(const std::string& peerId, const Json& target,
                                            const std::string& sessionId, std::int64_t generation,
                                            std::int64_t routeEpoch);

  // Checks the arguments, starts the bridge and waits until it runs. A bridge that cannot start fails with
  // TransportException.
  static Task<std::unique_ptr<NativeGate>> start(std::string peerId, Json target, std::string sessionId,
                                                 std::int64_t generation, std::int64_t routeEpoch,
                                                 NativeGateEnvironment environment = {});

  // Kills and reaps a bridge still running; requests still waiting fail with "native gate closed".
  ~NativeGate();
  NativeGate(const NativeGate&) = delete;
  NativeGate& operator=(const NativeGate&) = delete;

  // Writes the envelope and waits for the reply with its request id. StateError "control queue full" when
  // more than 64 requests wait or one with the same id does; StateError "stdio is not connected" when the
  // bridge's input is gone; TimeoutException after 3 s; StateError "native gate closed" when the bridge's
  // output ends first.
  Task<WireEnvelope> request(WireEnvelope envelope);

  // Closes the bridge's input, sends SIGTERM, waits up to 2 s for it to exit, then kills it; the bridge is
  // reaped either way.
  Task<void> close();

  std::size_t pending() const;
  bool outputEnded() const;
  bool running() const;
  std::int64_t processId() const;
  // Replies whose request id was not waiting (late or unknown), dropped.
  std::size_t repliesDropped() const;

  struct State;

 private:
  explicit NativeGate(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tarvo
