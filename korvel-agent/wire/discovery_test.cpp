#include "korvel-agent/wire/discovery.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

CapturedFrame flat_numbered(std::uint8_t value, std::uint64_t id) {
  CapturedFrame f = CapturedFrame::allocate(4, 2);
  std::memset(f.pixels.mutable_data(), value, f.pixels.size());
  f.picture_id = id;
  return f;
}

TEST(FramePixels, CopiesShareTheBytesUntilOneIsWritten) {
  CapturedFrame a = flat_numbered(7, 1);
  EXPECT_TRUE(a.pixels.unique());
  CapturedFrame b = a;
  EXPECT_TRUE(b.pixels.shares_storage_with(a.pixels));
  EXPECT_FALSE(a.pixels.unique());

  // Writing one copy leaves the other as it was.
  b.pixels.mutable_data()[0] = 9;
  EXPECT_FALSE(b.pixels.shares_storage_with(a.pixels));
  EXPECT_EQ(a.pixels[0], 7);
  EXPECT_EQ(b.pixels[0], 9);
  EXPECT_TRUE(a.pixels.unique());
  EXPECT_TRUE(b.pixels.unique());

  // Bytes nobody else holds are written in place.
  const std::uint8_t* before = b.pixels.data();
  b.pixels.mutable_data()[1] = 9;
  EXPECT_EQ(b.pixels.data(), before);
}

TEST(FramePixels, ALetGoCopyOnAnotherThreadLeavesTheBytesToTheOwner) {
  CapturedFrame a = flat_numbered(3, 1);
  std::thread reader([copy = a]() mutable {
    EXPECT_EQ(copy.pixels[5], 3);
    copy = {};
  });
  reader.join();
  EXPECT_TRUE(a.pixels.unique());
}

TEST(CapturedFrame, EqualityIsThePictureNotItsNumber) {
  EXPECT_EQ(flat_numbered(5, 1), flat_numbered(5, 2));
  EXPECT_NE(flat_numbered(5, 1), flat_numbered(6, 1));
  CapturedFrame wide = flat_numbered(5, 1);
  wide.width = 8;
  wide.height = 1;
  EXPECT_NE(wide, flat_numbered(5, 1));  // the same bytes in another shape
  EXPECT_EQ(CapturedFrame::allocate(0, 0), CapturedFrame{});
}

}  // namespace
}  // namespace korvel::core
