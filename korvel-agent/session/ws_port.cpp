#include "korvel-agent/session/ws_port.hpp"

#include <fmt/format.h>

namespace korvel::core {

namespace {

// The peer's text as a quoted, escaped Rust-style string, cut after 64 bytes.
std::string quoted(const Buffer& bytes) {
  constexpr std::size_t kShown = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    const auto c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  if (bytes.size() > kShown) out += fmt::format("... ({} bytes)", bytes.size());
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
