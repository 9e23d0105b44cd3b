#pragma once

// Connections to the agent that finish the WebSocket upgrade and then stay silent, opened by a few threads as
// fast as they can from the addresses given, each connection from the next: the churn an attacker who holds
// those addresses can make. Addresses are IPv4 or IPv6, all of one family, that of `to`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

class UpgradedChurn {
 public:
  // Each of `loops` threads keeps its last 64 connections open; the agent closes the older ones to make room,
  // and each of those it closed counts in `made_room`.
  UpgradedChurn(std::uint16_t port, std::string from, int loops)
      : UpgradedChurn(port, std::vector<std::string>{std::move(from)}, loops) {}
  UpgradedChurn(std::uint16_t port, std::vector<std::string> from, int loops, std::string to = "127.0.0.1")
      : from_(std::move(from)), to_(std::move(to)) {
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
  // An address and port of either family.
  static socklen_t address(const std::string& text, std::uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (text.find(':') != std::string::npos) {
      auto& a = reinterpret_cast<sockaddr_in6&>(out);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
      return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    return sizeof a;
  }
  // Connects from `from` and completes the upgrade; -1 when that did not work.
  int upgraded(std::uint16_t port, const std::string& from_text) const {
    static constexpr char kUpgrade[] =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sockaddr_storage from{}, to{};
    const socklen_t from_size = address(from_text, 0, from);
    const socklen_t to_size = address(to_, port, to);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), from_size) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_size) != 0 ||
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
      const int fd = upgraded(port, from_[next_from_++ % from_.size()]);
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

  std::vector<std::string> from_;
  std::string to_;
  std::atomic<std::size_t> next_from_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> made_room_{0};
  std::vector<std::thread> threads_;
};

}  // namespace korvel::testing
