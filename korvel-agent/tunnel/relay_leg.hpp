#pragma once

// Small pieces of a relay leg that are worth seeing on their own: the register message, the frame classes
// the bridge routes by, and the form relay texts take in log lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel-agent/base/buffer.hpp"

namespace korvel::core::tunnel {

// Relay texts in log lines and error texts are cut to this many bytes.
inline constexpr std::size_t kRelayTextLogBytes = 200;

// {"type":"register","<member>":<value as a JSON string>}, compact.
std::string register_message(std::string_view member, std::string_view value);

// Session frames by their two clear bytes: version 2 frames of FrameFull or FrameDiff.
bool is_media_frame(ByteView frame);
inline bool is_latency_ping(ByteView frame) { return frame.size() >= 2 && frame[1] == 0x37; }
inline bool is_latency_pong(ByteView frame) { return frame.size() >= 2 && frame[1] == 0xB5; }
// The session server's AgentHello, which it sends only to a client that authenticated.
inline bool is_agent_hello(ByteView frame) { return frame.size() >= 2 && frame[0] == 2 && frame[1] == 0x85; }

// A relay's text (a reason, a frame it could not parse) as a log line or an error text shows it: control
// characters and invalid bytes escaped, at most 200 bytes and "..." after.
std::string relay_text_for_log(std::string_view text);

// Relay texts nested deeper than this (objects and arrays) are not read.
inline constexpr std::size_t kMaxRelayJsonDepth = 32;
// The string member `name` of a relay's text that is one JSON object (the last one of that name, as a parsed
// object keeps it); nothing for anything else, and for a text nested deeper than `kMaxRelayJsonDepth`. Reads
// the text without building it, so it costs no memory beyond the member itself.
std::optional<std::string> relay_text_member(std::string_view text, std::string_view name);

}  // namespace korvel::core::tunnel
