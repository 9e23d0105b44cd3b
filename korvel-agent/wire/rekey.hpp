#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core {

inline constexpr std::uint64_t kRekeyInterval = 10'000'000;

// Labels of the four key slots, in SessionKeys order.
inline constexpr std::array<std::string_view, 4> kRekeyLabels = {"tcp-i-to-r", "tcp-r-to-i", "udp-i-to-r",
                                                                 "udp-r-to-i"};

// The key of `new_epoch` from the key of the epoch before it.
std::optional<Key32> derive_one(const Key32& current, const Key32& handshake_hash, std::uint32_t new_epoch,
                                std::string_view label);

}  // namespace korvel::core
