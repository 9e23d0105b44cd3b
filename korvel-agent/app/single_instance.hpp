#pragma once

// One agent per configuration folder: an advisory lock on "agent.lock", held for the life of the process.

#include <filesystem>
#include <optional>

#include "korvel-agent/base/result.hpp"

namespace korvel::app::single_instance {

inline constexpr char kLockFileName[] = "agent.lock";

// Takes the lock: the open descriptor that holds it (never closed), or none after the warning that another
// instance holds it. A lock file that cannot be opened or locked is an error with its cause.
core::Expected<std::optional<int>> try_acquire(const std::filesystem::path& lock_file);

// Returns when this process holds the lock, or with the error that kept it from taking it; ends the process
// with exit status 0 when another instance holds it.
core::Expected<void> acquire_or_exit(const std::filesystem::path& lock_file);

}  // namespace korvel::app::single_instance
