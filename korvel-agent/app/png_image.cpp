#include "korvel-agent/app/png_image.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvel::app {

Image Image::filled(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint8_t value) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.pixels.assign(std::size_t{width} * height * channels, value);
  return image;
}

core::Expected<std::vector<std::uint8_t>> encode_png(const Image& image) {
  if (image.channels != 1 && image.channels != 3) return core::unexpected(core::Error("unsupported channel count"));
  if (image.pixels.size() != std::size_t{image.width} * image.height * image.channels || image.width == 0 ||
      image.height == 0) {
    return core::unexpected(core::Error("image buffer does not match its size"));
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = image.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr)) {
    std::string reason = png.message;
    png_image_free(&png);
    return core::unexpected(core::Error("PNG encoding failed: " + reason));
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string reason = png.message;
    png_image_free(&png);
    return core::unexpected(core::Error("PNG encoding failed: " + reason));
  }
  out.resize(size);
  return out;
}

core::Expected<Image> decode_png(core::ByteView data, std::uint32_t channels) {
  if (channels != 1 && channels != 3) return core::unexpected(core::Error("unsupported channel count"));
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    std::string reason = png.message;
    png_image_free(&png);
    return core::unexpected(core::Error("PNG decoding failed: " + reason));
  }
  png.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.channels = channels;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  // Transparent pixels land on white.
  png_color background{255, 255, 255};
  if (!png_image_finish_read(&png, &background, image.pixels.data(), 0, nullptr)) {
    std::string reason = png.message;
    png_image_free(&png);
    return core::unexpected(core::Error("PNG decoding failed: " + reason));
  }
  return image;
}

namespace {

float catmull_rom(float x) {
  x = std::fabs(x);
  if (x < 1.0f) return 1.5f * x * x * x - 2.5f * x * x + 1.0f;
  if (x < 2.0f) return -0.5f * x * x * x + 2.5f * x * x - 4.0f * x + 2.0f;
  return 0.0f;
}

struct Taps {
  std::size_t left = 0;
  std::vector<float> weights;
};

// The filter taps of each output position along one axis.
std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float scale = std::max(ratio, 1.0f);
  const float support = 2.0f * scale;
  std::vector<Taps> out(target);
  for (std::uint32_t o = 0; o < target; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const auto left = static_cast<std::int64_t>(
        std::clamp<float>(std::floor(centre - support), 0.0f, static_cast<float>(source - 1)));
    const auto right = static_cast<std::int64_t>(
        std::clamp<float>(std::ceil(centre + support), static_cast<float>(left + 1), static_cast<float>(source)));
    Taps& t = out[o];
    t.left = static_cast<std::size_t>(left);
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = catmull_rom((static_cast<float>(i) - (centre - 0.5f)) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0.0f) {
      for (float& w : t.weights) w /= sum;
    }
  }
  return out;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Image resize_catmull_rom(const Image& source, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t c = source.channels;
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return Image::filled(width, height, c, 0);
  // Rows first, into floats.
  const auto hx = taps_for(source.width, width);
  std::vector<float> mid(std::size_t{width} * source.height * c);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = hx[x];
      for (std::uint32_t ch = 0; ch < c; ++ch) {
        float acc = 0;
        for (std::size_t i = 0; i < t.weights.size(); ++i) {
          acc += t.weights[i] * source.at(static_cast<std::uint32_t>(t.left + i), y)[ch];
        }
        mid[(std::size_t{y} * width + x) * c + ch] = acc;
      }
    }
  }
  const auto vy = taps_for(source.height, height);
  Image out = Image::filled(width, height, c, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = vy[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t ch = 0; ch < c; ++ch) {
        float acc = 0;
        for (std::size_t i = 0; i < t.weights.size(); ++i) {
          acc += t.weights[i] * mid[((t.left + i) * width + x) * c + ch];
        }
        out.at(x, y)[ch] = to_byte(acc);
      }
    }
  }
  return out;
}

void draw_image(Image& target, const Image& source, std::uint32_t x, std::uint32_t y) {
  if (source.channels != target.channels || x >= target.width || y >= target.height) return;
  const std::uint32_t w = std::min(source.width, target.width - x);
  const std::uint32_t h = std::min(source.height, target.height - y);
  for (std::uint32_t row = 0; row < h; ++row) {
    std::memcpy(target.at(x, y + row), source.at(0, row), std::size_t{w} * source.channels);
  }
}

}  // namespace korvel::app
