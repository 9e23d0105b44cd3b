#pragma once

#include <optional>
#include <string>

namespace korvel::core {

// The value of environment variable `name`; none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace korvel::core
