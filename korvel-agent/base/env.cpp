#include "korvel-agent/base/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"

namespace korvel::core {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// The home folder of the password database's entry for `uid`, or why there is none.
Expected<fs::path> password_database_home(uid_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    if (err != 0) {
      return unexpected(Error(std::strerror(err)).context("the password database cannot be read for user " +
                                                          std::to_string(uid)));
    }
    break;
  }
  if (!found) return unexpected(Error("the password database has no entry for user " + std::to_string(uid)));
  const fs::path home = found->pw_dir ? fs::path(found->pw_dir) : fs::path();
  if (!home.is_absolute()) {
    return unexpected(Error("the password database gives user " + std::to_string(uid) + " the home folder " +
                            quoted_path(home) + ", which is not an absolute path"));
  }
  return home;
}

}  // namespace

Expected<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home);
  auto entry = password_database_home(::getuid());
  if (!entry) {
    const std::string why = home && *home ? "HOME (" + quoted_path(home) + ") is not an absolute path"
                                          : std::string(home ? "HOME is empty" : "HOME is not set");
    return unexpected(std::move(entry).error().context(why));
  }
  if (home && *home) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      logger("core::config")->warn("HOME ({}) is not an absolute path; using the home folder {} of the password database",
                                   quoted_path(home), quoted_path(*entry));
    }
  }
  return entry;
}

}  // namespace korvel::core
