#pragma once

// The publisher's diagnostic record: one JSON line per event in "tarvo_agent_diag.log", in the app's private
// per-user runtime folder. Each line is appended synchronously; the file is opened without following a
// link, made private to the user (0600), and moved to "tarvo_agent_diag.log.1" (replacing the older one)
// before it would pass 8 MiB. Failures never reach the caller: a diagnostic line is not worth an error.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

inline constexpr const char* kPublisherDiagFileName = "tarvo_agent_diag.log";
inline constexpr std::uint64_t kPublisherDiagFileLimit = 8 * 1024 * 1024;

// The app's private runtime folder (the system's per-user runtime folder, which Qt keeps 0700 and ours).
std::string privateRuntimeFolder();

class DiagLineFile {
 public:
  // `folder` empty: the private runtime folder.
  explicit DiagLineFile(std::string folder = {});

  // Empty when there is no private folder (then nothing is written).
  const std::string& path() const { return path_; }
  // Appends `line` and a "\n"; false when nothing was written.
  bool append(std::string_view line) noexcept;

 private:
  std::string path_;
};

}  // namespace tarvo
