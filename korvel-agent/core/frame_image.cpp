#include "korvel-agent/core/frame_image.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace korvel::core {

namespace {

// The source pixels and normalised weights of each output position along one axis.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
};

Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float scale = std::max(ratio, 1.0f);
  const float support = 1.0f * scale;  // the tent's radius, widened by the reduction
  for (std::uint32_t i = 0; i < dst; ++i) {
    const float center = (static_cast<float>(i) + 0.5f) * ratio;
    const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center - support)), 0,
                                               std::int64_t{src} - 1);
    const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + support)), left + 1,
                                                std::int64_t{src});
    const float c = center - 0.5f;
    t.first[i] = static_cast<std::uint32_t>(left);
    t.count[i] = static_cast<std::uint32_t>(right - left);
    t.offset[i] = t.weights.size();
    float sum = 0;
    for (std::int64_t j = left; j < right; ++j) {
      const float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(j) - c) / scale));
      t.weights.push_back(w);
      sum += w;
    }
    if (sum > 0) {
      for (std::size_t k = t.offset[i]; k < t.weights.size(); ++k) t.weights[k] /= sum;
    } else {
      std::fill(t.weights.begin() + static_cast<std::ptrdiff_t>(t.offset[i]), t.weights.end(), 0.0f);
      t.weights[t.offset[i]] = 1.0f;
    }
  }
  return t;
}

// Vertical pass first, one output row at a time, then the horizontal pass over that row.
Buffer resample_rgb(const Buffer& src, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  const Taps vx = triangle_taps(sw, dw);
  const Taps vy = triangle_taps(sh, dh);
  Buffer out = Buffer::uninitialized(std::size_t{dw} * dh * 3);
  std::vector<float> row(std::size_t{sw} * 3);
  const std::uint8_t* in = src.data();
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
      const float w = vy.weights[vy.offset[y] + k];
      const std::uint8_t* line = in + std::size_t{vy.first[y] + k} * sw * 3;
      for (std::size_t i = 0; i < row.size(); ++i) row[i] += w * static_cast<float>(line[i]);
    }
    std::uint8_t* dst = out.data() + std::size_t{y} * dw * 3;
    for (std::uint32_t x = 0; x < dw; ++x) {
      float r = 0, g = 0, b = 0;
      const float* px = row.data() + std::size_t{vx.first[x]} * 3;
      for (std::uint32_t k = 0; k < vx.count[x]; ++k) {
        const float w = vx.weights[vx.offset[x] + k];
        r += w * px[k * 3];
        g += w * px[k * 3 + 1];
        b += w * px[k * 3 + 2];
      }
      dst[x * 3] = static_cast<std::uint8_t>(std::clamp(std::round(r), 0.0f, 255.0f));
      dst[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp(std::round(g), 0.0f, 255.0f));
      dst[x * 3 + 2] = static_cast<std::uint8_t>(std::clamp(std::round(b), 0.0f, 255.0f));
    }
  }
  return out;
}

}  // namespace

Expected<CapturedFrame> scale_frame_to_max(CapturedFrame frame, std::uint32_t max_side) {
  const std::size_t expected = CapturedFrame::byte_size(frame.width, frame.height);
  if (frame.pixels.size() != expected) {
    return unexpected(Error(fmt::format("invalid RGB buffer length: expected {} bytes for {}x{}, got {}", expected,
                                        frame.width, frame.height, frame.pixels.size())));
  }
  if (max_side == 0) return unexpected(Error("max capture dimension must be greater than zero"));
  if (frame.width <= max_side && frame.height <= max_side) return frame;

  const float factor = static_cast<float>(max_side) / static_cast<float>(std::max(frame.width, frame.height));
  const auto side = [&](std::uint32_t v) {
    const auto scaled = static_cast<std::uint32_t>(factor * static_cast<float>(v));
    return scaled == 0 ? 1u : scaled;
  };
  const std::uint32_t w = side(frame.width);
  const std::uint32_t h = side(frame.height);
  CapturedFrame out;
  out.width = w;
  out.height = h;
  out.pixels = resample_rgb(frame.pixels, frame.width, frame.height, w, h);
  return out;
}

}  // namespace korvel::core
