#pragma once

// The client app as the agent meets it: a real WebSocket over loopback, the Noise XX initiator over handshake
// envelopes, and sealed session messages on the app's "tcp" and "udp" channels. Every call blocks the calling
// (test) thread with a time limit; the socket itself runs on an I/O thread, which clients may share.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/client_messages.hpp"
#include "korvel-agent/wire/server_messages.hpp"
#include "testing/client_codec.hpp"
#include "testing/noise_initiator.hpp"

namespace korvel::testing {

using namespace std::chrono_literals;

// An I/O thread for test clients. Clients that share one keep their operations on it.
class ClientIo {
 public:
  ClientIo();
  ~ClientIo();
  ClientIo(const ClientIo&) = delete;
  ClientIo& operator=(const ClientIo&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// An app key that differs per seed.
core::Key32 app_key(std::uint8_t seed);

class TestClient {
 public:
  using Millis = std::chrono::milliseconds;

  // A client of the agent at host:port, with its own I/O thread or a shared one.
  explicit TestClient(std::uint16_t port, std::string host = "127.0.0.1");
  TestClient(std::shared_ptr<ClientIo> io, std::uint16_t port, std::string host = "127.0.0.1");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // ---- Connection ---------------------------------------------------------------------------------------
  // Connects from this local address (of the same family as the host), not the one the system picks.
  void connect_from(std::string address) { from_ = std::move(address); }
  // TCP connect and WebSocket upgrade.
  core::Expected<void> connect(Millis limit = 5s);
  // The Noise XX handshake as initiator with the app's static secret; the session channels are ready after it.
  core::Expected<void> handshake(const core::Key32& app_static = app_key(1), Millis limit = 5s);
  // connect + handshake + Auth with `token`, then reads AuthResult (and, when it succeeded, AgentHello and
  // the first LockState when one comes): the AuthResult.
  core::Expected<ServerMessage::AuthResult> authenticate(const std::string& token,
                                                         const core::Key32& app_static = app_key(1),
                                                         Millis limit = 5s);
  // The last AgentHello that `authenticate` read.
  const std::optional<ServerMessage::AgentHello>& hello() const { return hello_; }
  // The agent's static public key (its identity) as the last handshake learned it.
  const std::optional<core::Key32>& agent_key() const { return agent_key_; }

  // ---- Sending -------------------------------------------------------------------------------------------
  core::Expected<void> send_binary(core::ByteView bytes, Millis limit = 5s);
  core::Expected<void> send_text(std::string text, Millis limit = 5s);
  core::Expected<void> send_ping(Millis limit = 5s);
  // A client message sealed on the "tcp" (or "udp") sending channel, with an optional dedup id.
  core::Expected<void> send(const ClientMessage& message, bool udp = false,
                            std::optional<std::uint64_t> dedup_id = std::nullopt, Millis limit = 5s);
  // The wire bytes `send` would write (advances the sending channel's counter).
  core::Buffer seal(const ClientMessage& message, bool udp = false,
                    std::optional<std::uint64_t> dedup_id = std::nullopt);

  // ---- Receiving -----------------------------------------------------------------------------------------
  // The next binary message; none when nothing came within `limit` or the connection is closed.
  std::optional<core::Buffer> recv_raw(Millis limit = 5s);
  // The next Text message (relays send their signals as text); none within `limit`.
  std::optional<std::string> recv_text(Millis limit = 5s);
  // The next server message, opened and decoded.
  core::Expected<ServerMessage> recv(Millis limit = 5s);
  // The next server message of variant T, skipping others (Heartbeat, LockState, ...); error on time-out.
  template <class T>
  core::Expected<T> recv_until(Millis limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
      auto m = recv(left > Millis(0) ? left : Millis(0));
      if (!m) return core::unexpected(std::move(m).error());
      if (auto* v = m->template get_if<T>()) return std::move(*v);
    }
  }
  // Whether a message arrives within `limit` (taken and dropped).
  bool receives_nothing_within(Millis limit);

  // Takes no more messages from the socket after the one being read: a client that hangs.
  void stop_reading();

  // ---- Ending --------------------------------------------------------------------------------------------
  // Waits until the agent ends the connection (Close frame or end of stream).
  bool wait_closed(Millis limit = 5s);
  bool is_closed() const;
  // True when the agent sent a Close frame (rather than just dropping the connection).
  bool close_frame_received() const;
  // The closing handshake from our side.
  void close(Millis limit = 5s);
  // Drops the TCP connection without a Close frame.
  void drop();

  ClientChannels& channels() { return *channels_; }
  bool has_channels() const { return channels_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<ClientIo> io_;
  std::shared_ptr<State> state_;
  std::uint16_t port_;
  std::string host_;
  std::string from_;
  std::unique_ptr<ClientChannels> channels_;
  std::optional<ServerMessage::AgentHello> hello_;
  std::optional<core::Key32> agent_key_;
};

}  // namespace korvel::testing
