#pragma once

#include <array>
#include <string>

#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core {

using MatchmakingId = std::array<std::uint8_t, 16>;

inline constexpr char kMatchmakingLabel[] = "tarvo-matchmaking-v1";

// The same for (a, b) and (b, a): SHA-256 of the smaller key, the larger key and the label, first 16 bytes.
MatchmakingId matchmaking_id(ByteView a, ByteView b);
std::string matchmaking_id_hex(const MatchmakingId& id);
// The relay routing key of an agent and its paired app.
std::string routing_key_hex(ByteView agent_public_key, ByteView app_public_key);

}  // namespace korvel::core
