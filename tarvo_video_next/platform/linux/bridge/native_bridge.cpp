#include "tarvo_video_next/platform/linux/bridge/native_bridge.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/protocol/wire.hpp"

namespace tarvo::bridge {

namespace {

constexpr std::int64_t kMaxUint = 9007199254740991;   // 2^53 - 1, the protocol's integers
constexpr std::int64_t kMaxSide = 4294967295;         // a size on the command line
constexpr std::int64_t kMaxStreamSide = 8192;         // a stream's width and height, as a phone takes them

constexpr std::array<std::string_view, 9> kRequests{"prepare",     "commit", "cancel_attempt",
                                                    "select_target", "retarget", "reset_media",
                                                    "input",       "lease_refresh", "session_revoke"};

// A decimal integer of at most `max`, digits only.
std::optional<std::int64_t> decimal(const std::string& text, std::int64_t max) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::int64_t integer(const Json& body, const char* key) { return body.at(key).get<std::int64_t>(); }
std::string text(const Json& body, const char* key) { return body.at(key).get<std::string>(); }

// The request id a line that is no valid envelope still names: an identifier under "request_id" of a JSON
// object.
std::optional<std::string> requestIdOf(std::string_view line) {
  try {
    const Json value = parseJson(line);
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("request_id");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    const std::string id = it->get<std::string>();
    if (!wire::isIdentifier(id)) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string errorCodeFor(const std::string& why) {
  if (why == "unsupported protocol or version") return "unsupported_protocol";
  if (why == "control message exceeds 64 KiB") return "resource_limit";
  return "invalid_message";
}

// A stream's size as a phone takes it: each side 1 to 8192.
bool streamSize(std::int64_t width, std::int64_t height) {
  return width >= 1 && width <= kMaxStreamSide && height >= 1 && height <= kMaxStreamSide;
}

// The stream carries H.264, whose pictures have even sides: a side is configured at the even size at or below
// the one asked for, 2 at least, so the picture sent is the size announced.
std::int64_t evenSide(std::int64_t side) { return std::max<std::int64_t>(2, side - side % 2); }

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

Json errorBody(const std::string& code, const std::string& message) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = message;
  return body;
}

std::string encode(const std::string& requestId, const std::string& type, Json body) {
  try {
    return WireEnvelope(requestId, type, std::move(body)).encode();
  } catch (const std::exception& e) {
    // A reply that cannot be built says why under the request's id.
    return WireEnvelope(requestId, "error", errorBody("invalid_message", e.what())).encode();
  }
}

}  // namespace

std::optional<BridgeSession> readArguments(const std::vector<std::string>& args, std::string& why) {
  if (args.size() != 8 || args[0] != "--native-bridge") {
    why = "expected --native-bridge PEER TARGET WIDTH HEIGHT SESSION GENERATION ROUTE_EPOCH";
    return std::nullopt;
  }
  BridgeSession s;
  s.peerId = args[1];
  s.targetId = args[2];
  s.sessionId = args[5];
  const auto width = decimal(args[3], kMaxSide);
  const auto height = decimal(args[4], kMaxSide);
  const auto generation = decimal(args[6], kMaxUint);
  const auto routeEpoch = decimal(args[7], kMaxUint);
  if (s.peerId.empty()) {
    why = "the peer id is empty";
  } else if (!wire::isIdentifier(s.targetId)) {
    why = "the target id is not an identifier";
  } else if (!width || !height) {
    why = "the target's size is not two integers";
  } else if (!wire::isIdentifier(s.sessionId)) {
    why = "the session id is not an identifier";
  } else if (!generation || !routeEpoch) {
    why = "the generation and the route epoch are not integers";
  } else {
    s.width = *width;
    s.height = *height;
    s.generation = *generation;
    s.routeEpoch = *routeEpoch;
    return s;
  }
  return std::nullopt;
}

NativeBridge::NativeBridge(BridgeSession session, std::string bootId)
    : session_(std::move(session)), bootId_(std::move(bootId)) {}

Json NativeBridge::sessionFields() const {
  Json body = Json::object();
  body["session_id"] = session_.sessionId;
  body["generation"] = session_.generation;
  body["route_epoch"] = session_.routeEpoch;
  return body;
}

std::optional<NativeBridge::Reply> NativeBridge::ownerRefusal(const Json& body) const {
  if (ownerEpoch_ == 0) return Reply{"error", errorBody("not_committed", "no candidate has been committed")};
  if (integer(body, "owner_epoch") != ownerEpoch_) {
    return Reply{"error", errorBody("stale_owner", "the owner epoch is " + std::to_string(ownerEpoch_))};
  }
  return std::nullopt;
}

Json NativeBridge::configure(Stream stream) {
  stream.epoch = ++lastStreamEpoch_;
  stream.width = evenSide(stream.width);
  stream.height = evenSide(stream.height);
  stream_ = stream;
  lastSeq_.reset();
  Json body = sessionFields();
  body["owner_epoch"] = ownerEpoch_;
  body["stream"] = Json{{"target_id", stream.targetId}, {"stream_epoch", stream.epoch},
                        {"geometry_version", stream.geometryVersion}, {"width", stream.width},
                        {"height", stream.height}, {"codec", "h264"}};
  return body;
}

std::optional<std::string> NativeBridge::answer(std::string_view line) {
  std::optional<WireEnvelope> request;
  try {
    request.emplace(WireEnvelope::decode(line));
  } catch (const std::exception& e) {
    const auto id = requestIdOf(line);
    if (!id) return std::nullopt;
    return encode(*id, "error", errorBody(errorCodeFor(e.what()), e.what()));
  }
  Reply reply = serve(request->type(), request->body());
  return encode(request->requestId(), reply.type, std::move(reply.body));
}

NativeBridge::Reply NativeBridge::serve(const std::string& type, const Json& body) {
  const auto refuse = [](const std::string& code, const std::string& message) {
    return Reply{"error", errorBody(code, message)};
  };
  if (std::find(kRequests.begin(), kRequests.end(), type) == kRequests.end()) {
    return refuse("invalid_message", "not a request: " + type);
  }
  if (text(body, "session_id") != session_.sessionId || integer(body, "generation") != session_.generation) {
    return refuse("conflict", "a request of another session");
  }
  if (integer(body, "route_epoch") != session_.routeEpoch) return refuse("stale_route", "another route epoch");
  if (revoked_) {
    Json invalidated = sessionFields();
    invalidated["reason"] = *revoked_;
    return Reply{"session_invalidated", std::move(invalidated)};
  }

  if (type == "prepare") {
    candidate_ = Candidate{text(body, "attempt_id"), integer(body, "attempt_seq"), text(body, "path_id")};
    Json ready = sessionFields();
    ready["attempt_id"] = candidate_->attemptId;
    ready["path_id"] = candidate_->pathId;
    ready["current_owner_epoch"] = ownerEpoch_;
    return Reply{"candidate_ready", std::move(ready)};
  }

  if (type == "cancel_attempt") {
    if (!candidate_ || candidate_->attemptId != text(body, "attempt_id") ||
        candidate_->attemptSeq != integer(body, "attempt_seq")) {
      return refuse("candidate_missing", "no candidate of this attempt");
    }
    candidate_.reset();
    return Reply{"attempt_cancelled", Json{{"attempt_id", text(body, "attempt_id")}}};
  }

  if (type == "commit") {
    const std::string attemptId = text(body, "attempt_id");
    const std::string pathId = text(body, "path_id");
    if (lastCommit_ && lastCommit_->commitId == text(body, "commit_id") && lastCommit_->attemptId == attemptId &&
        lastCommit_->pathId == pathId) {
      return Reply{"committed", parseJson(lastCommit_->reply)};  // the same commit again
    }
    if (!candidate_ || candidate_->attemptId != attemptId || candidate_->attemptSeq != integer(body, "attempt_seq") ||
        candidate_->pathId != pathId) {
      return refuse("candidate_missing", "no candidate of this attempt and path");
    }
    if (integer(body, "expected_owner_epoch") != ownerEpoch_) {
      return refuse("stale_owner", "the owner epoch is " + std::to_string(ownerEpoch_));
    }
    ++ownerEpoch_;
    candidate_.reset();
    stream_.reset();  // the new owner configures its own
    lastSeq_.reset();
    Json committed = Json::object();
    committed["generation"] = session_.generation;
    committed["route_epoch"] = session_.routeEpoch;
    committed["agent_boot_id"] = bootId_;
    committed["session_id"] = session_.sessionId;
    committed["owner_epoch"] = ownerEpoch_;
    committed["path_id"] = pathId;
    lastCommit_ = Commit{text(body, "commit_id"), attemptId, pathId, dumpJson(committed)};
    return Reply{"committed", std::move(committed)};
  }

  if (type == "lease_refresh") {
    Json refreshed = sessionFields();
    refreshed["lease_ttl_s"] = body.at("lease_ttl_s");
    return Reply{"lease_refreshed", std::move(refreshed)};
  }

  if (type == "session_revoke") {
    revoked_ = text(body, "reason");
    candidate_.reset();
    stream_.reset();
    lastSeq_.reset();
    Json invalidated = sessionFields();
    invalidated["reason"] = *revoked_;
    return Reply{"session_invalidated", std::move(invalidated)};
  }

  // The owner's requests: select_target, retarget, reset_media, input.
  if (auto refused = ownerRefusal(body)) return std::move(*refused);

  if (type == "select_target") {
    if (text(body, "target_id") != session_.targetId) {
      return refuse("target_missing", "the session's target is " + session_.targetId);
    }
    if (!streamSize(session_.width, session_.height)) {
      return refuse("target_missing", "the session's target cannot be shared at " +
                                          sizeText(session_.width, session_.height));
    }
    return Reply{"stream_configured", configure(Stream{session_.targetId, 0, 1, session_.width, session_.height})};
  }

  if (type == "retarget") {
    const std::int64_t version = integer(body, "geometry_version");
    if (stream_ && version < stream_->geometryVersion) {
      return refuse("stale_geometry", "the geometry version is " + std::to_string(stream_->geometryVersion));
    }
    if (version == 0) return refuse("invalid_message", "the geometry version must be at least 1");
    const std::int64_t width = integer(body, "width");
    const std::int64_t height = integer(body, "height");
    if (!streamSize(width, height)) {
      return refuse("invalid_message", "the size " + sizeText(width, height) + " is outside 1..8192");
    }
    return Reply{"stream_configured", configure(Stream{text(body, "target_id"), 0, version, width, height})};
  }

  if (type == "reset_media") {
    if (!stream_) return refuse("stale_stream", "no stream is configured");
    return Reply{"stream_configured", configure(*stream_)};
  }

  // input
  if (!stream_) return refuse("stale_stream", "no stream is configured");
  if (integer(body, "stream_epoch") != stream_->epoch || text(body, "target_id") != stream_->targetId) {
    return refuse("stale_stream", "the stream is " + stream_->targetId + " in epoch " + std::to_string(stream_->epoch));
  }
  if (integer(body, "geometry_version") != stream_->geometryVersion) {
    return refuse("stale_geometry", "the geometry version is " + std::to_string(stream_->geometryVersion));
  }
  const std::int64_t seq = integer(body, "seq");
  Json acknowledged = sessionFields();
  acknowledged["seq"] = seq;
  if (lastSeq_ && seq <= *lastSeq_) return Reply{"input_duplicate", std::move(acknowledged)};
  lastSeq_ = seq;
  return Reply{"input_accepted", std::move(acknowledged)};
}

}  // namespace tarvo::bridge
