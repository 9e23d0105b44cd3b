#pragma once

// One agent per configuration folder: an advisory lock on "agent.lock", held for the life of the process, and
// beside it a name of the folder's own that does not go with the folder (an abstract local socket named after
// the user and the folder's path), so that a folder removed and made again while the agent runs lets no second
// agent in.

#include <filesystem>
#include <optional>
#include <string>

#include "korvel-agent/base/result.hpp"

namespace korvel::app::single_instance {

inline constexpr char kLockFileName[] = "agent.lock";

// What holds the lock: the lock file's descriptor and the socket that holds the folder's name (-1 where the
// name could not be taken by this agent, see `try_acquire`). The agent never releases it.
struct Held {
  int lock_file = -1;
  int name = -1;
  // Closes both (for tests).
  void release();
};

// The name held for the settings folder `folder` by this user's agent (abstract: no file in any folder).
std::string instance_name(const std::filesystem::path& folder);

// Takes the lock: what holds it, or none after the warning that another instance holds it (the lock file, or
// the folder's name, held by a process of this user). A lock file that cannot be opened or locked is an error
// with its cause. A name held by another user's process is no agent of this user's: warned about, and the
// lock file alone decides.
core::Expected<std::optional<Held>> try_acquire(const std::filesystem::path& lock_file);

// Returns when this process holds the lock, or with the error that kept it from taking it; ends the process
// with exit status 0 when another instance holds it.
core::Expected<void> acquire_or_exit(const std::filesystem::path& lock_file);

}  // namespace korvel::app::single_instance
