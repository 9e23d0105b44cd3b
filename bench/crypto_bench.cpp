// Session framing and sealing against raw ChaCha20-Poly1305 on the same sizes, and one full handshake.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "korvel-agent/wire/handshake.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "korvel-agent/wire/transport_crypto.hpp"
#include "testing/noise_initiator.hpp"

namespace {

using namespace korvel;

core::SessionKeys fixed_keys() {
  core::SessionKeys k;
  for (int i = 0; i < 32; ++i) {
    k.tcp_i_to_r[i] = static_cast<std::uint8_t>(i);
    k.tcp_r_to_i[i] = static_cast<std::uint8_t>(i + 1);
    k.udp_i_to_r[i] = static_cast<std::uint8_t>(i + 2);
    k.udp_r_to_i[i] = static_cast<std::uint8_t>(i + 3);
    k.handshake_hash[i] = static_cast<std::uint8_t>(i + 4);
  }
  return k;
}

core::Frame payload_frame(std::size_t size) {
  auto payload = core::Buffer::uninitialized(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  return core::Frame::from_payload(0x90, std::move(payload));
}

void Seal(benchmark::State& state) {
  const auto frame = payload_frame(static_cast<std::size_t>(state.range(0)));
  core::SendChannel channel(fixed_keys(), core::KeySlot::TcpRToI);
  for (auto _ : state) {
    auto sealed = channel.encrypt_frame(frame);
    auto wire = std::move(*sealed).encode();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Open(benchmark::State& state) {
  const auto keys = fixed_keys();
  core::SendChannel sender(keys, core::KeySlot::TcpRToI);
  const auto wire = sender.encrypt_frame(payload_frame(static_cast<std::size_t>(state.range(0))))->encode();
  for (auto _ : state) {
    core::RecvChannel channel(keys, core::KeySlot::TcpRToI);  // fresh window: the same counter is new again
    auto v2 = core::FrameV2View::decode(wire);
    auto frame = channel.decrypt_frame(*v2);
    benchmark::DoNotOptimize(frame->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Raw library: one seal or open of the same number of bytes into a ready buffer.
void AeadSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto keys = fixed_keys();
  const auto nonce = core::session_nonce(7);
  std::vector<std::uint8_t> in(size, 0x5a), out(size + 16);
  const std::uint8_t aad[10] = {2, 0x90};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, keys.tcp_r_to_i.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void AeadOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto keys = fixed_keys();
  const auto nonce = core::session_nonce(7);
  const std::uint8_t aad[10] = {2, 0x90};
  std::vector<std::uint8_t> plain(size, 0x5a), sealed(size + 16), out(size);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex2(ctx, cipher, keys.tcp_r_to_i.data(), nonce.data(), nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(size));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + size);
  for (auto _ : state) {
    EVP_DecryptInit_ex2(ctx, cipher, keys.tcp_r_to_i.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, aad, sizeof aad);
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size);
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Handshake(benchmark::State& state) {
  core::Key32 agent_secret{}, app_secret{};
  agent_secret.fill(0x11);
  app_secret.fill(0x22);
  const core::PrivateKey agent(agent_secret);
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
}

constexpr std::int64_t kSizes[] = {1 << 10, 64 << 10, 1 << 20};

void sizes(benchmark::internal::Benchmark* b) {
  for (auto s : kSizes) b->Arg(s);
}

BENCHMARK(Seal)->Apply(sizes);
BENCHMARK(AeadSeal)->Apply(sizes);
BENCHMARK(Open)->Apply(sizes);
BENCHMARK(AeadOpen)->Apply(sizes);
BENCHMARK(Handshake);

}  // namespace
