#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "korvel-agent/tunnel/relay_leg.hpp"

namespace korvel::core::tunnel {

std::string register_message(std::string_view member, std::string_view value) {
  const std::string quoted =
      nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\"type\":\"register\",\"" + std::string(member) + "\":" + quoted + "}";
}

bool is_media_frame(ByteView frame) { return frame.size() >= 2 && frame[0] == 2 && (frame[1] == 0x90 || frame[1] == 0x93); }

std::string relay_text_for_log(std::string_view text) {
  common::LogTextStyle style;
  style.quoted = false;
  style.max_bytes = kRelayTextLogBytes;
  return common::log_text(text, style);
}

}  // namespace korvel::core::tunnel
