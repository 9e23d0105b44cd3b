// The frame pipeline's hot path against the raw library doing the same work, in the same run:
// - JPEG encoding of a 1920 x 1080 terminal frame at quality 55 against a raw tjCompress2 call;
// - one typed character (tile comparison + crop + patch encode) against one full-frame encode;
// - comparing two identical 2048 x 1280 frames against one memcmp of the two buffers;
// - scaling 2560 x 1600 to 2048 x 1280 against one full-frame encode of the result.
#include <benchmark/benchmark.h>

#include <cstring>

#include <turbojpeg.h>

#include "korvel-agent/core/activity.hpp"
#include "korvel-agent/core/frame_diff.hpp"
#include "korvel-agent/core/frame_image.hpp"
#include "korvel-agent/core/frame_transport.hpp"
#include "korvel-agent/core/logging.hpp"
#include "testing/terminal_screen.hpp"

namespace {

using namespace korvel;

// The transport's per-frame info lines would flood the output.
const bool quiet_transport = [] {
  core::logger("core::frame_transport")->set_level(spdlog::level::warn);
  return true;
}();

core::CapturedFrame terminal_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 11) {
  testing::TerminalScreen screen(w, h);
  screen.fill(seed);
  return screen.render();
}

// ---------------------------------------------------------------------------------------------------------
// JPEG encoding, 1920 x 1080, quality 55

void JpegEncode1080p(benchmark::State& state) {
  const auto frame = terminal_frame(1920, 1080);
  for (auto _ : state) {
    auto jpeg = core::encode_rgb_jpeg(frame.pixels, frame.width, frame.height, 55);
    benchmark::DoNotOptimize(jpeg->data());
  }
}

// Raw library: the same settings into a buffer allocated once.
void RawTjCompress1080p(benchmark::State& state) {
  const auto frame = terminal_frame(1920, 1080);
  tjhandle tj = tjInitCompress();
  unsigned long capacity = tjBufSize(1920, 1080, TJSAMP_444);
  unsigned char* buf = tjAlloc(static_cast<int>(capacity));
  for (auto _ : state) {
    unsigned long size = capacity;
    tjCompress2(tj, frame.pixels.data(), 1920, 1920 * 3, 1080, TJPF_RGB, &buf, &size, TJSAMP_444, 55,
                TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(buf);
  }
  tjFree(buf);
  tjDestroy(tj);
}

// ---------------------------------------------------------------------------------------------------------
// One typed character in an otherwise unchanged 1920 x 1080 frame

struct TypedPair {
  core::CapturedFrame before;
  core::CapturedFrame after;
};

TypedPair typed_pair() {
  testing::TerminalScreen screen(1920, 1080);
  screen.fill(5);
  screen.set_cursor_visible(false);
  screen.type("\n$ ls");
  TypedPair p;
  p.before = screen.render();
  screen.type("x");
  p.after = screen.render();
  return p;
}

void TypedCharPatch(benchmark::State& state) {
  const TypedPair p = typed_pair();
  std::size_t regions = 0;
  for (auto _ : state) {
    auto diff = core::compute_dirty_regions(p.before, p.after, 32);
    regions = diff.regions.size();
    for (const core::DiffRegion& r : diff.regions) {
      auto crop = core::crop_rgb_region(p.after, r);
      auto jpeg = core::encode_rgb_jpeg(*crop, r.width, r.height, 55);
      benchmark::DoNotOptimize(jpeg->data());
    }
  }
  state.counters["regions"] = static_cast<double>(regions);
}

// The same change through the whole transport step (comparison, crop, encode, message, new baseline). The
// copies of the input frames are left out of the timing.
void TypedCharEncodeNext(benchmark::State& state) {
  const TypedPair p = typed_pair();
  core::FrameTransport transport;
  transport.periodic_refresh = false;
  auto first = transport.encode_next(1, p.before, 55, std::chrono::steady_clock::now());
  bool flip = true;
  for (auto _ : state) {
    state.PauseTiming();
    core::CapturedFrame next = flip ? p.after : p.before;
    flip = !flip;
    state.ResumeTiming();
    auto out = transport.encode_next(1, std::move(next), 55, std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(out);
  }
}

void FullFrameEncode1080p(benchmark::State& state) {
  const TypedPair p = typed_pair();
  for (auto _ : state) {
    auto jpeg = core::encode_rgb_jpeg(p.after.pixels, p.after.width, p.after.height, 55);
    benchmark::DoNotOptimize(jpeg->data());
  }
}

// ---------------------------------------------------------------------------------------------------------
// Two identical 2048 x 1280 frames

void CompareIdentical(benchmark::State& state) {
  const auto a = terminal_frame(2048, 1280);
  const auto b = a;
  for (auto _ : state) {
    auto diff = core::compute_dirty_regions(a, b, 32);
    benchmark::DoNotOptimize(diff);
  }
}

void RawMemcmpIdentical(benchmark::State& state) {
  const auto a = terminal_frame(2048, 1280);
  const auto b = a;
  for (auto _ : state) {
    int r = std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size());
    benchmark::DoNotOptimize(r);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Scaling 2560 x 1600 to 2048 x 1280

void Scale2560To2048(benchmark::State& state) {
  const auto source = terminal_frame(2560, 1600);
  for (auto _ : state) {
    state.PauseTiming();
    core::CapturedFrame copy = source;
    state.ResumeTiming();
    auto scaled = core::scale_frame_to_max(std::move(copy), 2048);
    benchmark::DoNotOptimize(scaled->pixels.data());
  }
}

void JpegEncodeScaled2048(benchmark::State& state) {
  const auto scaled = core::scale_frame_to_max(terminal_frame(2560, 1600), 2048).value();
  for (auto _ : state) {
    auto jpeg = core::encode_rgb_jpeg(scaled.pixels, scaled.width, scaled.height, 55);
    benchmark::DoNotOptimize(jpeg->data());
  }
}

// ---------------------------------------------------------------------------------------------------------
// The content signature the capture task computes for every frame, against one pass of memcmp.

void ContentSignature1080p(benchmark::State& state) {
  const auto frame = terminal_frame(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(core::content_signature(frame.pixels));
}

void RawMemcmp1080p(benchmark::State& state) {
  const auto a = terminal_frame(1920, 1080);
  const auto b = a;
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()));
}

}  // namespace

BENCHMARK(JpegEncode1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(RawTjCompress1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(TypedCharPatch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TypedCharEncodeNext)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FullFrameEncode1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(CompareIdentical)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RawMemcmpIdentical)->Unit(benchmark::kMicrosecond);
BENCHMARK(Scale2560To2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JpegEncodeScaled2048)->Unit(benchmark::kMillisecond);
BENCHMARK(ContentSignature1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawMemcmp1080p)->Unit(benchmark::kMicrosecond);
