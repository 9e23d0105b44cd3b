#include "korvel-agent/wire/fingerprint.hpp"

#include "common/hex.hpp"

namespace korvel::core {

std::string fingerprint_hex(ByteView bytes) {
  const auto digest = sha256(bytes);
  return common::to_hex(ByteView(digest.data(), 8));
}

}  // namespace korvel::core
