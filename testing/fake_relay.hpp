#pragma once

// A relay on loopback, for the tunnel's tests and as the small program `fake-relay`. Agents register over
// TLS WebSocket (certificate of the run's test authority) at "/agent"; apps reach them over plain WebSocket on
// a second port by sending {"type":"connect","token":"..."} (or "matchmaking_id") as their first message. The
// fake then sends "matched" to the agent and forwards Binary and "p2p_" texts both ways; when the app goes it
// sends "peer_gone". An app is matched with the newest open registration of its key. Everything else an agent
// can meet is the test's to script.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_ws_conn.hpp"
#include "testing/test_ca.hpp"

namespace korvel::testing {

class FakeRelay {
 public:
  struct Options {
    std::string bind_address = "127.0.0.1";  // both endpoints
    std::uint16_t agent_port = 0;            // 0: any free port
    std::uint16_t app_port = 0;
    bool auto_peer_gone = true;  // "peer_gone" to the agent when its app goes
    std::vector<std::string> dns_names;  // further names in the agent side's certificate
  };
  // One frame to or from an agent connection, with the (real) time it passed the fake.
  struct Record {
    std::uint64_t conn = 0;
    bool from_agent = true;
    FakeWsConn::Kind kind = FakeWsConn::Kind::Text;
    std::string data;  // its first 4 KiB
    std::chrono::steady_clock::time_point at;
  };
  struct Registration {
    std::uint64_t conn = 0;
    std::string text;      // the register message as it came
    std::string key_kind;  // "token" or "matchmaking_id"
    std::string key;
    std::chrono::steady_clock::time_point at;
  };

  // `ca` issues the agent side's certificate (127.0.0.1-127.0.0.6, ::1, localhost and the bind address).
  explicit FakeRelay(const TestCa& ca);
  FakeRelay(const TestCa& ca, Options options);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "wss://<host>:<port>/agent".
  std::string agent_url(std::string_view host = "127.0.0.1") const;
  std::uint16_t agent_port() const;
  std::uint16_t app_port() const;

  // ---- What happened ----
  std::vector<Record> records() const;
  // Records of one agent connection (0: the latest) from the agent, of one kind.
  std::vector<Record> from_agent(FakeWsConn::Kind kind, std::uint64_t conn = 0) const;
  std::vector<Registration> registrations() const;
  // The registration table: the latest registration of each agent connection still open, oldest first.
  std::vector<Registration> registered() const;
  // Agent connections accepted so far; their ids count from 1.
  std::size_t agent_connections() const;
  std::size_t open_agent_connections() const;
  bool agent_open(std::uint64_t conn = 0) const;
  // Polls `pred` in real time.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // ---- Scripting an agent connection (0: the latest) ----
  void send_text(std::string text, std::uint64_t conn = 0);
  void matched(std::uint64_t conn = 0) { send_text(R"({"type":"matched"})", conn); }
  void error(std::string_view reason, std::uint64_t conn = 0);
  void agent_gone(std::uint64_t conn = 0) { send_text(R"({"type":"agent_gone"})", conn); }
  void peer_gone(std::uint64_t conn = 0) { send_text(R"({"type":"peer_gone"})", conn); }
  void send_binary(std::string bytes, std::uint64_t conn = 0);
  void send_ping(std::string payload, std::uint64_t conn = 0);
  // An unsolicited Pong (the WebSocket layer answers the agent's Pings by itself while reads go on).
  void send_pong(std::string payload, std::uint64_t conn = 0);
  // A Close frame with `code` (0: without a payload).
  void close(std::uint16_t code = 1000, std::uint64_t conn = 0);
  // Drops the TCP connection without a Close frame.
  void drop(std::uint64_t conn = 0);
  // While stalled, agent connections are not read (so their Pings go unanswered too).
  void stall_agent_reads(bool stalled);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvel::testing
