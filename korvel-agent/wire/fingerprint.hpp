#pragma once

#include <string>

#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core {

// The first 8 bytes of SHA-256 of `bytes`, as 16 lower-case hex digits.
std::string fingerprint_hex(ByteView bytes);

}  // namespace korvel::core
