#pragma once

// One agent per configuration folder: an advisory lock on "agent.lock", held for the life of the process.

#include <filesystem>
#include <optional>

namespace korvel::app::single_instance {

inline constexpr char kLockFileName[] = "agent.lock";

// Takes the lock: the open descriptor that holds it (never closed), or none after the warning that another
// instance holds it (or that the file cannot be opened).
std::optional<int> try_acquire(const std::filesystem::path& lock_file);

// Returns only when this process holds the lock; otherwise ends the process with exit status 0.
void acquire_or_exit(const std::filesystem::path& lock_file);

}  // namespace korvel::app::single_instance
