#pragma once

// How every file of the settings folder is read. Those files hold the token and the keys, so only a regular
// file of this user's (or root's) is read, opened without waiting (a pipe or a device never holds the
// start-up or a session up) and without following a link another user made, and never more of it than the
// caller's limit, whatever its size.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "korvel-agent/base/result.hpp"

namespace korvel::core {

struct SettingsFile {
  std::string bytes;       // the whole file, or its first `limit` bytes when `cut`
  std::uint64_t size = 0;  // the file's size when it was opened
  bool cut = false;        // the file holds more than `limit` bytes; the rest was not read

  // Overwrites the bytes read (for files that hold a secret).
  void wipe();
};

// Whether a file or folder owned by `owner` is another user's: neither this process's user nor root.
bool owned_by_another_user(unsigned owner);

// Reads `path` in one pass, at most `limit` bytes of it. None when there is no such file (or a folder on its
// way is a file). An error, naming the path, for anything else that cannot be read as a settings file: a
// pipe, a device, a folder, a link of another user's, a link that leads to no file (dangling, or a loop), a
// file of another user's, a read error.
Expected<std::optional<SettingsFile>> read_settings_file(const std::filesystem::path& path, std::size_t limit);

// Where a file that replaces `path` is to be renamed: `path` itself when nothing or no link stands there;
// the regular file a link leads to when the link is this user's (or root's) and so is that file (a settings
// file kept with the user's other dotfiles stays theirs). An error, naming the path, for any other link: one
// another user made, one that leads to no file, or to something else than a regular file of this user's.
Expected<std::filesystem::path> settings_write_target(const std::filesystem::path& path);

}  // namespace korvel::core
