#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "testing/p2p/fake_stun_server.hpp"

#include "korvel-agent/p2p/udp_socket.hpp"

namespace korvel::testing {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_address(std::vector<std::uint8_t>& out, std::uint16_t type, const p2p::SocketAddr& a, bool xored,
                 const std::vector<std::uint8_t>& header) {
  put16(out, type);
  put16(out, a.is_v4() ? 8 : 20);
  out.push_back(0);
  out.push_back(a.is_v4() ? 0x01 : 0x02);
  put16(out, xored ? static_cast<std::uint16_t>(a.port ^ (p2p::stun::kMagicCookie >> 16)) : a.port);
  const std::size_t n = a.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(a.ip[i] ^ (xored ? header[4 + i] : 0)));
}

}  // namespace

std::vector<std::uint8_t> stun_success(const p2p::stun::TransactionId& id, const p2p::SocketAddr& mapped,
                                       const std::vector<StunAttr>& attrs) {
  std::vector<std::uint8_t> header;
  put16(header, p2p::stun::kBindingSuccess);
  put16(header, 0);
  for (int shift = 24; shift >= 0; shift -= 8) {
    header.push_back(static_cast<std::uint8_t>(p2p::stun::kMagicCookie >> shift));
  }
  header.insert(header.end(), id.begin(), id.end());
  std::vector<std::uint8_t> body;
  for (const auto attr : attrs) {
    switch (attr) {
      case StunAttr::XorMapped:
        put_address(body, p2p::stun::kAttrXorMappedAddress, mapped, true, header);
        break;
      case StunAttr::LegacyXorMapped:
        put_address(body, p2p::stun::kAttrXorMappedAddressLegacy, mapped, true, header);
        break;
      case StunAttr::Mapped:
        put_address(body, p2p::stun::kAttrMappedAddress, mapped, false, header);
        break;
      case StunAttr::Unknown:  // SOFTWARE, 5 bytes and padding
        put16(body, 0x8022);
        put16(body, 5);
        body.insert(body.end(), {'f', 'a', 'k', 'e', '!', 0, 0, 0});
        break;
    }
  }
  header[2] = static_cast<std::uint8_t>(body.size() >> 8);
  header[3] = static_cast<std::uint8_t>(body.size());
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

FakeStunServer::FakeStunServer(core::Executor executor, std::shared_ptr<p2p::DatagramSocket> socket,
                               FakeStunOptions options, std::shared_ptr<p2p::DatagramSocket> other)
    : st_(std::make_shared<State>()) {
  st_->socket = std::move(socket);
  st_->other = std::move(other);
  st_->options = std::move(options);
  if (auto local = st_->socket->local_addr()) st_->address = *local;
  task_ = core::spawn(executor, serve(st_), stop_);
}

FakeStunServer::~FakeStunServer() {
  stop_.cancel();  // the task ends at its next wait
}

std::unique_ptr<FakeStunServer> FakeStunServer::udp(core::Executor executor, const p2p::SocketAddr& bind,
                                                    FakeStunOptions options) {
  auto main = p2p::UdpSocket::bind(executor, bind, true);
  auto other_addr = bind;
  other_addr.port = 0;
  auto other = p2p::UdpSocket::bind(executor, other_addr, true);
  if (!main || !other) return nullptr;
  return std::make_unique<FakeStunServer>(executor, *main, std::move(options), *other);
}

std::size_t FakeStunServer::requests() const {
  std::lock_guard lock(st_->mutex);
  return st_->sources.size();
}

std::vector<p2p::SocketAddr> FakeStunServer::sources() const {
  std::lock_guard lock(st_->mutex);
  return st_->sources;
}

void FakeStunServer::set_options(FakeStunOptions options) {
  std::lock_guard lock(st_->mutex);
  st_->options = std::move(options);
}

core::Awaitable<void> FakeStunServer::serve(std::shared_ptr<State> st) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto got = st->socket->try_recv_from(buf);
    if (!got) {
      co_await st->socket->readable();
      continue;
    }
    if (!*got) continue;
    const p2p::RecvFrom received = **got;
    if (received.size < p2p::stun::kHeaderLen || buf[0] != 0x00 || buf[1] != 0x01) continue;
    p2p::stun::TransactionId id{};
    std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
    FakeStunOptions opts;
    std::size_t index;
    {
      std::lock_guard lock(st->mutex);
      index = st->sources.size();
      st->sources.push_back(received.from);
      opts = st->options;
    }
    if (opts.silent || index < opts.drop_first) continue;
    const p2p::SocketAddr source = received.from.canonical();
    p2p::SocketAddr mapped = opts.map ? opts.map(source) : opts.mapped.value_or(source);
    auto& out = (opts.answer_from_other_port && st->other) ? *st->other : *st->socket;
    if (opts.wrong_transaction_first) {
      auto other_id = id;
      other_id[0] ^= 0xff;
      const auto decoy = stun_success(other_id, p2p::SocketAddr::v4(192, 0, 2, 66, 6666), opts.attrs);
      (void)co_await out.send_to(decoy, received.from);
    }
    const auto answer = stun_success(id, mapped, opts.attrs);
    (void)co_await out.send_to(answer, received.from);
  }
}

}  // namespace korvel::testing
