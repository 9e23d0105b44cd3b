#include "tarvo_video_next/foundation/json.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/json_errors.hpp"

namespace tarvo {
namespace {

TEST(Json, KeepsKeyOrderAndIntegerVersusReal) {
  const Json j = parseJson(R"({"z":3,"a":3.0,"m":-0,"big":1e2,"u":18446744073709551615})");
  EXPECT_EQ(dumpJson(j), R"({"z":3,"a":3.0,"m":0,"big":100.0,"u":18446744073709551615})");
  EXPECT_TRUE(j["z"].is_number_integer());
  EXPECT_TRUE(j["a"].is_number_float());
}

TEST(Json, RepeatedKeysKeepTheLastOrFailWhereRefused) {
  const Json j = parseJson(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(dumpJson(j), R"({"a":3,"b":2})");
  EXPECT_THROW(parseJson(R"({"a":1,"a":1})", DuplicateKeys::refuse), DuplicateKeyError);
  EXPECT_THROW(parseJson(R"({"x":{"a":1,"a":1}})", DuplicateKeys::refuse), DuplicateKeyError);
  // The same key in sibling objects is no repeat.
  EXPECT_NO_THROW(parseJson(R"([{"a":1},{"a":2}])", DuplicateKeys::refuse));
}

TEST(Json, RefusesMalformedText) {
  for (const std::string bad : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x", "\"\xC3\"", "{\"\xFF\":1}", "NaN", "01"}) {
    EXPECT_THROW(parseJson(bad), FormatException) << testing::PrintToString(bad);
  }
  EXPECT_THROW(parseJson(std::string(600, '[') + std::string(600, ']')), FormatException);
  EXPECT_NO_THROW(parseJson(std::string(500, '[') + std::string(500, ']')));
}

TEST(Json, TypedGettersFailWithTheKeyInTheMessage) {
  const Json j = parseJson(R"({"s":"x","n":-7.9,"f":3.0,"b":true,"bs":"true","z":null,"o":{}})");
  EXPECT_EQ(json::text(j, "s"), "x");
  EXPECT_EQ(json::number(j, "n"), -7);  // truncated toward zero
  EXPECT_EQ(json::number(j, "f"), 3);
  EXPECT_EQ(json::textOrAbsent(j, "z"), std::nullopt);
  EXPECT_EQ(json::textOrAbsent(j, "missing"), std::nullopt);
  EXPECT_EQ(json::numberOrAbsent(j, "z"), std::nullopt);
  EXPECT_TRUE(json::isTrue(j, "b"));
  EXPECT_FALSE(json::isTrue(j, "bs"));
  EXPECT_FALSE(json::isTrue(j, "missing"));

  const struct {
    std::function<void()> read;
    const char* key;
  } failures[] = {
      {[&] { json::text(j, "n"); }, "'n'"},
      {[&] { json::text(j, "z"); }, "'z'"},
      {[&] { json::text(j, "missing"); }, "'missing'"},
      {[&] { json::textOrAbsent(j, "o"); }, "'o'"},
      {[&] { json::number(j, "s"); }, "'s'"},
      {[&] { json::number(j, "b"); }, "'b'"},
      {[&] { json::numberOrAbsent(j, "bs"); }, "'bs'"},
  };
  for (const auto& f : failures) {
    try {
      f.read();
      ADD_FAILURE() << "no error for " << f.key;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(f.key), std::string::npos) << e.what();
    }
  }
}

TEST(Json, TruncatesHugeNumbersToTheRange) {
  const Json j = parseJson(R"({"a":1e300,"b":-1e300,"c":9223372036854775808})");
  EXPECT_EQ(json::number(j, "a"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::number(j, "b"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::number(j, "c"), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tarvo
