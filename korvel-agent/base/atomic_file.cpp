#include "korvel-agent/base/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::core {

namespace {


Error errno_error(const std::string& what) {
  const int err = errno;
  return Error(std::strerror(err)).context(what);
}

}  // namespace

Result<void, Error> create_folders(const std::filesystem::path& folder, unsigned mode) {
  if (folder.empty()) return {};
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return unexpected(errno_error("creating folder " + quoted_path(current)));
    }
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return unexpected(Error("not a folder: " + quoted_path(folder)));
  }
  return {};
}

Result<void, Error> write_file_atomic(const std::filesystem::path& path, ByteView data, unsigned mode,
                                      unsigned folder_mode) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto made = create_folders(folder, folder_mode); !made) return made;

  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-XXXXXX";
  std::string tmpl = (folder / name).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return unexpected(errno_error("creating temporary file in " + quoted_path(folder)));
  auto fail = [&](const std::string& what) {
    auto e = errno_error(what + " " + quoted_path(tmpl));
    ::close(fd);
    ::unlink(tmpl.c_str());
    return unexpected(std::move(e));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("setting mode of");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("syncing");
  if (::close(fd) != 0) {
    auto e = errno_error("closing " + quoted_path(tmpl));
    ::unlink(tmpl.c_str());
    return unexpected(std::move(e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    auto e = errno_error("renaming " + quoted_path(tmpl) + " to " + quoted_path(path));
    ::unlink(tmpl.c_str());
    return unexpected(std::move(e));
  }
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace korvel::core
