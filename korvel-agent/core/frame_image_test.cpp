#include "korvel-agent/core/frame_image.hpp"

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  CapturedFrame f = CapturedFrame::allocate(w, h);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    f.pixels[i * 3] = r;
    f.pixels[i * 3 + 1] = g;
    f.pixels[i * 3 + 2] = b;
  }
  return f;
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
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max " << c.max);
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
    for (int c = 0; c < 3; ++c) stripes.pixels[x * 3 + c] = x % 2 ? 255 : 0;
  }
  auto half = scale_frame_to_max(std::move(stripes), 4);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 4u);
  for (std::size_t x = 1; x + 1 < 4; ++x) {
    EXPECT_NEAR(half->pixels[x * 3], 128, 1) << x;
  }
}

TEST(ScaleFrame, RefusesBadInput) {
  CapturedFrame bad{3, 2, Buffer::uninitialized(17)};
  auto out = scale_frame_to_max(std::move(bad), 2048);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "invalid RGB buffer length: expected 18 bytes for 3x2, got 17");
  auto zero = scale_frame_to_max(solid(2, 2, 0, 0, 0), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "max capture dimension must be greater than zero");
}

}  // namespace
}  // namespace korvel::core
