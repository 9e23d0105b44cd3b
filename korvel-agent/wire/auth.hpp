#pragma once

#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core {

// Compares a client's token with the configured one; the time taken depends only on the shorter length.
// An empty configured token matches nothing.
bool verify_token(ByteView provided, ByteView expected);

}  // namespace korvel::core
