#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "korvel-agent/base/result.hpp"

namespace korvel::core {

// The value of environment variable `name`; none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The user's home folder, always an absolute path: HOME when it is one, else the home folder the password
// database gives the real user id (a HOME that is set but relative is passed over with a warning, once). An
// error says why there is none: no entry for the user, or an entry whose home is not an absolute path.
Expected<std::filesystem::path> home_folder();

}  // namespace korvel::core
