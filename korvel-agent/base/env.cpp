#include "korvel-agent/base/env.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace korvel::core {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace korvel::core
