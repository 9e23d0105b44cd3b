#include "korvel-agent/wire/auth.hpp"

#include <algorithm>

namespace korvel::core {

bool verify_token(ByteView provided, ByteView expected) {
  const std::size_t m = std::min(provided.size(), expected.size());
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < m; ++i) diff = diff | (provided[i] ^ expected[i]);
  return diff == 0 && provided.size() == expected.size() && !expected.empty();
}

}  // namespace korvel::core
