#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_ca.hpp"

namespace korvel::testing {

struct FakeWsOptions {
  std::string bind_address = "127.0.0.1";  // or "::1"
  std::optional<IssuedCert> tls;           // TLS with this certificate when set
  bool stall = false;                      // accept TCP connections, never answer
  bool echo = true;                        // send every message back; else read and drop it
};

// One thing that arrived on a connection: a message or a control frame.
struct FakeWsEvent {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::size_t size = 0;  // payload bytes (Close: the reason)
  std::string head;      // the first bytes of the payload, at most 64
};

// A WebSocket server on loopback that echoes every message, for relay connect tests. Runs on a thread of
// its own; records what arrives.
class FakeWsServer {
 public:
  explicit FakeWsServer(FakeWsOptions options = {});
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  std::uint16_t port() const;
  // "<scheme>://<host>:<port><path>" with wss when TLS is on.
  std::string url(std::string_view host, std::string_view path = "/") const;

  std::size_t accepted() const;  // TCP connections
  std::size_t upgraded() const;  // WebSocket upgrade requests answered (counted before the answer is sent)
  // Request target and header names of each upgrade request, in arrival order.
  struct Upgrade {
    std::string target;
    std::string host;
    std::vector<std::string> header_names;
  };
  std::vector<Upgrade> upgrades() const;
  // What arrived on every connection, in arrival order (pings are answered by the server itself).
  std::vector<FakeWsEvent> events() const;
  std::size_t event_count() const;
  // Closes every open connection (the echo loops end).
  void drop_connections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A listener whose accept queue is full: connects to it hang (the SYN is dropped) until it is closed.
class StalledListener {
 public:
  explicit StalledListener(const std::string& bind_address);
  ~StalledListener();
  std::uint16_t port() const { return port_; }
  // Closes the listener; hanging connects are then refused at the next SYN retry.
  void close();

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that is bound but not listening: connects to it are refused while it lives.
class RefusingPort {
 public:
  explicit RefusingPort(const std::string& bind_address);
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace korvel::testing
