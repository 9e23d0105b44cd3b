#include "tools/watch_picture.hpp"

#include <png.h>

#include <cstring>
#include <span>

#include <fmt/format.h>

#include "testing/jpeg_decode.hpp"

namespace korvel::testing {

using core::Error;
using core::Expected;
using core::unexpected;

namespace {

std::optional<DecodedJpeg> decode(const core::Buffer& jpeg) {
  return decode_jpeg(std::span<const std::uint8_t>(jpeg.data(), jpeg.size()));
}

}  // namespace

Expected<void> WatchPicture::apply(const core::ServerMessage::FrameFull& frame) {
  auto picture = decode(frame.data);
  if (!picture) return unexpected(Error(fmt::format("frame {}: not a JPEG", frame.seq)));
  if (picture->width != frame.width || picture->height != frame.height) {
    return unexpected(Error(fmt::format("frame {}: the JPEG is {}x{}, the frame {}x{}", frame.seq, picture->width,
                                        picture->height, frame.width, frame.height)));
  }
  width_ = frame.width;
  height_ = frame.height;
  seq_ = frame.seq;
  rgb_ = std::move(picture->rgb);
  return {};
}

Expected<void> WatchPicture::apply(const core::ServerMessage::FrameDiff& diff) {
  if (empty()) return unexpected(Error(fmt::format("diff {}: no whole frame yet", diff.seq)));
  if (diff.base_seq != seq_) {
    return unexpected(Error(fmt::format("diff {}: its base is frame {}, the picture is frame {}", diff.seq,
                                        diff.base_seq, seq_)));
  }
  if (diff.width != width_ || diff.height != height_) {
    return unexpected(Error(fmt::format("diff {}: {}x{}, the picture is {}x{}", diff.seq, diff.width, diff.height,
                                        width_, height_)));
  }
  if (diff.regions.size() != diff.region_data.size()) {
    return unexpected(Error(fmt::format("diff {}: {} regions, {} patches", diff.seq, diff.regions.size(),
                                        diff.region_data.size())));
  }
  // Every patch is checked before any is drawn, so that a bad diff changes nothing.
  std::vector<DecodedJpeg> patches;
  patches.reserve(diff.regions.size());
  for (std::size_t i = 0; i < diff.regions.size(); ++i) {
    const core::DiffRegion& r = diff.regions[i];
    if (std::uint32_t{r.x} + r.width > width_ || std::uint32_t{r.y} + r.height > height_) {
      return unexpected(Error(fmt::format("diff {}: region {}x{} at {},{} leaves the {}x{} frame", diff.seq, r.width,
                                          r.height, r.x, r.y, width_, height_)));
    }
    auto patch = decode(diff.region_data[i]);
    if (!patch) return unexpected(Error(fmt::format("diff {}: patch {} is not a JPEG", diff.seq, i)));
    if (patch->width != r.width || patch->height != r.height) {
      return unexpected(Error(fmt::format("diff {}: patch {} is {}x{}, its region {}x{}", diff.seq, i, patch->width,
                                          patch->height, r.width, r.height)));
    }
    patches.push_back(std::move(*patch));
  }
  const std::size_t stride = std::size_t{width_} * 3;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const core::DiffRegion& r = diff.regions[i];
    const std::size_t row_bytes = std::size_t{r.width} * 3;
    for (std::uint32_t row = 0; row < r.height; ++row) {
      std::memcpy(rgb_.data() + (std::size_t{r.y} + row) * stride + std::size_t{r.x} * 3,
                  patches[i].rgb.data() + row * row_bytes, row_bytes);
    }
  }
  seq_ = diff.seq;
  return {};
}

Expected<std::vector<std::uint8_t>> encode_rgb_png(std::uint32_t width, std::uint32_t height,
                                                   const std::vector<std::uint8_t>& rgb) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3) {
    return unexpected(Error(fmt::format("no {}x{} RGB picture in {} bytes", width, height, rgb.size())));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
    return unexpected(Error(fmt::format("PNG: {}", image.message)));
  }
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr)) {
    return unexpected(Error(fmt::format("PNG: {}", image.message)));
  }
  png.resize(size);
  return png;
}

}  // namespace korvel::testing
