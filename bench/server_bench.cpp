// Session set-up through the real server on loopback (TCP connect, WebSocket upgrade, Noise XX over handshake
// envelopes, Auth, AuthResult), beside the same Noise XX handshake done in memory by both sides.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "testing/client_codec.hpp"
#include "testing/noise_initiator.hpp"
#include "testing/server_harness.hpp"

namespace {

using namespace korvel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

void InMemoryHandshake(benchmark::State& state) {
  core::Key32 agent_secret{};
  agent_secret.fill(0x11);
  const core::PrivateKey agent(agent_secret);
  const auto app_secret = testing::app_key(1);
  for (auto _ : state) {
    testing::NoiseInitiator app(app_secret);
    core::ResponderHandshake responder(agent);
    auto m1 = app.write_message_1();
    (void)responder.read_message_1(*m1);
    auto m2 = responder.write_message_2();
    (void)app.read_message_2(*m2);
    auto m3 = app.write_message_3();
    (void)responder.read_message_3(*m3);
    auto keys = responder.finish();
    auto app_keys = app.finish();
    benchmark::DoNotOptimize(keys->handshake_hash.data());
    benchmark::DoNotOptimize(app_keys->handshake_hash.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The app's side in its plainest form: blocking socket calls on the benchmark's thread, so that the time measured
// is the server's and the wire's, not the hand-offs of a test client's I/O thread.
class BlockingClient {
 public:
  explicit BlockingClient(std::uint16_t port) : ws_(ctx_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
    ws_.binary(true);
  }

  void write(core::ByteView bytes) { ws_.write(asio::buffer(bytes.data(), bytes.size())); }
  core::Buffer read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    const auto data = buffer.cdata();
    return core::Buffer::copy_of({static_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  void drop() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  asio::io_context ctx_;
  websocket::stream<tcp::socket> ws_;
};

// connect + upgrade, Noise XX, Auth and AuthResult; false when anything went wrong.
bool set_up_session(std::uint16_t port, const core::Key32& app, const core::Buffer& auth_payload,
                    std::chrono::steady_clock::duration (&phases)[3]) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  BlockingClient c(port);
  const auto t1 = Clock::now();
  testing::NoiseInitiator initiator(app);
  c.write(core::envelope_encode(1, *initiator.write_message_1()));
  const auto m2 = c.read();
  auto e2 = core::envelope_decode(m2);
  if (!e2 || e2->message_number != 2 || !initiator.read_message_2(e2->message)) return false;
  c.write(core::envelope_encode(3, *initiator.write_message_3()));
  auto keys = initiator.finish();
  if (!keys) return false;
  const auto t2 = Clock::now();
  testing::ClientChannels channels(*keys);
  c.write(channels.send_tcp.encrypt(core::client_type::kAuth, auth_payload)->encode());
  auto result = testing::open_server_message(channels, c.read());
  const auto t3 = Clock::now();
  c.drop();
  phases[0] += t1 - t0;
  phases[1] += t2 - t1;
  phases[2] += t3 - t2;
  return result && result->is<core::ServerMessage::AuthResult>() &&
         result->get_if<core::ServerMessage::AuthResult>()->success;
}

// One client after another, each dropped once it has its AuthResult (the server tears its session down
// meanwhile, as it does for a client that leaves).
void ServerHandshake(benchmark::State& state) {
  for (const char* target : {"core::server", "core::pairing_store", "core::capture"}) {
    core::logger(target)->set_level(spdlog::level::warn);
  }
  testing::ServerHarness::Options options;
  options.workers = static_cast<unsigned>(state.range(0));
  testing::ServerHarness h(options);
  if (!h.start()) {
    state.SkipWithError("server did not start");
    return;
  }
  const auto app = testing::app_key(1);
  core::ClientMessage::Auth auth;
  auth.token = testing::ServerHarness::kToken;
  const core::Bytes auth_bytes = testing::encode_client_payload(auth);
  const core::Buffer auth_payload = core::Buffer::copy_of(auth_bytes);
  std::chrono::steady_clock::duration phases[3]{};
  if (!set_up_session(h.port(), app, auth_payload, phases)) {  // pins the app key once
    state.SkipWithError("session set-up failed");
    return;
  }
  phases[0] = phases[1] = phases[2] = {};
  for (auto _ : state) {
    if (!set_up_session(h.port(), app, auth_payload, phases)) {
      state.SkipWithError("session set-up failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  const auto per = [&](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["upgrade_us"] = per(phases[0]);
  state.counters["noise_us"] = per(phases[1]);
  state.counters["auth_us"] = per(phases[2]);
  (void)h.stop();
}

BENCHMARK(InMemoryHandshake);
BENCHMARK(ServerHandshake)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
