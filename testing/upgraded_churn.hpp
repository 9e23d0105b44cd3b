#pragma once

// Connections to the agent that finish the WebSocket upgrade and then stay silent, opened from one loopback
// address by a few threads as fast as they can: the churn an attacker on one address can make.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

class UpgradedChurn {
 public:
  // Each of `loops` threads keeps its last 64 connections open; the agent closes the older ones to make room,
  // and each of those it closed counts in `made_room`.
  UpgradedChurn(std::uint16_t port, std::string from, int loops) : from_(std::move(from)) {
    for (int i = 0; i < loops; ++i) threads_.emplace_back([this, port] { run(port); });
  }
  ~UpgradedChurn() { stop(); }
  UpgradedChurn(const UpgradedChurn&) = delete;
  UpgradedChurn& operator=(const UpgradedChurn&) = delete;

  void stop() {
    stopping_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Connections upgraded so far.
  std::size_t opened() const { return opened_.load(); }
  std::size_t made_room() const { return made_room_.load(); }

 private:
  static bool closed_by_peer(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  // Connects from `from_` and completes the upgrade; -1 when that did not work.
  int upgraded(std::uint16_t port) const {
    static constexpr char kUpgrade[] =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, from_.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, kUpgrade, sizeof kUpgrade - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kUpgrade - 1)) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    std::string answer;
    char buf[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : 0;
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    if (answer.find(" 101 ") == std::string::npos) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run(std::uint16_t port) {
    std::deque<int> open;
    while (!stopping_) {
      const int fd = upgraded(port);
      if (fd < 0) continue;
      ++opened_;
      open.push_back(fd);
      if (open.size() > 64) {
        made_room_ += closed_by_peer(open.front());
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
  }

  std::string from_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> made_room_{0};
  std::vector<std::thread> threads_;
};

}  // namespace korvel::testing
