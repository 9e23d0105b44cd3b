#pragma once

// Reading what the watching side sends: texts on the control channel "tarvo-control-v2" (a keepalive, a plain
// message with a `type`, or a "tarvo.video" envelope) and the ICE candidates of the signalling messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"

namespace tarvo {

inline constexpr const char* kControlChannelLabel = "tarvo-control-v2";
// The longest control text handled, in UTF-16 code units.
inline constexpr std::size_t kMaxControlTextUnits = 65536;
inline constexpr std::string_view kKeepaliveText = R"({"type":"keepalive"})";

enum class ControlTextKind {
  tooLong,    // over 65,536 UTF-16 code units: ignored
  keepalive,  // exactly {"type":"keepalive"}
  plain,      // a JSON object whose `type` is one of the seven plain request types
  envelope,   // anything else: handed to the envelope relay
};

struct ControlText {
  ControlTextKind kind = ControlTextKind::envelope;
  std::string type;  // the plain message's type
  Json message;      // the plain message
};

// The decoded message when `text` is a JSON object whose `type` is one of the plain request types; nothing
// otherwise. Never throws.
std::optional<Json> plainTargetMessage(std::string_view text);

// Sorts one text message of the control channel. Never throws.
ControlText classifyControlText(std::string_view text);

// The ICE candidate of a signalling "candidate" message's `candidate` map: `candidate` and `sdpMid` when
// texts, `sdpMLineIndex` when a number (taken as an integer). TypeError when the value is not a map.
IceCandidate readSignalCandidate(const Json& candidate);

// The signalling form {"candidate","sdpMid","sdpMLineIndex"} of a local candidate (null for what it lacks).
Json signalCandidate(const IceCandidate& candidate);

// The `kind` of an input envelope body's `action` map; nothing without an action map. FormatException when
// the kind is neither a text nor absent.
std::optional<std::string> actionKindOf(const Json& body);

// `switch_target` {id, kind}: `id` a text, else empty; `kind` a text, else "screen".
struct SwitchTargetRequest {
  std::string id;
  std::string kind;
};
SwitchTargetRequest readSwitchTarget(const Json& message);

// `quality` {target_height, max_fps}: each a number taken as an integer, or nothing.
struct QualityRequest {
  std::optional<std::int64_t> targetHeight;
  std::optional<std::int64_t> maxFps;
};
QualityRequest readQualityRequest(const Json& message);

}  // namespace tarvo
