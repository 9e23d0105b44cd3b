// The frame pipeline's hot path against the raw library doing the same work, in the same run:
// - JPEG encoding of a 1920 x 1080 terminal frame at quality 55 against a raw tjCompress2 call (limit 1.1x);
// - one typed character (tile comparison + crop + patch encode) against one full-frame encode (limit 0.1x);
// - comparing two identical 2048 x 1280 frames against one memcmp of the two buffers (limit 2x);
// - scaling 2560 x 1600 to 2048 x 1280 against one full-frame encode of the result (limit 1.5x);
// - one capture tick of a 900 x 560 and a 1280 x 800 terminal window on the simulated Mac (the window server
//   draws it, the capture takes it, activity detection and the transport decide), CPU time against a floor:
//   when nothing changed (goal 3x) against one memcmp of two frames' bytes, and after one typed character
//   (goal 2x) against that memcmp plus one 32 x 32 JPEG encode by the raw library. The unchanged window is
//   also captured through new images of equal bytes every time, as a Mac's window server hands them out.
// Each figure is a `Ratio...` benchmark that runs our call and the raw library's alternately in every
// iteration and reports ratio = our total time / the library's total time beside its limit, so that the
// figure holds even while the machine's load changes. The separate benchmarks below give absolute times.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstring>

#include <turbojpeg.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/frames/activity.hpp"
#include "korvel-agent/frames/frame_diff.hpp"
#include "korvel-agent/frames/frame_image.hpp"
#include "korvel-agent/frames/frame_transport.hpp"
#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_system.hpp"
#include "korvel-agent/platform-macos/capture.hpp"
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

// A copy with bytes of its own (a plain copy of a frame shares them), so that comparisons read two buffers.
core::CapturedFrame separate_copy(const core::CapturedFrame& f) {
  return {f.width, f.height, core::FramePixels::copy_of(f.pixels)};
}

// ---------------------------------------------------------------------------------------------------------
// Paired measurement

struct Untimed {
  void operator()() const {}
};

// Per iteration: `setup` (untimed), then `ours` and `raw` once each, in alternating order so that neither
// always finds the other's data in the cache. Wall-clock time, since our side may use several threads. The
// benchmark's own time is that of `ours`; counters: ratio (ours / raw over the whole run), the limit the
// ratio must stay under, and the raw call's mean time.
struct PairedTotals {
  double ours = 0;   // seconds
  double other = 0;  // seconds
};

// The alternating loop itself: `seconds()` reads the clock both sides are timed on.
template <typename Seconds, typename Ours, typename Other, typename Setup>
PairedTotals run_paired(benchmark::State& state, Seconds&& seconds, Ours& ours, Other& other, Setup& setup) {
  const auto timed = [&](auto& f) {
    const double start = seconds();
    f();
    return seconds() - start;
  };
  PairedTotals totals;
  bool ours_first = true;
  for (auto _ : state) {
    setup();
    double ours_time = 0;
    if (ours_first) {
      ours_time = timed(ours);
      totals.other += timed(other);
    } else {
      totals.other += timed(other);
      ours_time = timed(ours);
    }
    ours_first = !ours_first;
    totals.ours += ours_time;
    state.SetIterationTime(ours_time);
  }
  return totals;
}

template <typename Ours, typename Raw, typename Setup = Untimed>
void paired(benchmark::State& state, double limit, Ours&& ours, Raw&& raw, Setup&& setup = Setup{}) {
  const auto wall_seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const PairedTotals totals = run_paired(state, wall_seconds, ours, raw, setup);
  const double ours_total = totals.ours;
  const double raw_total = totals.other;
  state.counters["ratio"] = raw_total > 0 ? ours_total / raw_total : 0;
  state.counters["limit"] = limit;
  state.counters["raw_ms"] = state.iterations() ? raw_total * 1e3 / static_cast<double>(state.iterations()) : 0;
}

// One raw tjCompress2 call with the settings of encode_rgb_jpeg (4:4:4, the given quality) into a buffer
// allocated once.
class RawCompressor {
 public:
  RawCompressor(std::uint32_t width, std::uint32_t height)
      : tj_(tjInitCompress()),
        capacity_(tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_444)),
        buf_(tjAlloc(static_cast<int>(capacity_))) {}
  ~RawCompressor() {
    tjFree(buf_);
    tjDestroy(tj_);
  }
  RawCompressor(const RawCompressor&) = delete;
  RawCompressor& operator=(const RawCompressor&) = delete;

  unsigned long compress(const core::CapturedFrame& frame, int quality) {
    unsigned long size = capacity_;
    tjCompress2(tj_, frame.pixels.data(), static_cast<int>(frame.width), static_cast<int>(frame.width) * 3,
                static_cast<int>(frame.height), TJPF_RGB, &buf_, &size, TJSAMP_444, quality, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(buf_);
    return size;
  }

 private:
  tjhandle tj_;
  unsigned long capacity_;
  unsigned char* buf_;
};

// ---------------------------------------------------------------------------------------------------------
// JPEG encoding, 1920 x 1080, quality 55

void RatioJpegEncodeToTjCompress(benchmark::State& state) {
  const auto frame = terminal_frame(1920, 1080);
  RawCompressor raw(frame.width, frame.height);
  paired(
      state, 1.1,
      [&] {
        auto jpeg = core::encode_rgb_jpeg(frame.pixels, frame.width, frame.height, 55);
        benchmark::DoNotOptimize(jpeg->data());
      },
      [&] { raw.compress(frame, 55); });
}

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

// Tile comparison, crop and patch encode of the typed character against one raw full-frame encode of the
// same frame.
void RatioTypedCharToFullEncode(benchmark::State& state) {
  const TypedPair p = typed_pair();
  RawCompressor raw(p.after.width, p.after.height);
  std::size_t regions = 0;
  paired(
      state, 0.1,
      [&] {
        auto diff = core::compute_dirty_regions(p.before, p.after, 32);
        regions = diff.regions.size();
        for (const core::DiffRegion& r : diff.regions) {
          auto crop = core::crop_rgb_region(p.after, r);
          auto jpeg = core::encode_rgb_jpeg(*crop, r.width, r.height, 55);
          benchmark::DoNotOptimize(jpeg->data());
        }
      },
      [&] { raw.compress(p.after, 55); });
  state.counters["regions"] = static_cast<double>(regions);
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

void RatioCompareIdenticalToMemcmp(benchmark::State& state) {
  const auto a = terminal_frame(2048, 1280);
  const auto b = separate_copy(a);
  paired(
      state, 2.0,
      [&] {
        auto diff = core::compute_dirty_regions(a, b, 32);
        benchmark::DoNotOptimize(diff);
      },
      [&] {
        int r = std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size());
        benchmark::DoNotOptimize(r);
      });
}

void CompareIdentical(benchmark::State& state) {
  const auto a = terminal_frame(2048, 1280);
  const auto b = separate_copy(a);
  for (auto _ : state) {
    auto diff = core::compute_dirty_regions(a, b, 32);
    benchmark::DoNotOptimize(diff);
  }
}

void RawMemcmpIdentical(benchmark::State& state) {
  const auto a = terminal_frame(2048, 1280);
  const auto b = separate_copy(a);
  for (auto _ : state) {
    int r = std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size());
    benchmark::DoNotOptimize(r);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Scaling 2560 x 1600 to 2048 x 1280

// Scaling against one raw full-frame encode of the result. The scaler takes its frame by value: the copy of the
// source is made untimed before each iteration.
void RatioScaleToEncodeOfResult(benchmark::State& state) {
  const auto source = terminal_frame(2560, 1600);
  const auto scaled = core::scale_frame_to_max(source, 2048).value();
  RawCompressor raw(scaled.width, scaled.height);
  core::CapturedFrame copy;
  paired(
      state, 1.5,
      [&] {
        auto out = core::scale_frame_to_max(std::move(copy), 2048);
        benchmark::DoNotOptimize(out->pixels.data());
      },
      [&] { raw.compress(scaled, 55); }, [&] { copy = source; });
}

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
  const auto b = separate_copy(a);
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()));
}

// ---------------------------------------------------------------------------------------------------------
// One capture tick of a terminal window on the simulated Mac

// The process's CPU time in seconds (every thread: the tile comparison may use several).
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The window server of a simulated Mac, except that its images of an unchanged window alternate between two
// buffers of equal bytes, as a Mac's window server hands out a new image for every capture: the capture then
// has to compare the bytes.
class FreshImages final : public platform::WindowServer {
 public:
  explicit FreshImages(platform::WindowServer& inner) : inner_(inner) {}
  std::optional<std::vector<platform::WindowListEntry>> copy_window_info(platform::WindowListOption o) override {
    return inner_.copy_window_info(o);
  }
  std::unique_ptr<platform::WindowImage> create_window_image(std::uint64_t window_id) override {
    auto image = inner_.create_window_image(window_id);
    const auto bytes = image ? image->bgra_bytes() : std::nullopt;
    if (!bytes) return image;
    if (bytes->data() != last_.data()) {
      last_ = *bytes;
      copies_[0] = std::make_shared<std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
      copies_[1] = std::make_shared<std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
    }
    turn_ = !turn_;
    return std::make_unique<Image>(image->width(), image->height(), copies_[turn_]);
  }
  platform::DisplaySize main_display_pixels() override { return inner_.main_display_pixels(); }
  bool post_key_event(const platform::KeyEvent& e, std::optional<std::int32_t> pid) override {
    return inner_.post_key_event(e, pid);
  }
  std::optional<platform::SessionDictionary> copy_current_session_dictionary() override {
    return inner_.copy_current_session_dictionary();
  }
  bool preflight_screen_capture_access() override { return inner_.preflight_screen_capture_access(); }
  bool request_screen_capture_access() override { return inner_.request_screen_capture_access(); }

 private:
  class Image final : public platform::WindowImage {
   public:
    Image(std::uint32_t w, std::uint32_t h, std::shared_ptr<const std::vector<std::uint8_t>> bytes)
        : w_(w), h_(h), bytes_(std::move(bytes)) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    bool draw_bgra(std::span<std::uint8_t> bitmap) override {
      std::memcpy(bitmap.data(), bytes_->data(), bitmap.size());
      return true;
    }
    std::optional<std::span<const std::uint8_t>> bgra_bytes() const override { return std::span(*bytes_); }

   private:
    std::uint32_t w_, h_;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  };

  platform::WindowServer& inner_;
  std::span<const std::uint8_t> last_;
  std::shared_ptr<const std::vector<std::uint8_t>> copies_[2];
  bool turn_ = false;
};

// A simulated Mac with one terminal window of the given size, full of text, and what one capture tick of the
// agent does with it: capture, the activity detector, the transport.
class CaptureTick {
 public:
  static constexpr std::uint64_t kWindow = 5001;

  CaptureTick(std::uint32_t width, std::uint32_t height, bool fresh_images = false)
      : sim_(*sim::parse_scene(scene(width, height))),
        fresh_(sim_.window_server()),
        capture_(system(fresh_images)),
        activity_(std::chrono::seconds(30)) {
    transport_.periodic_refresh = false;
    tick();  // the first, whole frame
  }

  // One tick: true when it produced a message.
  bool tick() {
    auto frame = capture_.capture_window(kWindow);
    if (!frame) return false;
    (void)activity_.observe_signature(kWindow, ++now_ms_, core::picture_signature(*frame));
    auto out = transport_.encode_next(kWindow, std::move(*frame), 55, std::chrono::steady_clock::now());
    return out && out->has_value();
  }
  // One key into the window (outside any timing): a character, or the Backspace that takes it back.
  void type(std::string_view text) { sim_.mac().type_into_window(kWindow, text); }
  // The window's picture as the app holds it.
  const core::CapturedFrame& picture() const { return *transport_.baseline(); }

 private:
  static std::string scene(std::uint32_t width, std::uint32_t height) {
    std::string lines;
    for (int i = 0; i < 24; ++i) {
      lines += fmt::format("{}\"{:02} drwxr-xr-x  12 dev  staff   384 Dec 17 10:{:02} project-{} src lib docs\"",
                           i ? "," : "", i, i, i * 7);
    }
    return fmt::format(R"({{"applications": [{{"name": "Terminal", "bundle_id": "com.apple.Terminal", "pid": 700}}],
      "windows": [{{"id": {}, "owner": "Terminal", "title": "bench", "bounds": [0, 0, {}, {}],
                    "tabs": [{{"title": "zsh", "lines": [{}, "dev@mac ~ % "]}}]}}]}})",
                       kWindow, width, height, lines);
  }
  platform::MacSystem system(bool fresh_images) {
    platform::MacSystem sys = sim_.system();
    if (!fresh_images) return sys;
    return {sys.processes, fresh_, sys.accessibility, sys.folders, sys.clock};
  }

  sim::SimSystem sim_;
  FreshImages fresh_;
  platform::MacCapture capture_;
  core::TerminalActivityDetector activity_;
  core::FrameTransport transport_;
  std::uint64_t now_ms_ = 0;
};

// Per iteration: `setup` untimed, then `ours` and `floor` once each in alternating order, timed in process CPU
// time. Counters: ratio (ours / floor over the run), the goal, and both means in microseconds.
template <typename Ours, typename Floor, typename Setup>
void paired_cpu(benchmark::State& state, double goal, Ours&& ours, Floor&& floor, Setup&& setup) {
  const PairedTotals totals = run_paired(state, [] { return process_cpu_seconds(); }, ours, floor, setup);
  const double ours_total = totals.ours;
  const double floor_total = totals.other;
  const double n = state.iterations() ? static_cast<double>(state.iterations()) : 1;
  state.counters["ratio"] = floor_total > 0 ? ours_total / floor_total : 0;
  state.counters["goal"] = goal;
  state.counters["ours_us"] = ours_total * 1e6 / n;
  state.counters["floor_us"] = floor_total * 1e6 / n;
}

// A tick that finds the window unchanged, against one memcmp of two frames' bytes: the simulated Mac's images
// of the unchanged window (the same bytes), and (third argument 1) new images of equal bytes for every capture.
void RatioIdleTickToMemcmp(benchmark::State& state) {
  CaptureTick pipeline(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
                       state.range(2) != 0);
  const core::CapturedFrame a = pipeline.picture();
  const core::CapturedFrame b = separate_copy(a);
  bool sent = false;
  paired_cpu(
      state, 3.0, [&] { sent |= pipeline.tick(); },
      [&] { benchmark::DoNotOptimize(std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size())); }, [] {});
  if (sent) state.SkipWithError("an unchanged window produced a message");
}

// A tick after one typed character (alternately a letter and the Backspace that erases it), against one memcmp
// of two frames' bytes and one 32 x 32 JPEG encode by the raw library.
void RatioTypedCharTickToFloor(benchmark::State& state) {
  CaptureTick pipeline(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  const core::CapturedFrame a = pipeline.picture();
  const core::CapturedFrame b = separate_copy(a);
  const core::CapturedFrame tile{32, 32, core::FramePixels::copy_of(*core::crop_rgb_region(a, core::DiffRegion{0, 0, 32, 32}))};
  RawCompressor raw(32, 32);
  bool letter = true;
  std::size_t missed = 0;
  paired_cpu(
      state, 2.0, [&] { missed += !pipeline.tick(); },
      [&] {
        benchmark::DoNotOptimize(std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()));
        raw.compress(tile, 55);
      },
      [&] {
        pipeline.type(letter ? "x" : "\b");
        letter = !letter;
      });
  if (missed) state.SkipWithError("a typed character produced no message");
}

}  // namespace

BENCHMARK(RatioIdleTickToMemcmp)
    ->Args({900, 560, 0})
    ->Args({1280, 800, 0})
    ->Args({900, 560, 1})
    ->Args({1280, 800, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK(RatioTypedCharTickToFloor)->Args({900, 560})->Args({1280, 800})->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(RatioJpegEncodeToTjCompress)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(RatioTypedCharToFullEncode)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(RatioCompareIdenticalToMemcmp)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(RatioScaleToEncodeOfResult)->Unit(benchmark::kMillisecond)->UseManualTime();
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
