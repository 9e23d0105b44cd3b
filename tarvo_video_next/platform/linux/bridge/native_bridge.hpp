#pragma once

// The native bridge of one shared session, as the program `tarvo-video-agent` runs it on Linux: it holds the
// session's ownership and stream and answers each "tarvo.video" request line with one reply line.
//
// - `prepare` offers a candidate (`candidate_ready` with the current owner epoch); `commit` of that candidate,
//   naming the current owner epoch, makes the next owner (`committed`); `cancel_attempt` drops the candidate.
// - `select_target` (the session's own target, at its size from the command line, geometry version 1) and
//   `retarget` (the target, size and geometry version the request names) configure a new stream: every
//   `stream_configured` carries the next stream epoch, so a phone that refuses an epoch it has seen follows.
//   `reset_media` configures the current stream again under the next epoch. A stream is only ever
//   configured with each side 1 to 8192 and a geometry version of at least 1, as a phone takes it: a
//   `retarget` outside that is refused `invalid_message`, a `select_target` whose command-line size is
//   outside it `target_missing`, and a refused request leaves the stream and its epoch as they were.
// - `input` is accepted only under the current owner and the current stream's target, epoch and geometry
//   version; a sequence number not above the last one accepted in this stream is a duplicate.
// - `lease_refresh` is answered; `session_revoke` invalidates the session, and every later request of it is
//   answered `session_invalidated`.
//
// A request of another session (id, generation or route epoch), a reply type sent as a request and a line
// that is not an envelope are answered with `error`, whenever the line names a request id to answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo::bridge {

// The command line after the program: "--native-bridge", the peer id, the target's id, width and height, the
// session id, the generation and the route epoch.
struct BridgeSession {
  std::string peerId;
  std::string targetId;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string sessionId;
  std::int64_t generation = 0;
  std::int64_t routeEpoch = 0;
};

// The session the arguments (without the program) describe, or nothing with the reason in `why`.
std::optional<BridgeSession> readArguments(const std::vector<std::string>& args, std::string& why);

class NativeBridge {
 public:
  NativeBridge(BridgeSession session, std::string bootId);

  // The reply to one request line (without its line break), or nothing when the line names no request id
  // that a reply could carry.
  std::optional<std::string> answer(std::string_view line);

 private:
  struct Stream {
    std::string targetId;
    std::int64_t epoch = 0;
    std::int64_t geometryVersion = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  struct Candidate {
    std::string attemptId;
    std::int64_t attemptSeq = 0;
    std::string pathId;
  };
  struct Commit {
    std::string commitId;
    std::string attemptId;
    std::string pathId;
    std::string reply;  // the `committed` body, sent again for a repeated commit
  };

  // A reply's type and body.
  struct Reply {
    std::string type;
    Json body;
  };

  Reply serve(const std::string& type, const Json& body);
  Json sessionFields() const;
  std::optional<Reply> ownerRefusal(const Json& body) const;
  Json configure(Stream stream);

  BridgeSession session_;
  std::string bootId_;
  std::int64_t ownerEpoch_ = 0;     // 0 until the first commit
  std::int64_t lastStreamEpoch_ = 0;
  std::optional<Candidate> candidate_;
  std::optional<Commit> lastCommit_;
  std::optional<Stream> stream_;
  std::optional<std::int64_t> lastSeq_;  // of the current stream
  std::optional<std::string> revoked_;   // the reason
};

}  // namespace tarvo::bridge
