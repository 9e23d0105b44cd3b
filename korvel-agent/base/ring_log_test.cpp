#include "korvel-agent/base/ring_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace korvel::core {
namespace {

TEST(RingBuffer, KeepsWholeLinesWithinTheLimit) {
  RingBuffer ring;
  const std::string line = std::string(99, 'x') + "\n";
  for (int i = 0; i < 6000; ++i) {
    ring.append(std::to_string(i % 10) + line.substr(1));
    ASSERT_LE(ring.text.size(), RingBuffer::kLimit) << "after append " << i;
    ASSERT_EQ(ring.text.size() % 100, 0u) << "after append " << i;  // starts at a line start
  }
  // A little under the limit after trimming, never the full 524,288 bytes.
  EXPECT_EQ(ring.text.size(), 524200u);
  EXPECT_EQ(ring.text.substr(0, 1), std::to_string((6000 - 5242) % 10));
}

TEST(RingBuffer, ExactlyTheLimitIsNotTrimmed) {
  RingBuffer ring;
  ring.append(std::string(RingBuffer::kLimit - 1, 'a'));
  ring.append("\n");
  EXPECT_EQ(ring.text.size(), RingBuffer::kLimit);
}

TEST(RingBuffer, AnOversizedRecordEndingInItsOnlyLineFeedEmptiesTheRing) {
  RingBuffer ring;
  ring.append("older line\n");
  ring.append(std::string(599999, 'r') + "\n");
  EXPECT_TRUE(ring.text.empty());
  ring.append("next\n");
  EXPECT_EQ(ring.text, "next\n");
}

TEST(RingBuffer, WithoutALineFeedTheCutFallsOnACharacterStart) {
  struct Case {
    const char* name;
    std::string before;  // fills the ring up to the limit
    std::string piece;   // pushes it over
    std::string expect_front;
  };
  // Limit 8 keeps the arithmetic visible. "é" is two bytes (C3 A9), "€" three (E2 82 AC).
  const Case cases[] = {
      // 10 bytes: the start point (2) is the second byte of "é"; the cut moves back to its first byte and
      // the text stays one byte over the limit.
      {"start inside a two-byte char", "a\xC3\xA9" "cdefg", "hi", "\xC3\xA9" "cdefghi"},
      {"start inside a three-byte char", "ab\xE2\x82\xAC" "cde", "fgh", "\xE2\x82\xAC" "cdefgh"},
      {"start on an ASCII byte", "abcdefgh", "ij", "cdefghij"},
      {"line feed after the start", "a\nbcd\nef", "gh", "efgh"},
      {"line feed right at the start", "ab\ncd\nef", "gh", "cd\nefgh"},
  };
  for (const auto& c : cases) {
    RingBuffer ring(8);
    ring.append(c.before);
    ring.append(c.piece);
    EXPECT_EQ(ring.text, c.expect_front) << c.name;
  }
}

TEST(RingLogWriter, InvalidUtf8GoesToStandardErrorOnly) {
  RingLogWriter writer;
  const std::string before = ring_log::snapshot();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(writer.write("bad \xC0\xAF byte\n"), 12u);
  EXPECT_EQ(writer.write(""), 0u);
  EXPECT_EQ(writer.write("good line \xE2\x9C\x93\n"), 14u);
  EXPECT_TRUE(writer.flush());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "bad \xC0\xAF byte\ngood line \xE2\x9C\x93\n");
  const std::string after = ring_log::snapshot();
  EXPECT_EQ(after.substr(before.size() > after.size() ? 0 : before.size()), "good line \xE2\x9C\x93\n");
}

TEST(RingLogWriter, SnapshotIsEmptyBeforeAnyRecord) {
  // A fresh process: nothing has been written yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ring_log::snapshot().empty() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::core
