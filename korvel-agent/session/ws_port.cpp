#include "korvel-agent/session/ws_port.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace korvel::core {

namespace {

// The peer's text, escaped and cut after 64 bytes.
std::string quoted(const Buffer& bytes) {
  constexpr std::size_t kShown = 64;
  common::LogTextStyle style;
  style.named_escapes = false;
  style.ascii_only = true;
  style.max_bytes = kShown;
  std::string out = common::log_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), style);
  if (bytes.size() > kShown) out += fmt::format(" ({} bytes)", bytes.size());
  return out;
}

}  // namespace

std::string WsMessage::debug() const {
  switch (kind) {
    case Kind::Binary:
      return fmt::format("Binary({} bytes)", data.size());
    case Kind::Text:
      return "Text(" + quoted(data) + ")";
    case Kind::Ping:
      return "Ping";
    case Kind::Pong:
      return "Pong";
    case Kind::Close:
      return "Close";
    case Kind::End:
      return "End";
    case Kind::Error:
      return "Error(" + error + ")";
  }
  return {};
}

}  // namespace korvel::core
