// Encoding a whole-frame message against one memcpy of its JPEG, and decoding a typical client message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "korvel-agent/wire/client_messages.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace {

using namespace korvel;

constexpr std::size_t kJpegSize = 200 * 1024;

// A JPEG-sized block of noise whose bytes start on a cache line (as the memcpy baseline's).
core::Buffer jpeg_like(std::size_t size) {
  core::Buffer b = core::Buffer::uninitialized(size, 0, 64);
  while (reinterpret_cast<std::uintptr_t>(b.data()) % 64 != 0) {
    b.drop_front(1);
    b.grow_back(1);
  }
  std::uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1103515245 + 12345;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// The raw cost the encoder is held to: one copy of the JPEG, between cache-line-aligned buffers.
void FrameFullMemcpy(benchmark::State& state) {
  const core::Buffer jpeg = jpeg_like(kJpegSize);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> out(static_cast<std::uint8_t*>(std::aligned_alloc(64, kJpegSize)),
                                                          &std::free);
  std::memset(out.get(), 0, kJpegSize);
  for (auto _ : state) {
    std::memcpy(out.get(), jpeg.data(), jpeg.size());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJpegSize));
}
BENCHMARK(FrameFullMemcpy);

// The whole payload, allocation included, ready to be sealed in place.
void FrameFullEncode(benchmark::State& state) {
  const core::ServerMessage msg = core::ServerMessage::FrameFull{7, jpeg_like(kJpegSize), 1920, 1080, 123456};
  for (auto _ : state) {
    auto payload = msg.encode_payload();
    benchmark::DoNotOptimize(payload->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJpegSize));
}
BENCHMARK(FrameFullEncode);

void ClientMessageDecode(benchmark::State& state) {
  // {"InputTap": [7, 0.5, 1.0]}
  const std::uint8_t payload[] = {0x81, 0xa8, 'I',  'n',  'p',  'u',  't',  'T',  'a',  'p',  0x93,
                                  0x07, 0xca, 0x3f, 0x00, 0x00, 0x00, 0xca, 0x3f, 0x80, 0x00, 0x00};
  for (auto _ : state) {
    auto msg = core::ClientMessage::decode(0x10, payload);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(ClientMessageDecode);

}  // namespace
