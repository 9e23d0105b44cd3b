#pragma once

// A STUN server for tests on any datagram socket: real UDP on 127.0.0.1 or ::1 (or in a test's own network
// namespace), or an in-memory socket on the virtual clock. It answers Binding requests with the address
// it saw (or a configured one), in the attribute forms chosen, and can misbehave in the ways a client
// must survive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvel-agent/p2p/datagram_socket.hpp"
#include "korvel-agent/p2p/stun.hpp"
#include "korvel-agent/runtime/task.hpp"

namespace korvel::testing {

// Which address attributes an answer carries, in this order.
enum class StunAttr : std::uint8_t { XorMapped, LegacyXorMapped, Mapped, Unknown };

// A Binding success response for `id` carrying `mapped` in each form of `attrs`, in order.
std::vector<std::uint8_t> stun_success(const p2p::stun::TransactionId& id, const p2p::SocketAddr& mapped,
                                       const std::vector<StunAttr>& attrs);

struct FakeStunOptions {
  std::vector<StunAttr> attrs{StunAttr::XorMapped};
  // The address to report; the observed source when none. `map` goes first when set.
  std::optional<p2p::SocketAddr> mapped;
  std::function<p2p::SocketAddr(const p2p::SocketAddr& source)> map;
  std::size_t drop_first = 0;          // requests left unanswered
  bool wrong_transaction_first = false;  // each answer preceded by one for another transaction
  bool answer_from_other_port = false;   // answers leave from `other` instead
  bool silent = false;                   // answers nothing
};

class FakeStunServer {
 public:
  // Serves on `socket`; answers from `other` when told to. Runs on `executor` until destroyed.
  FakeStunServer(core::Executor executor, std::shared_ptr<p2p::DatagramSocket> socket, FakeStunOptions options,
                 std::shared_ptr<p2p::DatagramSocket> other = nullptr);
  ~FakeStunServer();
  FakeStunServer(const FakeStunServer&) = delete;
  FakeStunServer& operator=(const FakeStunServer&) = delete;

  // A real UDP server on `bind` (127.0.0.1:0, [::1]:0, an address inside a test namespace...), with a
  // second socket on the same IP and another port for answers from elsewhere.
  static std::unique_ptr<FakeStunServer> udp(core::Executor executor, const p2p::SocketAddr& bind,
                                             FakeStunOptions options = {});

  p2p::SocketAddr address() const { return st_->address; }
  // Binding requests received, and the source of each.
  std::size_t requests() const;
  std::vector<p2p::SocketAddr> sources() const;
  void set_options(FakeStunOptions options);

 private:
  // Shared with the serving task, which may outlive the object by a moment.
  struct State {
    std::shared_ptr<p2p::DatagramSocket> socket;
    std::shared_ptr<p2p::DatagramSocket> other;
    p2p::SocketAddr address;
    std::mutex mutex;
    FakeStunOptions options;
    std::vector<p2p::SocketAddr> sources;
  };
  static core::Awaitable<void> serve(std::shared_ptr<State> st);

  std::shared_ptr<State> st_;
  core::CancellationToken stop_;
  core::JoinHandle<void> task_;
};

}  // namespace korvel::testing
