#include "korvel-agent/frames/frame_image.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testing/jpeg_decode.hpp"
#include "testing/terminal_screen.hpp"

namespace korvel::core {
namespace {

CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  CapturedFrame f = CapturedFrame::allocate(w, h);
  for (std::size_t i = 0; i < f.pixels.size(); i += 3) {
    f.pixels.mutable_data()[i] = r;
    f.pixels.mutable_data()[i + 1] = g;
    f.pixels.mutable_data()[i + 2] = b;
  }
  return f;
}

CapturedFrame short_by_one(std::uint32_t w, std::uint32_t h) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.pixels = FramePixels::uninitialized(CapturedFrame::byte_size(w, h) - 1);
  return f;
}

testing::DecodedJpeg decode(const Buffer& jpeg) {
  auto d = testing::decode_jpeg(jpeg);
  EXPECT_TRUE(d.has_value());
  if (!d) return {};
  EXPECT_FALSE(d->subsampled);
  return *d;
}

using testing::psnr;

// ---------------------------------------------------------------------------------------------------------
// Scaling

TEST(ScaleFrameToMax, SizesFollowTheSinglePrecisionFactor) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {2049, 2049, 2048, 2048}, {2213, 100, 2047, 92}, {4000, 1000, 2048, 512},
      {10000, 3, 2048, 1},      {3, 10000, 1, 2048},   {2560, 1600, 2048, 1280},
  };
  for (const Case& c : cases) {
    auto scaled = scale_frame_to_max(solid(c.w, c.h, 10, 20, 30), 2048);
    ASSERT_TRUE(scaled) << c.w << "x" << c.h << ": " << scaled.error().to_string();
    EXPECT_EQ(scaled->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(scaled->height, c.want_h) << c.w << "x" << c.h;
    EXPECT_TRUE(scaled->well_formed());
    // A uniform picture stays exactly uniform: the weights of every output pixel sum to one.
    for (std::size_t i = 0; i < scaled->pixels.size(); i += 3) {
      ASSERT_EQ(scaled->pixels[i], 10);
      ASSERT_EQ(scaled->pixels[i + 1], 20);
      ASSERT_EQ(scaled->pixels[i + 2], 30);
    }
  }
}

TEST(ScaleFrameToMax, FittingFrameIsPassedThroughWithoutCopy) {
  for (auto [w, h] : {std::pair{2048u, 1000u}, std::pair{2048u, 2048u}, std::pair{1u, 1u}}) {
    CapturedFrame f = solid(w, h, 1, 2, 3);
    const std::uint8_t* pixels = f.pixels.data();
    auto out = scale_frame_to_max(std::move(f), 2048);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, w);
    EXPECT_EQ(out->height, h);
    EXPECT_EQ(out->pixels.data(), pixels);
  }
}

TEST(ScaleFrameToMax, EverySourcePixelContributes) {
  // Columns 0, 0, 255 repeating, reduced by 3: a filter that only looked at the nearest source pixels would
  // give 0 (or 255); the widened triangle gives the pattern's average, 85.
  CapturedFrame f = CapturedFrame::allocate(6144, 6);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 6144; ++x) {
      for (int c = 0; c < 3; ++c) f.pixels.mutable_data()[(y * 6144 + x) * 3 + c] = x % 3 == 2 ? 255 : 0;
    }
  }
  auto out = scale_frame_to_max(std::move(f), 2048);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width, 2048u);
  ASSERT_EQ(out->height, 2u);
  // Away from the edges (where the window is clipped) every pixel is the average.
  for (std::uint32_t x = 1; x < 2047; ++x) EXPECT_NEAR(out->pixels[x * 3], 85, 1) << x;
}

TEST(ScaleFrameToMax, GradientStaysSmoothAndInPlace) {
  CapturedFrame f = CapturedFrame::allocate(4096, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4096; ++x) {
      const auto v = static_cast<std::uint8_t>(x / 16);
      for (int c = 0; c < 3; ++c) f.pixels.mutable_data()[(y * 4096 + x) * 3 + c] = v;
    }
  }
  auto out = scale_frame_to_max(std::move(f), 2048);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width, 2048u);
  for (std::uint32_t x = 8; x < 2040; ++x) {
    // Output pixel x covers source pixels 2x and 2x+1, whose value is x / 8.
    EXPECT_NEAR(out->pixels[x * 3], (2 * x + 1) / 16.0, 1.0) << x;
  }
}

TEST(ScaleFrameToMax, Failures) {
  auto zero = scale_frame_to_max(solid(1, 1, 0, 0, 0), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "max capture dimension must be greater than zero");

  auto bad = scale_frame_to_max(short_by_one(4, 3), 2048);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid RGB buffer length: expected 36 bytes for 4x3, got 35");
}

TEST(ScaleFrame, SizesKeepTheAspectRatioTruncated) {
  struct Case {
    std::uint32_t w, h, max, out_w, out_h;
  };
  const Case cases[] = {
      {2213, 10, 2048, 2047, 9},    {2049, 2049, 2048, 2048, 2048}, {4000, 1000, 2048, 2048, 512},
      {10000, 3, 2048, 2048, 1},    {4096, 1024, 2048, 2048, 512},  {2048, 2048, 2048, 2048, 2048},
      {100, 5000, 2048, 40, 2048},  {3, 3, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.max);
    auto out = scale_frame_to_max(solid(c.w, c.h, 1, 2, 3), c.max);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, c.out_w);
    EXPECT_EQ(out->height, c.out_h);
    EXPECT_TRUE(out->well_formed());
  }
}

TEST(ScaleFrame, FittingFrameIsReturnedAsItIs) {
  CapturedFrame f = solid(4, 2, 9, 8, 7);
  const std::uint8_t* data = f.pixels.data();
  auto out = scale_frame_to_max(std::move(f), 4);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pixels.data(), data);
}

TEST(ScaleFrame, ResamplesWithATriangleFilter) {
  // A solid colour stays exactly that colour.
  auto out = scale_frame_to_max(solid(3000, 1500, 10, 200, 33), 2048);
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < out->pixels.size(); i += 3) {
    ASSERT_EQ(out->pixels[i], 10);
    ASSERT_EQ(out->pixels[i + 1], 200);
    ASSERT_EQ(out->pixels[i + 2], 33);
  }
  // Halving a row of alternating black and white pixels averages them to grey.
  CapturedFrame stripes = CapturedFrame::allocate(8, 1);
  for (std::size_t x = 0; x < 8; ++x) {
    for (int c = 0; c < 3; ++c) stripes.pixels.mutable_data()[x * 3 + c] = x % 2 ? 255 : 0;
  }
  auto half = scale_frame_to_max(std::move(stripes), 4);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 4u);
  for (std::size_t x = 1; x + 1 < 4; ++x) {
    EXPECT_NEAR(half->pixels[x * 3], 128, 1) << x;
  }
}

TEST(ScaleFrame, RefusesBadInput) {
  CapturedFrame bad{3, 2, FramePixels::uninitialized(17)};
  auto out = scale_frame_to_max(std::move(bad), 2048);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "invalid RGB buffer length: expected 18 bytes for 3x2, got 17");
  auto zero = scale_frame_to_max(solid(2, 2, 0, 0, 0), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "max capture dimension must be greater than zero");
}

// ---------------------------------------------------------------------------------------------------------
// Cropping

TEST(CropRgbRegion, CopiesTheRowsOfTheRegion) {
  CapturedFrame f = CapturedFrame::allocate(10, 6);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels.mutable_data()[i] = static_cast<std::uint8_t>(i);
  auto crop = crop_rgb_region(f, {7, 4, 3, 2});  // ends exactly at the right and bottom edges
  ASSERT_TRUE(crop);
  ASSERT_EQ(crop->size(), 3u * 2 * 3);
  for (std::uint32_t r = 0; r < 2; ++r) {
    EXPECT_EQ(std::memcmp(crop->data() + r * 9, f.pixels.data() + ((4 + r) * 10 + 7) * 3, 9), 0) << r;
  }
}

TEST(CropRgbRegion, RefusesRegionsOutsideTheFrame) {
  const CapturedFrame f = solid(10, 6, 0, 0, 0);
  struct Case {
    DiffRegion r;
    const char* text;
  };
  const Case cases[] = {
      {{8, 4, 3, 2}, "invalid crop region x=8 y=4 w=3 h=2 for frame 10x6"},
      {{7, 5, 3, 2}, "invalid crop region x=7 y=5 w=3 h=2 for frame 10x6"},
      {{0, 0, 0, 2}, "invalid crop region x=0 y=0 w=0 h=2 for frame 10x6"},
      {{0, 0, 2, 0}, "invalid crop region x=0 y=0 w=2 h=0 for frame 10x6"},
      // x + width overflows 16 bits: must not wrap around into range.
      {{65535, 0, 2, 1}, "invalid crop region x=65535 y=0 w=2 h=1 for frame 10x6"},
  };
  for (const Case& c : cases) {
    auto crop = crop_rgb_region(f, c.r);
    ASSERT_FALSE(crop) << c.text;
    EXPECT_EQ(crop.error().to_string(), c.text);
  }
  auto bad = crop_rgb_region(short_by_one(4, 3), {0, 0, 1, 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid RGB buffer length: expected 36 bytes for 4x3, got 35");
}

// ---------------------------------------------------------------------------------------------------------
// JPEG

TEST(EncodeRgbJpeg, TerminalFrameDecodesCloseToTheSource) {
  testing::TerminalScreen screen(641, 367);  // odd sizes: partial blocks at the right and bottom edges
  screen.fill(7);
  const CapturedFrame f = screen.render();
  for (std::uint8_t q : {40, 55, 65, 85}) {
    auto jpeg = encode_rgb_jpeg(f.pixels, f.width, f.height, q);
    ASSERT_TRUE(jpeg) << jpeg.error().to_string();
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
    EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
    const testing::DecodedJpeg d = decode(*jpeg);
    ASSERT_EQ(d.width, 641u);
    ASSERT_EQ(d.height, 367u);
    EXPECT_GT(psnr(d.rgb, f.pixels), q >= 65 ? 27.0 : 24.0) << int(q);
  }
}

TEST(EncodeRgbJpeg, QualityIsClampedToOneToHundred) {
  testing::TerminalScreen screen(64, 40);
  screen.fill(3);
  const CapturedFrame f = screen.render();
  const auto enc = [&](std::uint8_t q) { return encode_rgb_jpeg(f.pixels, f.width, f.height, q).value(); };
  EXPECT_EQ(enc(0), enc(1));
  EXPECT_EQ(enc(200), enc(100));
  EXPECT_EQ(enc(255), enc(100));
  EXPECT_NE(enc(1), enc(100));
}

TEST(EncodeRgbJpeg, SinglePixelIsOneMcu) {
  const CapturedFrame f = solid(1, 1, 200, 40, 90);
  auto jpeg = encode_rgb_jpeg(f.pixels, 1, 1, 85);
  ASSERT_TRUE(jpeg);
  const testing::DecodedJpeg d = decode(*jpeg);
  ASSERT_EQ(d.width, 1u);
  ASSERT_EQ(d.height, 1u);
  EXPECT_NEAR(d.rgb[0], 200, 3);
  EXPECT_NEAR(d.rgb[1], 40, 3);
  EXPECT_NEAR(d.rgb[2], 90, 3);
}

TEST(EncodeRgbJpeg, HeaderSegmentsAreInTheWireOrder) {
  const CapturedFrame f = solid(16, 8, 1, 2, 3);
  auto jpeg = encode_rgb_jpeg(f.pixels, 16, 8, 55);
  ASSERT_TRUE(jpeg);
  std::vector<std::uint8_t> markers;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg->size()) {
    ASSERT_EQ((*jpeg)[pos], 0xFF);
    markers.push_back((*jpeg)[pos + 1]);
    if ((*jpeg)[pos + 1] == 0xDA) break;
    pos += 2 + (((*jpeg)[pos + 2] << 8) | (*jpeg)[pos + 3]);
  }
  EXPECT_EQ(markers, (std::vector<std::uint8_t>{0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
  EXPECT_EQ((*jpeg)[11], 1);  // JFIF 1.02
  EXPECT_EQ((*jpeg)[12], 2);
}

TEST(EncodeRgbJpeg, Failures) {
  auto bad = encode_rgb_jpeg(short_by_one(4, 3).pixels, 4, 3, 55);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid RGB buffer length: expected 36 bytes for 4x3, got 35");

  auto empty = encode_rgb_jpeg({}, 0, 5, 55);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "JPEG encoding failed: image size 0x5 is out of range");

  const CapturedFrame wide = solid(65536, 1, 0, 0, 0);
  auto too_wide = encode_rgb_jpeg(wide.pixels, 65536, 1, 55);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().to_string(), "JPEG encoding failed: image size 65536x1 is out of range");
}

}  // namespace
}  // namespace korvel::core
