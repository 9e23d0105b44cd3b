#pragma once

// Base64url (RFC 4648, URL-safe alphabet): written with or without its "=" padding, read either way.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::base64url {

std::string encode(std::span<const std::uint8_t> bytes, bool padded = true);
// Nothing when `text` holds a character outside the alphabet, misplaced or partial padding, or a length
// that no encoding has.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace tarvo::base64url
