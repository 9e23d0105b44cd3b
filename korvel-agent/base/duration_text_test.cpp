#include "korvel-agent/base/duration_text.hpp"

#include <gtest/gtest.h>

namespace korvel::core {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, EverySignificantDigitWithTheLargestFittingUnit) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {15s, "15s"},          {15200ms, "15.2s"},   {1000000001ns, "1.000000001s"},
      {80ms, "80ms"},        {1500us, "1.5ms"},    {999999ns, "999.999\u00b5s"},
      {250us, "250\u00b5s"}, {7ns, "7ns"},         {0ns, "0ns"},
      {-5ms, "0ns"},         {60s, "60s"},         {1s + 50ms, "1.05s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace korvel::core
