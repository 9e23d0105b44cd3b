#include "korvel-agent/wire/rekey.hpp"

#include <cstring>

namespace korvel::core {

std::optional<Key32> derive_one(const Key32& current, const Key32& handshake_hash, std::uint32_t new_epoch,
                                std::string_view label) {
  if (label.size() != 10) return std::nullopt;
  std::array<std::uint8_t, 30> info{};
  std::memcpy(info.data(), handshake_hash.data(), 16);
  for (int i = 0; i < 4; ++i) info[16 + i] = static_cast<std::uint8_t>(new_epoch >> (8 * i));
  std::memcpy(info.data() + 20, label.data(), 10);
  Key32 next{};
  if (!hkdf_sha256(current, {}, info, next)) return std::nullopt;
  return next;
}

}  // namespace korvel::core
