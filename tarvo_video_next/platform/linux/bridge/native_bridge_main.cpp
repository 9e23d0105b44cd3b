// tarvo-video-agent: the native bridge program the app starts beside itself for each shared session:
//
//   tarvo-video-agent --native-bridge PEER TARGET WIDTH HEIGHT SESSION GENERATION ROUTE_EPOCH
//
// It reads one "tarvo.video" request per line on standard input and writes one reply line for each on
// standard output (see native_bridge.hpp), until its input ends. A line that names no request id is left
// unanswered and reading goes on; so is the rest of a line longer than 1 MiB.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tarvo_video_next/platform/linux/bridge/native_bridge.hpp"

namespace {

constexpr std::size_t kMaxLineBytes = 1 << 20;

std::string bootId() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "boot-";
  for (int i = 0; i < 16; ++i) id += kHex[random() & 0xf];
  return id;
}

bool writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string why;
  const auto session = tarvo::bridge::readArguments(std::vector<std::string>(argv + 1, argv + argc), why);
  if (!session) {
    std::fprintf(stderr, "tarvo-video-agent: %s\n", why.c_str());
    return 64;
  }
  tarvo::bridge::NativeBridge bridge(*session, bootId());

  std::string buffer;
  bool skipping = false;  // the rest of an overlong line
  const auto handle = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return true;
    std::optional<std::string> reply;
    try {
      reply = bridge.answer(line);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarvo-video-agent: a line was left unanswered: %s\n", e.what());
    }
    return !reply || writeAll(*reply + "\n");
  };
  for (;;) {
    char chunk[8192];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t from = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (chunk[i] != '\n') continue;
      if (!skipping) {
        buffer.append(chunk + from, i - from);
        if (!handle(std::move(buffer))) return 0;  // nobody reads the replies any more
      }
      buffer.clear();
      skipping = false;
      from = i + 1;
    }
    if (!skipping) buffer.append(chunk + from, static_cast<std::size_t>(n) - from);
    if (buffer.size() > kMaxLineBytes) {
      std::fprintf(stderr, "tarvo-video-agent: a line over 1 MiB was left unanswered\n");
      buffer.clear();
      skipping = true;
    }
  }
  // A last line without its line break is a request too.
  if (!skipping) handle(std::move(buffer));
  return 0;
}
