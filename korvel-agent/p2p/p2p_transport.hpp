#pragma once

// The direct UDP path to one peer. One socket, the peer's address, numbered packets of the direct-path
// format with acknowledgement and retransmission for reliable ones, fragmentation of large packets,
// keepalives, probe bursts that measure the path, and an orderly or immediate stop. `spawn_io` starts
// its five tasks: receive, retransmission, keepalive, probe, and a supervisor that waits for the other
// four. The record is shared between its callers and its tasks and lives until the last holder lets go.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/p2p/datagram_socket.hpp"
#include "korvel-agent/p2p/p2p_packet.hpp"
#include "korvel-agent/p2p/p2p_reassembly.hpp"
#include "korvel-agent/p2p/socket_addr.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/runtime.hpp"

namespace korvel::p2p {

using PunchId = std::array<std::uint8_t, 8>;

// One session frame received over the direct path.
struct IncomingFrame {
  core::Buffer bytes;               // the DATA payload
  core::TimePoint received;         // when it was taken from the socket and acknowledged
  bool is_v2 = false;               // at least 2 bytes, the first 2 (an encrypted session frame)
  std::uint8_t kind = 0;            // the session message type; only meaningful when is_v2
};

struct P2pTransportConfig {
  SocketAddr peer;  // canonical form (an IPv4 peer as IPv4, not IPv4-mapped)
  // Resolved with the source of the first accepted PUNCH or PUNCH_ACK.
  std::optional<core::OneShotSender<SocketAddr>> punch_tx;
  core::Sender<IncomingFrame> frame_tx;
  // When present, PUNCH and PUNCH_ACK must carry it.
  std::optional<PunchId> punch_id;
};

// Where a transport's tasks run and the time they keep.
struct TransportContext {
  core::Executor executor;
  std::shared_ptr<core::Clock> clock;
  // The probe stamp; virtual microseconds in tests on a manual clock.
  std::function<std::uint64_t()> elapsed_us = process_elapsed_us;

  static TransportContext from(const core::RuntimeContext& rt) { return {rt.executor, rt.clock, process_elapsed_us}; }
};

// (rtt_ms, misses, losses): the smoothed round-trip time (0 until the first sample), consecutive probe
// intervals without any reply, consecutive probe intervals with one or two replies.
struct LinkQuality {
  std::uint32_t rtt_ms = 0;
  std::uint32_t misses = 0;
  std::uint32_t losses = 0;
  friend bool operator==(const LinkQuality&, const LinkQuality&) = default;
};

// The smoothed round-trip time after `sample_ms`: the sample itself at first, then 0.7 old + 0.3 sample
// in single precision, rounded half away from zero.
std::uint32_t smooth_rtt(std::uint32_t rtt_ms, std::uint32_t sample_ms);
// One round-trip sample from a probe stamp: whole milliseconds, rounded up; 0 for a stamp in the future.
std::uint32_t rtt_sample_ms(std::uint64_t now_us, std::uint64_t stamp_us);

class P2pTransport : public std::enable_shared_from_this<P2pTransport> {
 public:
  struct Created {
    std::shared_ptr<P2pTransport> transport;
    SocketAddr local;  // the socket's local address
  };

  // Builds the record on a bound socket; starts nothing. Fails when the socket's local address cannot be
  // read (the socket and the config are then dropped).
  static core::Expected<Created> with_socket(TransportContext ctx, std::shared_ptr<DatagramSocket> socket,
                                             P2pTransportConfig config);

  // Starts the receive, retransmission, keepalive and probe tasks and the supervisor that waits until
  // all four have ended; returns the supervisor's handle. Called once, right after `with_socket`.
  core::JoinHandle<void> spawn_io();

  // Numbers and sends one packet to the peer; a reliable one is kept until acknowledged and resent on a
  // doubling schedule (at most 6 sends in all). Payloads over 262,144 bytes are refused before anything
  // is numbered or sent. The payload must stay alive until the send completes.
  core::Awaitable<core::Expected<void>> send_packet(std::uint8_t msg_type, std::span<const std::uint8_t> payload,
                                                    bool reliable);
  // The same; used for PUNCH, commit probes and GOODBYE.
  core::Awaitable<core::Expected<void>> send_control(std::uint8_t msg_type, std::span<const std::uint8_t> payload,
                                                     bool reliable);

  // Replaces the peer (canonical form). Pending retransmissions keep their first destination.
  void set_peer(const SocketAddr& peer);
  SocketAddr peer() const;
  // Time since the last datagram from the peer (creation time until then).
  core::Duration idle_for() const;
  LinkQuality quality() const;
  // Clears `misses` and `losses` (the path has just been proven; earlier intervals had no peer to answer).
  void reset_probe_counters();
  bool is_stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Orderly stop: one GOODBYE, 40 ms for it to leave, then every task is woken to end. A second call
  // only wakes the tasks.
  core::Awaitable<void> soft_down();
  // Immediate stop without a goodbye.
  void shutdown();

  // Diagnostics.
  std::uint64_t retransmissions() const { return retransmissions_.load(std::memory_order_relaxed); }
  std::size_t pending_count() const;
  std::uint32_t next_seq() const { return next_seq_.load(std::memory_order_relaxed); }
  std::size_t fragment_sets() const;
  std::size_t fragment_bytes() const;

  // Use with_socket.
  P2pTransport(TransportContext ctx, std::shared_ptr<DatagramSocket> socket, P2pTransportConfig config,
               bool local_is_v6);
  P2pTransport(const P2pTransport&) = delete;
  P2pTransport& operator=(const P2pTransport&) = delete;

 private:
  struct PendingAck {
    std::shared_ptr<const std::vector<std::uint8_t>> wire;  // the whole encoded packet as first sent
    core::TimePoint due;
    SocketAddr dest;  // every resend goes where the first send went
    std::uint32_t retries = 0;
  };

  // What the receive loop still has to do after handling one datagram without waiting: send a reply that
  // found the socket's send buffer full, hand over a frame that found the channel full, or end.
  struct ReceiveStep {
    bool end = false;
    std::vector<std::uint8_t> reply;
    SocketAddr reply_to;
    std::optional<IncomingFrame> frame;
    std::size_t frame_bytes = 0;  // the size of the frame handed over or left waiting
  };

  core::Awaitable<core::Expected<void>> send_wire(SocketAddr dest, std::span<const std::uint8_t> packet);
  // Sends one reply datagram to `to` (in the socket's form) if the socket takes it now, else leaves it to
  // the loop; errors are ignored.
  void reply(std::span<const std::uint8_t> packet, const SocketAddr& to, ReceiveStep& step);
  void raise_stop();
  // On the receive task only.
  bool from_peer(const SocketAddr& canonical_source);

  static core::Awaitable<void> receive_task(std::shared_ptr<P2pTransport> self);
  static core::Awaitable<void> retransmit_task(std::shared_ptr<P2pTransport> self);
  static core::Awaitable<void> keepalive_task(std::shared_ptr<P2pTransport> self);
  static core::Awaitable<void> probe_task(std::shared_ptr<P2pTransport> self);
  static core::Awaitable<void> supervise(std::vector<core::JoinHandle<void>> tasks);

  // The packet and fragment headers of a MSG_FRAG datagram: what an in-place read puts aside.
  static constexpr std::size_t kFragLead = kHeaderLen + kFragHeaderLen;
  // One datagram taken from the socket at `now`; what is left to do goes to `step`, which comes in cleared.
  void process_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& source, core::TimePoint now,
                        ReceiveStep& step);
  // A datagram of `size` bytes read in place (its headers in `lead`, the rest at the fragments' next chunk spot):
  // taken as that chunk when it is one from the peer that goes there, as process_datagram would have taken it.
  // False, with nothing changed, when not.
  bool take_fragment_in_place(std::span<const std::uint8_t, kFragLead> lead, std::size_t size,
                              const SocketAddr& source, core::TimePoint now, ReceiveStep& step);
  // One packet from `canonical`, its first min(8, length) bytes in `head` and the rest in `body`; `joined` holds
  // them when the packet was joined from fragments (a DATA frame may take its buffer over).
  void handle_packet(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                     Reassembly::Joined* joined, const SocketAddr& canonical, bool is_peer, core::TimePoint now,
                     ReceiveStep& step);
  // `source` is in canonical form.
  // `joined`: the bytes after the header of a packet joined from fragments (the payload starts them), which a
  // DATA frame may take over.
  void dispatch(const DecodedPacket& packet, const SocketAddr& source, bool is_peer, core::TimePoint now,
                ReceiveStep& step, core::Buffer* joined = nullptr);
  bool punch_id_passes(std::uint8_t msg_type, std::span<const std::uint8_t> payload) const;
  void resolve_punch(const SocketAddr& source);

  TransportContext ctx_;
  std::shared_ptr<DatagramSocket> socket_;
  core::Sender<IncomingFrame> frame_tx_;
  const std::optional<PunchId> punch_id_;
  const bool local_is_v6_;

  mutable std::mutex peer_mutex_;
  SocketAddr peer_;
  std::atomic<std::uint64_t> peer_version_{0};  // counts the changes of `peer_`
  SocketAddr rx_peer_;                          // the receive task's copy of `peer_`, and its version
  std::uint64_t rx_peer_version_ = ~std::uint64_t{0};
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint32_t, PendingAck> pending_;
  std::atomic<core::TimePoint::rep> last_rx_;  // the time of the last datagram from the peer
  std::mutex punch_mutex_;
  std::optional<core::OneShotSender<SocketAddr>> punch_tx_;
  Reassembly fragments_;  // the receive task's only
  // Its set count and bytes held as of the last fragment, for the diagnostics of other threads.
  std::atomic<std::size_t> fragment_sets_{0};
  std::atomic<std::size_t> fragment_bytes_{0};

  // The stop notification: fired once, it wakes every task that waits on it, and every later wait of
  // those tasks ends at once.
  core::CancellationToken stop_;
  std::atomic<std::uint64_t> probe_replies_{0};
  std::atomic<std::uint32_t> next_seq_{1};
  std::atomic<std::uint32_t> rtt_ms_{0};
  std::atomic<std::uint32_t> misses_{0};
  std::atomic<std::uint32_t> losses_{0};
  std::atomic<std::uint32_t> next_msg_id_{1};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> retransmissions_{0};
};

}  // namespace korvel::p2p
