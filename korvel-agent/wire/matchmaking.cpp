#include "korvel-agent/wire/matchmaking.hpp"

#include <algorithm>
#include <cstring>

#include "common/hex.hpp"

namespace korvel::core {

MatchmakingId matchmaking_id(ByteView a, ByteView b) {
  const bool b_first = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
  Sha256 hash;
  hash.update(b_first ? b : a);
  hash.update(b_first ? a : b);
  hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(kMatchmakingLabel), sizeof(kMatchmakingLabel) - 1));
  const auto digest = hash.finish();
  MatchmakingId id{};
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

std::string matchmaking_id_hex(const MatchmakingId& id) { return common::to_hex(id); }

std::string routing_key_hex(ByteView agent_public_key, ByteView app_public_key) {
  return matchmaking_id_hex(matchmaking_id(agent_public_key, app_public_key));
}

}  // namespace korvel::core
