#pragma once

#include <filesystem>
#include <string>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"

namespace korvel::core {

// Replaces `path` with `data`: a temporary file in the same folder, written with `mode`, fsynced and renamed
// over the target, then the folder fsynced. A crash leaves the old file or the new one, never a mix.
// A missing parent folder is created with `folder_mode`.
Result<void, Error> write_file_atomic(const std::filesystem::path& path, ByteView data, unsigned mode = 0600,
                                      unsigned folder_mode = 0700);

// Creates a folder and its missing ancestors with `mode` (before the umask).
Result<void, Error> create_folders(const std::filesystem::path& folder, unsigned mode = 0700);

// A path in quoted form for log lines: "…" with backslash and quote escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace korvel::core
