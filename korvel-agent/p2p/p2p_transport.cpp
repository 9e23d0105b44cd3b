// GCC 12 false positives inside the coroutine frames of the runtime kit (asio's frame allocator, and a
// variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/p2p/p2p_transport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include <spdlog/logger.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/p2p/p2p_telemetry.hpp"

namespace korvel::p2p {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstResend = 150ms;
constexpr auto kRetransmitCheck = 50ms;
constexpr std::uint32_t kMaxRetries = 5;
constexpr auto kKeepaliveEvery = 15s;
constexpr std::int64_t kIdleLimitSecs = 74;  // stop once more than this many whole seconds passed
constexpr auto kProbeEvery = 2s;
constexpr int kProbesPerBurst = 6;
constexpr auto kProbeSpacing = 20ms;
constexpr auto kFragmentPause = 2ms;
constexpr auto kGoodbyeGrace = 40ms;
// Frame bytes the receive loop hands over before it lets the other tasks of its executor run: a consumer on
// the same thread then frees each large frame before the next one is joined, instead of a channel's worth.
constexpr std::size_t kYieldAfterBytes = 64 * 1024;
// Datagrams read in a row, without a wait between them, that share one reading of the clock.
constexpr std::size_t kDatagramsPerClockRead = 32;
// The due time of a reliable packet whose first send has not finished yet.
constexpr core::TimePoint kNotYetSent = core::TimePoint::max();

spdlog::logger& p2p_transport_log() {
  static const std::shared_ptr<spdlog::logger> logger = core::logger("core::p2p_transport");
  return *logger;
}

bool debug_on() { return p2p_transport_log().should_log(spdlog::level::debug); }

std::array<std::uint8_t, kHeaderLen> bare_packet(std::uint32_t seq, std::uint8_t msg_type) {
  std::array<std::uint8_t, kHeaderLen> out{};
  write_header(out.data(), seq, msg_type, 0);
  return out;
}

}  // namespace

std::uint32_t smooth_rtt(std::uint32_t rtt_ms, std::uint32_t sample_ms) {
  if (rtt_ms == 0) return sample_ms;
  const float v = std::round(0.7f * static_cast<float>(rtt_ms) + 0.3f * static_cast<float>(sample_ms));
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t rtt_sample_ms(std::uint64_t now_us, std::uint64_t stamp_us) {
  const std::uint64_t d = stamp_us > now_us ? 0 : now_us - stamp_us;
  const std::uint64_t ms = d / 1000 + (d % 1000 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// ---------------------------------------------------------------------------------------------------------
// Record

P2pTransport::P2pTransport(TransportContext ctx, std::shared_ptr<DatagramSocket> socket, P2pTransportConfig config,
                           bool local_is_v6)
    : ctx_(std::move(ctx)),
      socket_(std::move(socket)),
      frame_tx_(std::move(config.frame_tx)),
      punch_id_(config.punch_id),
      local_is_v6_(local_is_v6),
      peer_(config.peer),
      last_rx_(ctx_.clock->now().time_since_epoch().count()),
      punch_tx_(std::move(config.punch_tx)) {}

core::Expected<P2pTransport::Created> P2pTransport::with_socket(TransportContext ctx,
                                                                std::shared_ptr<DatagramSocket> socket,
                                                                P2pTransportConfig config) {
  auto local = socket->local_addr();
  if (!local) return core::unexpected(std::move(local).error());
  auto transport = std::make_shared<P2pTransport>(std::move(ctx), std::move(socket), std::move(config), local->is_v6());
  return Created{std::move(transport), *local};
}

core::JoinHandle<void> P2pTransport::spawn_io() {
  auto self = shared_from_this();
  std::vector<core::JoinHandle<void>> tasks;
  tasks.push_back(core::spawn(ctx_.executor, receive_task(self), stop_));
  tasks.push_back(core::spawn(ctx_.executor, retransmit_task(self), stop_));
  tasks.push_back(core::spawn(ctx_.executor, keepalive_task(self), stop_));
  tasks.push_back(core::spawn(ctx_.executor, probe_task(self), stop_));
  return core::spawn(ctx_.executor, supervise(std::move(tasks)));
}

core::Awaitable<void> P2pTransport::supervise(std::vector<core::JoinHandle<void>> tasks) {
  for (auto& task : tasks) (void)co_await task.join();
}

void P2pTransport::set_peer(const SocketAddr& peer) {
  std::lock_guard lock(peer_mutex_);
  peer_ = peer;
  peer_version_.fetch_add(1, std::memory_order_release);
}

SocketAddr P2pTransport::peer() const {
  std::lock_guard lock(peer_mutex_);
  return peer_;
}

bool P2pTransport::from_peer(const SocketAddr& canonical_source) {
  // The receive task keeps a copy of the peer and takes the lock only when `set_peer` changed it.
  if (const std::uint64_t v = peer_version_.load(std::memory_order_acquire); v != rx_peer_version_) {
    std::lock_guard lock(peer_mutex_);
    rx_peer_ = peer_;
    rx_peer_version_ = peer_version_.load(std::memory_order_relaxed);
  }
  return canonical_source == rx_peer_;
}

core::Duration P2pTransport::idle_for() const {
  const auto now = ctx_.clock->now();
  return now - core::TimePoint(core::TimePoint::duration(last_rx_.load(std::memory_order_relaxed)));
}

LinkQuality P2pTransport::quality() const {
  return LinkQuality{rtt_ms_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed),
                     losses_.load(std::memory_order_relaxed)};
}

void P2pTransport::reset_probe_counters() {
  misses_.store(0, std::memory_order_relaxed);
  losses_.store(0, std::memory_order_relaxed);
}

std::size_t P2pTransport::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::size_t P2pTransport::fragment_sets() const { return fragment_sets_.load(std::memory_order_acquire); }

std::size_t P2pTransport::fragment_bytes() const { return fragment_bytes_.load(std::memory_order_acquire); }

void P2pTransport::raise_stop() {
  stopped_.store(true, std::memory_order_relaxed);
  stop_.cancel();
}

void P2pTransport::shutdown() { raise_stop(); }

core::Awaitable<void> P2pTransport::soft_down() {
  if (stopped_.exchange(true, std::memory_order_relaxed)) {
    stop_.cancel();
    co_return;
  }
  // The tasks are woken however this ends, even when the caller is cancelled during the grace.
  struct WakeOnExit {
    core::CancellationToken stop;
    ~WakeOnExit() { stop.cancel(); }
  };
  WakeOnExit wake{stop_};
  const std::span<const std::uint8_t> empty;
  (void)co_await send_control(msg::kGoodbye, empty, false);
  co_await core::sleep_for(*ctx_.clock, kGoodbyeGrace);
}

// ---------------------------------------------------------------------------------------------------------
// Sending

core::Awaitable<core::Expected<void>> P2pTransport::send_control(std::uint8_t msg_type,
                                                                 std::span<const std::uint8_t> payload, bool reliable) {
  auto result = co_await send_packet(msg_type, payload, reliable);
  co_return result;
}

core::Awaitable<core::Expected<void>> P2pTransport::send_packet(std::uint8_t msg_type,
                                                                std::span<const std::uint8_t> payload, bool reliable) {
  if (payload.size() > kMaxPayload) {
    core::Error too_large(fmt::format("P2P payload too large: {} bytes (max 262144)", payload.size()));
    co_return core::unexpected(std::move(too_large));
  }
  const std::uint32_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  const auto wire =
      std::make_shared<const std::vector<std::uint8_t>>(encode_packet(kPacketVersion, seq, msg_type, payload));
  const SocketAddr dest = peer();
  if (reliable) {
    // Entered before the send: the acknowledgement may come back before the send returns. It is not
    // due for a resend until the first send has finished.
    PendingAck entry{wire, kNotYetSent, dest, 0};
    std::lock_guard lock(pending_mutex_);
    pending_.insert_or_assign(seq, std::move(entry));
  }
  auto sent = co_await send_wire(dest, *wire);
  if (reliable) {
    const auto now = ctx_.clock->now();
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(seq); it != pending_.end() && it->second.wire == wire) {
      if (sent) {
        it->second.due = now + kFirstResend;
      } else {
        pending_.erase(it);  // a packet whose send failed is never retransmitted
      }
    }
  }
  co_return sent;
}

core::Awaitable<core::Expected<void>> P2pTransport::send_wire(SocketAddr dest, std::span<const std::uint8_t> packet) {
  const SocketAddr to = dest.destination_for(local_is_v6_);
  if (packet.size() <= kMaxDatagram) {
    auto sent = co_await socket_->send_to(packet, to);
    co_return sent;
  }
  const std::size_t count = fragment_count(packet.size());  // at most 222 for the largest payload
  const std::uint32_t msg_id = next_msg_id_.fetch_add(1, std::memory_order_relaxed);
  std::array<std::uint8_t, kMaxDatagram> frag{};
  core::Expected<void> last;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && i % 4 == 0) co_await core::sleep_for(*ctx_.clock, kFragmentPause);
    const std::size_t offset = i * kFragChunk;
    const std::size_t len = std::min(kFragChunk, packet.size() - offset);
    write_header(frag.data(), 0, msg::kMsgFrag, kFragHeaderLen + len);
    std::uint8_t* p = frag.data() + kHeaderLen;
    p[0] = static_cast<std::uint8_t>(msg_id >> 24);
    p[1] = static_cast<std::uint8_t>(msg_id >> 16);
    p[2] = static_cast<std::uint8_t>(msg_id >> 8);
    p[3] = static_cast<std::uint8_t>(msg_id);
    p[4] = static_cast<std::uint8_t>(count);
    p[5] = static_cast<std::uint8_t>(i);
    std::memcpy(p + kFragHeaderLen, packet.data() + offset, len);
    const std::span<const std::uint8_t> datagram(frag.data(), kHeaderLen + kFragHeaderLen + len);
    last = co_await socket_->send_to(datagram, to);  // an earlier fragment's failure is not reported
  }
  co_return last;
}

// ---------------------------------------------------------------------------------------------------------
// Timers

core::Awaitable<void> P2pTransport::retransmit_task(std::shared_ptr<P2pTransport> self) {
  core::Clock& clock = *self->ctx_.clock;
  using Resend = std::tuple<std::uint32_t, std::shared_ptr<const std::vector<std::uint8_t>>, SocketAddr>;
  std::vector<Resend> resend;
  std::vector<std::uint32_t> dropped;
  for (;;) {
    co_await core::sleep_for(clock, kRetransmitCheck);
    if (self->is_stopped()) co_return;
    const auto now = clock.now();
    resend.clear();
    dropped.clear();
    {
      std::lock_guard lock(self->pending_mutex_);
      for (auto it = self->pending_.begin(); it != self->pending_.end();) {
        PendingAck& entry = it->second;
        if (entry.due > now) {
          ++it;
          continue;
        }
        if (++entry.retries > kMaxRetries) {
          dropped.push_back(it->first);
          it = self->pending_.erase(it);
          continue;
        }
        resend.emplace_back(it->first, entry.wire, entry.dest);
        entry.due = now + kFirstResend * (1u << (entry.retries - 1));
        ++it;
      }
    }
    for (const auto& [seq, wire, dest] : resend) {
      (void)co_await self->send_wire(dest, *wire);
      self->retransmissions_.fetch_add(1, std::memory_order_relaxed);
    }
    for (const auto seq : dropped) p2p_transport_log().warn("P2P reliable frame seq={} dropped after 5 retries", seq);
  }
}

core::Awaitable<void> P2pTransport::keepalive_task(std::shared_ptr<P2pTransport> self) {
  core::Clock& clock = *self->ctx_.clock;
  const auto keepalive = bare_packet(0, msg::kKeepalive);
  for (;;) {
    co_await core::sleep_for(clock, kKeepaliveEvery);
    if (self->is_stopped()) co_return;
    const SocketAddr peer = self->peer();
    const SocketAddr to = peer.destination_for(self->local_is_v6_);
    auto sent = co_await self->socket_->send_to(keepalive, to);
    if (!sent) p2p_transport_log().debug("P2P keepalive send failed to {}", redact_endpoint(peer));
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(self->idle_for()).count();
    if (idle > kIdleLimitSecs) {
      p2p_transport_log().warn("P2P keepalive timeout (idle {}s), signaling stop", idle);
      self->raise_stop();
      co_return;
    }
  }
}

core::Awaitable<void> P2pTransport::probe_task(std::shared_ptr<P2pTransport> self) {
  core::Clock& clock = *self->ctx_.clock;
  core::Interval ticks(clock, kProbeEvery);
  std::uint64_t seen = self->probe_replies_.load(std::memory_order_relaxed);
  std::array<std::uint8_t, 8> stamp{};
  for (;;) {
    co_await ticks.tick();
    if (self->is_stopped()) co_return;
    const std::uint64_t replies = self->probe_replies_.load(std::memory_order_relaxed);
    const std::uint64_t d = replies - seen;
    seen = replies;
    if (d == 0) {
      self->misses_.fetch_add(1, std::memory_order_relaxed);
      self->losses_.store(0, std::memory_order_relaxed);
    } else {
      self->misses_.store(0, std::memory_order_relaxed);
      if (d >= 3) {
        self->losses_.store(0, std::memory_order_relaxed);
      } else {
        self->losses_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    const std::uint64_t t = self->ctx_.elapsed_us();
    for (std::size_t i = 0; i < stamp.size(); ++i) stamp[i] = static_cast<std::uint8_t>(t >> (8 * i));
    for (int k = 0; k < kProbesPerBurst; ++k) {
      (void)co_await self->send_packet(msg::kProbe, stamp, false);
      if (k + 1 < kProbesPerBurst) co_await core::sleep_for(clock, kProbeSpacing);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Receiving

core::Awaitable<void> P2pTransport::receive_task(std::shared_ptr<P2pTransport> self) {
  std::vector<std::uint8_t> buf(kRecvBuffer);
  DatagramSocket& socket = *self->socket_;
  core::Clock& clock = *self->ctx_.clock;
  std::size_t handed_over = 0;  // frame bytes since the loop last waited
  // The time the datagrams are stamped with: read at the first datagram after a wait, and again after every
  // kDatagramsPerClockRead datagrams read back to back (which take microseconds).
  core::TimePoint now{};
  std::size_t stamped = kDatagramsPerClockRead;  // datagrams stamped with `now`; this many calls for a reading
  ReceiveStep step;  // cleared again after every datagram that left something to do
  std::array<std::uint8_t, kFragLead> kept{};  // the joined bytes an in-place read's headers land on
  std::array<std::uint8_t, kFragLead> lead{};  // the headers of a datagram read in place
  for (;;) {
    // A busy loop learns of a stop here; a waiting one at its wait.
    if (self->stop_.is_cancelled()) co_return;
    if (handed_over >= kYieldAfterBytes) {
      handed_over = 0;
      co_await core::yield_now();
      stamped = kDatagramsPerClockRead;
      continue;
    }
    // While a packet is being joined in order, the next datagram is read straight to where its next chunk
    // belongs, headers first, and kept there when it is that chunk; copied out and handled as any other
    // datagram when not.
    std::uint8_t* const spot = self->fragments_.next_chunk_spot(kFragLead, kRecvBuffer - kFragLead);
    std::span<std::uint8_t> into(buf);
    if (spot != nullptr) {
      into = {spot - kFragLead, kRecvBuffer};
      std::memcpy(kept.data(), into.data(), kFragLead);
    }
    auto got = socket.try_recv_from(into);
    if (!got) {
      handed_over = 0;
      co_await socket.readable();
      stamped = kDatagramsPerClockRead;
      continue;
    }
    if (!*got) {
      if (spot != nullptr) std::memcpy(into.data(), kept.data(), kFragLead);
      p2p_transport_log().debug("P2P recv_from error: {}", got->error());
      continue;
    }
    if (stamped >= kDatagramsPerClockRead) {
      now = clock.now();
      stamped = 0;
    }
    ++stamped;
    // Read in place, not copied: the address was just written field by field, and a copy's wide reads would
    // wait for those writes on every datagram. The same holds for the addresses below.
    const RecvFrom& received = **got;
    if (spot == nullptr) {
      self->process_datagram({buf.data(), received.size}, received.from, now, step);
    } else {
      const std::size_t lead_len = std::min(received.size, kFragLead);
      std::memcpy(lead.data(), into.data(), lead_len);
      std::memcpy(into.data(), kept.data(), kFragLead);
      if (!self->take_fragment_in_place(lead, received.size, received.from, now, step)) {
        std::memcpy(buf.data(), lead.data(), lead_len);
        if (received.size > kFragLead) std::memcpy(buf.data() + kFragLead, spot, received.size - kFragLead);
        self->process_datagram({buf.data(), received.size}, received.from, now, step);
      }
    }
    if (!step.reply.empty()) {
      (void)co_await socket.send_to(step.reply, step.reply_to);
      step.reply.clear();
      stamped = kDatagramsPerClockRead;
    }
    handed_over += step.frame_bytes;
    step.frame_bytes = 0;
    if (step.frame) {
      // The channel is full: nothing more is read from the socket until the tunnel takes a frame.
      handed_over = 0;
      IncomingFrame waiting = std::move(*step.frame);
      step.frame.reset();
      // The tunnel's task is usually queued already (the channel woke it when the first frame came): one turn
      // of the executor lets it take the frames, for less than parking until it has. Parks when that was not
      // enough.
      co_await core::yield_now();
      auto queued = self->frame_tx_.try_send(std::move(waiting));
      if (!queued) {
        if (queued.error().reason == core::SendFailure::Closed) co_return;
        auto sent = co_await self->frame_tx_.send(std::move(queued.error().value));
        if (!sent) co_return;
      }
      stamped = kDatagramsPerClockRead;
    }
    if (step.end) co_return;
  }
}

bool P2pTransport::take_fragment_in_place(std::span<const std::uint8_t, kFragLead> lead, std::size_t size,
                                          const SocketAddr& source, core::TimePoint now, ReceiveStep& step) {
  // The checks decode_packet makes, the fragment header's, and the peer's.
  if (size < kFragLead || lead[0] != kPacketVersion || lead[5] != msg::kMsgFrag) return false;
  const std::size_t len = (std::size_t{lead[6]} << 8) | lead[7];
  const std::size_t end = len == kLengthToEnd ? size : kHeaderLen + len;
  if (end > size || end < kFragLead) return false;
  const auto frag = parse_fragment(lead.subspan(kHeaderLen));
  if (!frag) return false;
  SocketAddr mapped;
  const SocketAddr& canonical = source.is_v4() ? source : (mapped = source.canonical());
  if (!from_peer(canonical)) return false;
  Reassembly::Joined joined;
  bool completed = false;
  if (!fragments_.take_at_spot(frag->msg_id, frag->count, frag->index, end - kFragLead, now, joined, completed)) {
    return false;
  }
  last_rx_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  fragment_sets_.store(fragments_.sets(), std::memory_order_release);
  fragment_bytes_.store(fragments_.bytes_held(), std::memory_order_release);
  if (completed) {
    const std::span<const std::uint8_t> head = joined.head_bytes();
    const std::span<const std::uint8_t> body = joined.rest;
    handle_packet(head, body, &joined, canonical, true, now, step);
  }
  return true;
}

void P2pTransport::process_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& source,
                                    core::TimePoint now, ReceiveStep& step) {
  SocketAddr mapped;
  const SocketAddr& canonical = source.is_v4() ? source : (mapped = source.canonical());
  const bool is_peer = from_peer(canonical);
  if (is_peer) last_rx_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  const std::span<const std::uint8_t> head = datagram.first(std::min(datagram.size(), kHeaderLen));
  handle_packet(head, datagram.subspan(head.size()), nullptr, canonical, is_peer, now, step);
}

void P2pTransport::handle_packet(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                                 Reassembly::Joined* joined, const SocketAddr& canonical, bool is_peer,
                                 core::TimePoint now, ReceiveStep& step) {
  // A completed fragment set is handled as a datagram of its own from the same source. Iterative, so a
  // packet that reassembles into further fragments cannot deepen the stack.
  std::optional<Reassembly::Joined> holder;  // a packet joined here
  for (;;) {
    auto decoded = decode_packet(head, body);
    if (!decoded) {
      if (debug_on()) p2p_transport_log().debug("P2P decode error from {}: {}", redact_endpoint(canonical), decoded.error());
      return;
    }
    if (decoded->msg_type != msg::kMsgFrag || !is_peer) {
      dispatch(*decoded, canonical, is_peer, now, step, joined != nullptr ? &joined->rest : nullptr);
      return;
    }
    // The next packet is joined into a buffer of its own: the payload above may point into `joined`.
    Reassembly::Joined whole;
    const bool complete = fragments_.ingest_parts(decoded->payload, now, whole);
    fragment_sets_.store(fragments_.sets(), std::memory_order_release);
    fragment_bytes_.store(fragments_.bytes_held(), std::memory_order_release);
    if (!complete) return;
    joined = &holder.emplace(std::move(whole));
    head = joined->head_bytes();
    body = joined->rest;
  }
}

bool P2pTransport::punch_id_passes(std::uint8_t msg_type, std::span<const std::uint8_t> payload) const {
  if (!punch_id_) return true;
  if (msg_type == msg::kPunchAck && payload.empty()) return true;
  return payload.size() == punch_id_->size() && std::equal(payload.begin(), payload.end(), punch_id_->begin());
}

void P2pTransport::resolve_punch(const SocketAddr& source) {
  std::optional<core::OneShotSender<SocketAddr>> tx;
  {
    std::lock_guard lock(punch_mutex_);
    tx.swap(punch_tx_);
  }
  if (tx) (void)tx->send(source);
}

void P2pTransport::reply(std::span<const std::uint8_t> packet, const SocketAddr& to, ReceiveStep& step) {
  SocketAddr mapped;
  const SocketAddr& dest = local_is_v6_ && to.is_v4() ? (mapped = to.destination_for(true)) : to;
  if (socket_->try_send_to(packet, dest)) return;  // sent or failed; failures are ignored
  step.reply.assign(packet.begin(), packet.end());
  step.reply_to = dest;
}

void P2pTransport::dispatch(const DecodedPacket& packet, const SocketAddr& source, bool is_peer, core::TimePoint now,
                            ReceiveStep& step, core::Buffer* joined) {
  switch (packet.msg_type) {
    case msg::kData: {
      if (!is_peer) return;
      const auto ack = bare_packet(packet.seq, msg::kAck);
      reply(ack, source, step);
      if (packet.payload.empty()) return;
      IncomingFrame frame;
      frame.received = now;
      frame.is_v2 = packet.payload.size() >= 2 && packet.payload[0] == 2;
      frame.kind = frame.is_v2 ? packet.payload[1] : 0;
      if (joined) {
        // The bytes after a joined packet's header are the frame's own already: at most the ones after the
        // payload are dropped.
        joined->drop_back(joined->size() - packet.payload.size());
        frame.bytes = std::move(*joined);
      } else {
        frame.bytes = core::Buffer::copy_of(packet.payload);
      }
      if (!frame_tx_) {
        step.end = true;
        return;
      }
      step.frame_bytes = frame.bytes.size();
      auto queued = frame_tx_.try_send(std::move(frame));
      if (queued) return;
      if (queued.error().reason == core::SendFailure::Closed) {
        step.end = true;  // the tunnel is gone: the frame is dropped
        return;
      }
      step.frame.emplace(std::move(queued.error().value));
      return;
    }
    case msg::kAck:
      if (is_peer) {
        std::lock_guard lock(pending_mutex_);
        pending_.erase(packet.seq);
      }
      return;
    case msg::kPunch:
    case msg::kPunchAck:
      if (!punch_id_passes(packet.msg_type, packet.payload)) {
        if (debug_on()) {
          if (packet.msg_type == msg::kPunch) {
            p2p_transport_log().debug("P2P PUNCH from {} with wrong session id \u2014 ignored", redact_endpoint(source));
          } else {
            p2p_transport_log().debug("P2P PUNCH_ACK from {} with wrong session id \u2014 ignored", redact_endpoint(source));
          }
        }
        return;
      }
      resolve_punch(source);
      if (packet.msg_type == msg::kPunch) {
        reply(encode_packet(kPacketVersion, 0, msg::kPunchAck, packet.payload), source, step);
      }
      return;
    case msg::kKeepalive:
      return;
    case msg::kProbe:
      if (is_peer) reply(encode_packet(kPacketVersion, 0, msg::kProbeReply, packet.payload), source, step);
      return;
    case msg::kProbeReply:
      if (is_peer) {
        if (packet.payload.size() == 8) {
          std::uint64_t stamp = 0;
          for (std::size_t i = 0; i < 8; ++i) stamp |= std::uint64_t{packet.payload[i]} << (8 * i);
          const auto sample = rtt_sample_ms(ctx_.elapsed_us(), stamp);
          rtt_ms_.store(smooth_rtt(rtt_ms_.load(std::memory_order_relaxed), sample), std::memory_order_relaxed);
        }
        probe_replies_.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    case msg::kGoodbye:
      if (!is_peer) return;
      p2p_transport_log().info("P2P GOODBYE received from {}", redact_endpoint(source));
      raise_stop();
      step.end = true;
      return;
    case msg::kMsgFrag:  // reaches here only from a stranger
      if (debug_on()) p2p_transport_log().debug("P2P MSG_FRAG from non-peer {} dropped", redact_endpoint(source));
      return;
    default:
      if (debug_on()) p2p_transport_log().debug("P2P unknown msg_type 0x{:02x} from {}", packet.msg_type, redact_endpoint(source));
      return;
  }
}

}  // namespace korvel::p2p
