#include "korvel-agent/frames/frame_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <turbojpeg.h>

namespace korvel::core {

namespace {

Error invalid_length(std::size_t actual, std::uint32_t width, std::uint32_t height) {
  return Error(fmt::format("invalid RGB buffer length: expected {} bytes for {}x{}, got {}",
                           CapturedFrame::byte_size(width, height), width, height, actual));
}

// ---------------------------------------------------------------------------------------------------------
// Triangle-filter resampling, two separable passes in 14-bit fixed point.

constexpr int kWeightBits = 14;
constexpr std::uint32_t kWeightOne = 1u << kWeightBits;

// For each output position along one axis: the first source index and `taps` weights (zero-padded, so every
// position reads exactly `taps` source samples, all inside the source). The weights of a position sum to
// kWeightOne.
struct AxisTaps {
  std::uint32_t taps = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint16_t> weights;  // taps per output position
};

AxisTaps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(src) / dst;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 1.0 * filter_scale;  // the tent's radius, widened by the reduction

  // The source window of each output position, and the widest window.
  std::vector<std::pair<std::int64_t, std::int64_t>> window(dst);
  std::int64_t widest = 1;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center - support + 0.5)), 0,
                                             std::int64_t{src} - 1);
    const auto hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center + support + 0.5)),
                                             lo + 1, src);
    window[i] = {lo, hi};
    widest = std::max(widest, hi - lo);
  }

  AxisTaps t;
  t.taps = static_cast<std::uint32_t>(widest);
  t.first.resize(dst);
  t.weights.assign(std::size_t{dst} * t.taps, 0);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    const auto [lo, hi] = window[i];
    w.clear();
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double d = std::fabs((static_cast<double>(j) + 0.5 - center) / filter_scale);
      const double v = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(v);
      sum += v;
    }
    // Every position reads `taps` samples: move windows that would run past the end back inside, with
    // their weights.
    const std::int64_t first = std::min<std::int64_t>(lo, std::int64_t{src} - t.taps);
    std::uint16_t* out = t.weights.data() + std::size_t{i} * t.taps;
    const auto skip = static_cast<std::size_t>(lo - first);
    if (sum <= 0) {
      out[skip] = kWeightOne;
    } else {
      std::uint32_t total = 0;
      std::size_t largest = skip;
      for (std::size_t k = 0; k < w.size(); ++k) {
        out[skip + k] = static_cast<std::uint16_t>(std::lround(w[k] / sum * kWeightOne));
        total += out[skip + k];
        if (out[skip + k] > out[largest]) largest = skip + k;
      }
      // Rounding may miss the exact sum by a few units; the largest weight takes up the difference.
      out[largest] = static_cast<std::uint16_t>(out[largest] + static_cast<std::int32_t>(kWeightOne - total));
    }
    t.first[i] = static_cast<std::uint32_t>(first);
  }
  return t;
}

inline std::uint8_t round_weighted(std::uint32_t acc) {
  return static_cast<std::uint8_t>((acc + (kWeightOne >> 1)) >> kWeightBits);
}

// One output row from one source row: `Taps` known at compile time for the common reductions, so that
// the inner loop unrolls.
template <std::uint32_t Taps>
void horizontal_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t dw, const AxisTaps& tx) {
  const std::uint32_t taps = Taps ? Taps : tx.taps;
  const std::uint16_t* wx = tx.weights.data();
  for (std::uint32_t x = 0; x < dw; ++x, wx += taps) {
    const std::uint8_t* px = src + std::size_t{tx.first[x]} * 3;
    std::uint32_t cr = 0, cg = 0, cb = 0;
    for (std::uint32_t k = 0; k < taps; ++k) {
      const std::uint32_t wk = wx[k];
      cr += wk * px[k * 3];
      cg += wk * px[k * 3 + 1];
      cb += wk * px[k * 3 + 2];
    }
    dst[x * 3] = round_weighted(cr);
    dst[x * 3 + 1] = round_weighted(cg);
    dst[x * 3 + 2] = round_weighted(cb);
  }
}

using HorizontalRow = void (*)(const std::uint8_t*, std::uint8_t*, std::uint32_t, const AxisTaps&);

HorizontalRow pick_horizontal(std::uint32_t taps) {
  switch (taps) {
    case 1: return horizontal_row<1>;
    case 2: return horizontal_row<2>;
    case 3: return horizontal_row<3>;
    case 4: return horizontal_row<4>;
    case 5: return horizontal_row<5>;
    case 6: return horizontal_row<6>;
    default: return horizontal_row<0>;
  }
}

// Rows [y0, y1) of the output: the vertical pass into one row of source width, then the horizontal pass.
void resample_rows(const std::uint8_t* src, std::uint32_t sw, std::uint8_t* out, std::uint32_t dw,
                   const AxisTaps& tx, const AxisTaps& ty, std::uint32_t y0, std::uint32_t y1) {
  const std::size_t src_stride = std::size_t{sw} * 3;
  const std::size_t dst_stride = std::size_t{dw} * 3;
  const HorizontalRow horizontal = pick_horizontal(tx.taps);
  std::vector<std::uint32_t> acc(src_stride);
  std::vector<std::uint8_t> row(src_stride);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint16_t* wy = ty.weights.data() + std::size_t{y} * ty.taps;
    const std::uint8_t* base = src + std::size_t{ty.first[y]} * src_stride;
    std::uint32_t* a = acc.data();
    // 16 x 16 -> 32-bit products, which vectorise without a 32-bit multiply.
    {
      const std::uint16_t w0 = wy[0];
      for (std::size_t i = 0; i < src_stride; ++i) a[i] = std::uint32_t{w0} * std::uint16_t{base[i]};
    }
    for (std::uint32_t k = 1; k < ty.taps; ++k) {
      const std::uint16_t wk = wy[k];
      if (wk == 0) continue;
      const std::uint8_t* line = base + k * src_stride;
      for (std::size_t i = 0; i < src_stride; ++i) a[i] += std::uint32_t{wk} * std::uint16_t{line[i]};
    }
    std::uint8_t* r = row.data();
    for (std::size_t i = 0; i < src_stride; ++i) r[i] = round_weighted(a[i]);
    horizontal(r, out + std::size_t{y} * dst_stride, dw, tx);
  }
}

FramePixels resample_rgb(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                         std::uint32_t dh) {
  const AxisTaps tx = triangle_taps(sw, dw);
  const AxisTaps ty = triangle_taps(sh, dh);
  FramePixels out = FramePixels::uninitialized(std::size_t{dw} * dh * 3);
  std::uint8_t* dst = out.mutable_data();
  // Output rows are independent: bands of rows go to the data-parallel pool.
  constexpr std::uint32_t kRowsPerTask = 32;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, dh, kRowsPerTask),
                    [&](const tbb::blocked_range<std::uint32_t>& rows) {
                      resample_rows(src, sw, dst, dw, tx, ty, rows.begin(), rows.end());
                    });
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// JPEG

// One compressor per thread, kept for the thread's life.
class Compressor {
 public:
  Compressor() : handle_(tjInitCompress()) {}
  ~Compressor() {
    if (handle_) tjDestroy(handle_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  tjhandle get() const { return handle_; }

 private:
  tjhandle handle_;
};

tjhandle thread_compressor() {
  thread_local Compressor compressor;
  return compressor.get();
}

constexpr std::uint8_t kMarkerSOI = 0xD8;
constexpr std::uint8_t kMarkerAPP0 = 0xE0;
constexpr std::uint8_t kMarkerDQT = 0xDB;
constexpr std::uint8_t kMarkerSOF0 = 0xC0;
constexpr std::uint8_t kMarkerDHT = 0xC4;
constexpr std::uint8_t kMarkerSOS = 0xDA;

// The library writes SOI, APP0 (JFIF 1.01), DQT, DQT, SOF0, DHT x4, SOS. The stream we send has the frame
// header before the tables and says JFIF 1.02: move the SOF0 segment in front of the two DQT segments and set
// the version, in place. Any other layout (restart markers, progressive or arithmetic coding switched on
// through the library's environment variables, ...) is refused rather than sent.
Result<void, Error> fix_header_layout(Buffer& jpeg) {
  struct Segment {
    std::uint8_t marker;
    std::size_t offset;
    std::size_t size;  // marker + length field + body
  };
  std::uint8_t* p = jpeg.data();
  const std::size_t n = jpeg.size();
  if (n < 4 || p[0] != 0xFF || p[1] != kMarkerSOI) return unexpected(Error("JPEG output does not start with SOI"));
  Segment seg[9];
  std::size_t count = 0;
  std::size_t pos = 2;
  while (true) {
    if (pos + 4 > n || p[pos] != 0xFF) return unexpected(Error("JPEG output has a malformed header"));
    const std::uint8_t marker = p[pos + 1];
    const std::size_t size = 2 + ((std::size_t{p[pos + 2]} << 8) | p[pos + 3]);
    if (size < 4 || pos + size > n || count == std::size(seg)) {
      return unexpected(Error("JPEG output has an unexpected header layout"));
    }
    seg[count++] = {marker, pos, size};
    pos += size;
    if (marker == kMarkerSOS) break;
  }
  static constexpr std::uint8_t kLibraryOrder[9] = {kMarkerAPP0, kMarkerDQT, kMarkerDQT, kMarkerSOF0, kMarkerDHT,
                                                    kMarkerDHT,  kMarkerDHT, kMarkerDHT, kMarkerSOS};
  static constexpr std::uint8_t kWireOrder[9] = {kMarkerAPP0, kMarkerSOF0, kMarkerDQT, kMarkerDQT, kMarkerDHT,
                                                 kMarkerDHT,  kMarkerDHT,  kMarkerDHT, kMarkerSOS};
  const auto matches = [&](const std::uint8_t(&order)[9]) {
    if (count != 9) return false;
    for (std::size_t i = 0; i < 9; ++i) {
      if (seg[i].marker != order[i]) return false;
    }
    return true;
  };
  const bool library_order = matches(kLibraryOrder);
  if (!library_order && !matches(kWireOrder)) {
    return unexpected(Error("JPEG output has an unexpected header layout"));
  }
  // APP0: length 16, "JFIF\0", version, units, x and y density, no thumbnail.
  std::uint8_t* app0 = p + seg[0].offset;
  if (seg[0].size != 18 || std::memcmp(app0 + 4, "JFIF", 5) != 0) {
    return unexpected(Error("JPEG output has an unexpected APP0 segment"));
  }
  static constexpr std::uint8_t kJfifFields[9] = {1, 2, 0, 0, 1, 0, 1, 0, 0};
  std::memcpy(app0 + 9, kJfifFields, sizeof kJfifFields);
  if (library_order) {
    std::rotate(p + seg[1].offset, p + seg[3].offset, p + seg[3].offset + seg[3].size);
  }
  return {};
}

}  // namespace

Expected<CapturedFrame> scale_frame_to_max(CapturedFrame frame, std::uint32_t max_side) {
  if (!frame.well_formed()) return unexpected(invalid_length(frame.pixels.size(), frame.width, frame.height));
  if (max_side == 0) return unexpected(Error("max capture dimension must be greater than zero"));
  if (frame.width <= max_side && frame.height <= max_side) return frame;

  const float factor = static_cast<float>(max_side) / static_cast<float>(std::max(frame.width, frame.height));
  const auto side = [factor](std::uint32_t v) {
    const auto scaled = static_cast<std::uint32_t>(factor * static_cast<float>(v));
    return std::max<std::uint32_t>(scaled, 1);
  };
  CapturedFrame out;
  out.width = side(frame.width);
  out.height = side(frame.height);
  out.pixels = resample_rgb(frame.pixels.data(), frame.width, frame.height, out.width, out.height);
  return out;
}

Expected<Buffer> crop_rgb_region(const CapturedFrame& frame, const DiffRegion& region) {
  if (!frame.well_formed()) return unexpected(invalid_length(frame.pixels.size(), frame.width, frame.height));
  const std::uint32_t right = std::uint32_t{region.x} + region.width;
  const std::uint32_t bottom = std::uint32_t{region.y} + region.height;
  if (region.width == 0 || region.height == 0 || right > frame.width || bottom > frame.height) {
    return unexpected(Error(fmt::format("invalid crop region x={} y={} w={} h={} for frame {}x{}", region.x,
                                        region.y, region.width, region.height, frame.width, frame.height)));
  }
  const std::size_t row_bytes = std::size_t{region.width} * 3;
  const std::size_t stride = std::size_t{frame.width} * 3;
  Buffer out = Buffer::uninitialized(row_bytes * region.height);
  const std::uint8_t* src = frame.pixels.data() + std::size_t{region.y} * stride + std::size_t{region.x} * 3;
  std::uint8_t* dst = out.data();
  for (std::uint32_t row = 0; row < region.height; ++row) {
    std::memcpy(dst, src, row_bytes);
    src += stride;
    dst += row_bytes;
  }
  return out;
}

Expected<Buffer> encode_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t quality) {
  if (rgb.size() != CapturedFrame::byte_size(width, height)) {
    return unexpected(invalid_length(rgb.size(), width, height));
  }
  constexpr std::uint32_t kMaxSide = 65535;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return unexpected(Error(fmt::format("JPEG encoding failed: image size {}x{} is out of range", width, height)));
  }
  tjhandle tj = thread_compressor();
  if (!tj) return unexpected(Error("JPEG encoding failed: cannot create a compressor"));
  const int q = std::clamp<int>(quality, 1, 100);

  // The library writes straight into the result at its worst-case size; only the pages it writes are touched.
  const unsigned long capacity = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_444);
  if (capacity == static_cast<unsigned long>(-1)) {
    return unexpected(Error(fmt::format("JPEG encoding failed: {}", tjGetErrorStr2(tj))));
  }
  Buffer out = Buffer::uninitialized(capacity);
  unsigned char* dst = out.data();
  unsigned long size = capacity;
  if (tjCompress2(tj, rgb.data(), static_cast<int>(width), static_cast<int>(width) * 3, static_cast<int>(height),
                  TJPF_RGB, &dst, &size, TJSAMP_444, q, TJFLAG_NOREALLOC) != 0) {
    return unexpected(Error(fmt::format("JPEG encoding failed: {}", tjGetErrorStr2(tj))));
  }
  if (dst != out.data() || size > capacity) return unexpected(Error("JPEG encoding failed: output buffer moved"));
  out.drop_back(capacity - size);
  if (auto fixed = fix_header_layout(out); !fixed) {
    return unexpected(std::move(fixed).error().context("JPEG encoding failed"));
  }
  return out;
}

}  // namespace korvel::core
