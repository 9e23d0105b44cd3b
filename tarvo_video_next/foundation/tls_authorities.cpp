#include "tarvo_video_next/foundation/tls_authorities.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <QtGlobal>

namespace tarvo {

namespace {

// A certificate bundle is a few hundred KiB; anything far larger is not one.
constexpr std::uintmax_t kMaxAuthorityFileBytes = 16u << 20;

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool readAuthorityFile(const std::filesystem::path& path, EnvironmentAuthorities& out) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    out.problems.push_back(path.string() + ": " + error.message());
    return false;
  }
  if (size > kMaxAuthorityFileBytes) {
    out.problems.push_back(path.string() + ": larger than 16 MiB");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    out.problems.push_back(path.string() + ": cannot be read");
    return false;
  }
  out.pem += text.str();
  if (!out.pem.empty() && out.pem.back() != '\n') out.pem += '\n';
  return true;
}

EnvironmentAuthorities readEnvironmentAuthorities(const std::string& file, const std::string& dirs) {
  EnvironmentAuthorities out;
  if (!file.empty()) readAuthorityFile(file, out);
  std::size_t start = 0;
  while (start <= dirs.size() && !dirs.empty()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) {
      out.problems.push_back(dir.string() + ": " + error.message());
      continue;
    }
    for (const auto& entry : it) {
      std::error_code kindError;
      if (entry.is_regular_file(kindError)) readAuthorityFile(entry.path(), out);
    }
  }
  return out;
}

}  // namespace

EnvironmentAuthorities environmentAuthorities() {
  static std::mutex mutex;
  static std::string file, dirs;
  static EnvironmentAuthorities cached;
  static bool read = false;
  std::lock_guard lock(mutex);
  const std::string nowFile = environmentValue("SSL_CERT_FILE");
  const std::string nowDirs = environmentValue("SSL_CERT_DIR");
  if (!read || nowFile != file || nowDirs != dirs) {
    file = nowFile;
    dirs = nowDirs;
    cached = readEnvironmentAuthorities(file, dirs);
    read = true;
    for (const auto& problem : cached.problems) qWarning("trusted authorities: %s", problem.c_str());
  }
  return cached;
}

}  // namespace tarvo
