#include "tarvo_video_next/foundation/iso_time.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono;

UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return UtcTime{sys_days{year{y} / mo / d}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} + microseconds{us}};
}

// Sets TZ for one test and puts it back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(IsoTime, ReadsZonedForms) {
  const std::pair<const char*, UtcTime> cases[] = {
      {"2026-03-04T05:06:07Z", utc(2026, 3, 4, 5, 6, 7)},
      {"2026-03-04T05:06:07.250Z", utc(2026, 3, 4, 5, 6, 7, 250000)},
      {"2026-03-04T05:06:07.123456789Z", utc(2026, 3, 4, 5, 6, 7, 123456)},
      {"2026-03-04 05:06:07,5z", utc(2026, 3, 4, 5, 6, 7, 500000)},
      {"2026-03-04T05:06:07+02:00", utc(2026, 3, 4, 3, 6, 7)},
      {"2026-03-04T05:06:07-0130", utc(2026, 3, 4, 6, 36, 7)},
      {"2026-03-04T05:06+00", utc(2026, 3, 4, 5, 6, 0)},
      {"20260304T050607Z", utc(2026, 3, 4, 5, 6, 7)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parseIsoTime(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(IsoTime, WithoutZoneMeansLocalTime) {
  ZoneGuard zone("Asia/Shanghai");  // UTC+8, no daylight saving
  EXPECT_EQ(parseIsoTime("2026-03-04T13:06:07"), utc(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(parseIsoTime("2026-03-04"), utc(2026, 3, 3, 16, 0, 0));
  EXPECT_EQ(formatIsoLocal(utc(2026, 3, 4, 5, 6, 7, 42000)), "2026-03-04T13:06:07.042");
}

TEST(IsoTime, RefusesMalformedAndOutOfRange) {
  for (const char* bad : {"", "2026", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-03-04T24:00:00Z",
                          "2026-03-04T05:60:00Z", "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07+2", "2026-03-04X05",
                          "2026-03-04T05:06:07Z trailing", "not a date", "2026-03-04T05::07Z"}) {
    EXPECT_FALSE(parseIsoTime(bad).has_value()) << bad;
  }
}

TEST(IsoTime, WritesUtcWithMillisecondsOrMicroseconds) {
  EXPECT_EQ(formatIsoUtc(utc(2026, 3, 4, 5, 6, 7)), "2026-03-04T05:06:07.000Z");
  EXPECT_EQ(formatIsoUtc(utc(2026, 3, 4, 5, 6, 7, 250000)), "2026-03-04T05:06:07.250Z");
  EXPECT_EQ(formatIsoUtc(utc(2026, 3, 4, 5, 6, 7, 250001)), "2026-03-04T05:06:07.250001Z");
  const auto t = utc(2031, 12, 31, 23, 59, 59, 999999);
  EXPECT_EQ(parseIsoTime(formatIsoUtc(t)), t);
}

TEST(IsoTime, AddsSecondsWithoutOverflow) {
  const auto t = utc(2026, 1, 1, 0, 0, 0);
  EXPECT_EQ(addSecondsSaturating(t, 45), utc(2026, 1, 1, 0, 0, 45));
  EXPECT_EQ(formatIsoUtc(addSecondsSaturating(t, std::numeric_limits<std::int64_t>::max())), "9999-12-31T23:59:59.000Z");
  EXPECT_EQ(formatIsoUtc(addSecondsSaturating(t, std::numeric_limits<std::int64_t>::min())), "0001-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace tarvo
