#include "tarvo_video_next/foundation/base64url.hpp"

#include <gtest/gtest.h>

namespace tarvo::base64url {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Url, WritesPaddedOrBareAndReadsEither) {
  const struct {
    const char* raw;
    const char* padded;
    const char* bare;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "-_8=", "-_8"},  // the URL-safe characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(bytes(c.raw)), c.padded);
    EXPECT_EQ(encode(bytes(c.raw), false), c.bare);
    EXPECT_EQ(decode(c.padded), bytes(c.raw)) << c.padded;
    EXPECT_EQ(decode(c.bare), bytes(c.raw)) << c.bare;
  }
}

TEST(Base64Url, RefusesWhatNoEncodingWrites) {
  for (const char* bad : {"Zg=", "Z", "Zm9vZ", "Zm+v", "Zm/v", "Z=g=", "Zg==Zg==", "====", "Zm9v\n"}) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarvo::base64url
