#include "tarvo_video_next/rtc/control_message.hpp"

#include <array>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

constexpr std::array<std::string_view, 7> kPlainTypes{"list_targets",     "switch_target", "clipboard_get",
                                                      "clipboard_set",    "quality",       "quality_feedback",
                                                      "report_request"};

std::optional<std::int64_t> integerOrNothing(const Json& message, std::string_view key) {
  const Json* v = json::find(message, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return json::truncate(*v);
}

}  // namespace

std::optional<Json> plainTargetMessage(std::string_view text) {
  try {
    Json message = parseJson(text);
    const Json* type = message.is_object() ? json::find(message, "type") : nullptr;
    if (type == nullptr || !type->is_string()) return std::nullopt;
    const std::string& name = type->get_ref<const std::string&>();
    for (const auto plain : kPlainTypes) {
      if (name == plain) return message;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

ControlText classifyControlText(std::string_view text) {
  ControlText out;
  if (text::utf16Units(text) > kMaxControlTextUnits) {
    out.kind = ControlTextKind::tooLong;
    return out;
  }
  if (text == kKeepaliveText) {
    out.kind = ControlTextKind::keepalive;
    return out;
  }
  if (auto message = plainTargetMessage(text)) {
    out.kind = ControlTextKind::plain;
    out.type = message->at("type").get<std::string>();
    out.message = std::move(*message);
    return out;
  }
  out.kind = ControlTextKind::envelope;
  return out;
}

IceCandidate readSignalCandidate(const Json& candidate) {
  if (!candidate.is_object()) throw TypeError("candidate is not a map");
  IceCandidate out;
  if (const Json* c = json::find(candidate, "candidate"); c != nullptr && c->is_string()) out.candidate = c->get<std::string>();
  if (const Json* mid = json::find(candidate, "sdpMid"); mid != nullptr && mid->is_string()) out.sdpMid = mid->get<std::string>();
  out.sdpMLineIndex = integerOrNothing(candidate, "sdpMLineIndex");
  return out;
}

Json signalCandidate(const IceCandidate& candidate) {
  Json out = Json::object();
  out["candidate"] = candidate.candidate ? Json(*candidate.candidate) : Json();
  out["sdpMid"] = candidate.sdpMid ? Json(*candidate.sdpMid) : Json();
  out["sdpMLineIndex"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json();
  return out;
}

std::optional<std::string> actionKindOf(const Json& body) {
  const Json* action = body.is_object() ? json::find(body, "action") : nullptr;
  if (action == nullptr || !action->is_object()) return std::nullopt;
  const Json* kind = json::find(*action, "kind");
  if (kind == nullptr) return std::nullopt;
  if (!kind->is_string()) throw FormatException("input action kind is not a text");
  return kind->get<std::string>();
}

SwitchTargetRequest readSwitchTarget(const Json& message) {
  SwitchTargetRequest out;
  const Json* id = json::find(message, "id");
  out.id = id != nullptr && id->is_string() ? id->get<std::string>() : "";
  const Json* kind = json::find(message, "kind");
  out.kind = kind != nullptr && kind->is_string() ? kind->get<std::string>() : "screen";
  return out;
}

QualityRequest readQualityRequest(const Json& message) {
  return QualityRequest{integerOrNothing(message, "target_height"), integerOrNothing(message, "max_fps")};
}

}  // namespace tarvo
