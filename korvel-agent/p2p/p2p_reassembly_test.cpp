#include "korvel-agent/p2p/p2p_reassembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = Reassembly::TimePoint;

Bytes fragment(std::uint32_t msg_id, std::uint8_t count, std::uint8_t index, const Bytes& chunk) {
  Bytes out{std::uint8_t(msg_id >> 24), std::uint8_t(msg_id >> 16), std::uint8_t(msg_id >> 8), std::uint8_t(msg_id),
            count, index};
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// A packet split as the sender splits it, chunk i holding bytes i*size onwards.
std::vector<Bytes> split(const Bytes& packet, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < packet.size(); off += size) {
    out.emplace_back(packet.begin() + off, packet.begin() + std::min(packet.size(), off + size));
  }
  return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

class ReassemblyTest : public ::testing::Test {
 protected:
  TimePoint t0{std::chrono::hours(5)};
  Reassembly r;
};

TEST_F(ReassemblyTest, JoinedPacketsComeWithTheirHeaderApartWhateverTheChunks) {
  // Chunks of any size, down to empty ones and ones shorter than a header, in order or not.
  std::mt19937 rng(5);
  for (std::uint32_t round = 0; round < 200; ++round) {
    const Bytes packet = pattern(1 + rng() % 3000, static_cast<std::uint8_t>(round));
    std::vector<Bytes> chunks;
    for (std::size_t off = 0; off < packet.size();) {
      const std::size_t n = std::min(packet.size() - off, std::size_t(rng() % 4 == 0 ? rng() % 9 : rng() % 1186));
      chunks.emplace_back(packet.begin() + static_cast<std::ptrdiff_t>(off),
                          packet.begin() + static_cast<std::ptrdiff_t>(off + n));
      off += n;
      if (chunks.size() == 254) {
        chunks.back().insert(chunks.back().end(), packet.begin() + static_cast<std::ptrdiff_t>(off), packet.end());
        break;
      }
    }
    std::vector<std::uint8_t> order(chunks.size());
    std::iota(order.begin(), order.end(), 0);
    if (round % 2) std::shuffle(order.begin(), order.end(), rng);
    Reassembly::Joined joined;
    bool done = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
      done = r.ingest_parts(fragment(round, static_cast<std::uint8_t>(chunks.size()), order[i], chunks[order[i]]),
                            t0, joined);
      ASSERT_EQ(done, i + 1 == order.size()) << "round " << round;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(joined.head_len, std::min(packet.size(), kHeaderLen));
    Bytes whole(joined.head.begin(), joined.head.begin() + static_cast<std::ptrdiff_t>(joined.head_len));
    whole.insert(whole.end(), joined.rest.begin(), joined.rest.end());
    ASSERT_EQ(whole, packet) << "round " << round;
  }
  EXPECT_EQ(r.sets(), 0u);
  EXPECT_EQ(r.bytes_held(), 0u);
}

TEST_F(ReassemblyTest, JoinsChunksInIndexOrderWhateverOrderTheyCameInAndIgnoresRepeats) {
  const Bytes packet = pattern(5000);
  const auto chunks = split(packet, kFragChunk);
  ASSERT_EQ(chunks.size(), 5u);
  for (const auto& order : std::vector<std::vector<std::uint8_t>>{{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}}) {
    const std::uint32_t id = 10 + order[0];
    std::optional<Bytes> whole;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto i = order[k];
      if (k == 2) {
        // A repeat of a fragment already held changes nothing.
        EXPECT_FALSE(r.ingest(fragment(id, 5, order[0], chunks[order[0]]), t0));
      }
      whole = r.ingest(fragment(id, 5, i, chunks[i]), t0);
      if (k + 1 < order.size()) {
        EXPECT_FALSE(whole);
      }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, packet);
    EXPECT_EQ(r.sets(), 0u);
    EXPECT_EQ(r.bytes_held(), 0u);
  }
}

TEST_F(ReassemblyTest, ASetWhoseFirstFragmentCameThreeSecondsAgoIsDiscardedAtTheNextArrival) {
  const auto chunks = split(pattern(3000), kFragChunk);
  EXPECT_FALSE(r.ingest(fragment(1, 3, 0, chunks[0]), t0));
  EXPECT_FALSE(r.ingest(fragment(2, 3, 0, chunks[0]), t0 + 1s));
  // At 2.999 s the first set is still there and can complete.
  EXPECT_FALSE(r.ingest(fragment(1, 3, 1, chunks[1]), t0 + 2999ms));
  EXPECT_TRUE(r.contains(1));
  // At exactly 3 s of age it is gone before this fragment is looked at: this one opens a new set.
  EXPECT_FALSE(r.ingest(fragment(1, 3, 2, chunks[2]), t0 + 3s));
  EXPECT_TRUE(r.contains(1));
  EXPECT_TRUE(r.contains(2));
  EXPECT_EQ(r.bytes_held(), chunks[0].size() + chunks[2].size());
  // Set 2 reaches 3 s at t0 + 4 s; any arrival clears it.
  EXPECT_FALSE(r.ingest(fragment(99, 2, 0, {1}), t0 + 4s));
  EXPECT_FALSE(r.contains(2));
}

TEST_F(ReassemblyTest, TheSixtyFifthSetEvictsTheOldest) {
  for (std::uint32_t id = 1; id <= kMaxFragmentSets; ++id) {
    EXPECT_FALSE(r.ingest(fragment(id, 2, 0, {std::uint8_t(id)}), t0 + std::chrono::milliseconds(id)));
  }
  EXPECT_EQ(r.sets(), 64u);
  EXPECT_FALSE(r.ingest(fragment(1000, 2, 0, {7}), t0 + 100ms));
  EXPECT_EQ(r.sets(), 64u);
  EXPECT_FALSE(r.contains(1));
  EXPECT_TRUE(r.contains(2));
  EXPECT_TRUE(r.contains(1000));
  // Fragments of a set still open do not evict anything.
  EXPECT_TRUE(r.ingest(fragment(2, 2, 1, {8}), t0 + 101ms));
  EXPECT_EQ(r.sets(), 63u);
}

TEST_F(ReassemblyTest, ACountThatChangesMidSetDiscardsTheWholeSet) {
  EXPECT_FALSE(r.ingest(fragment(5, 3, 0, {1, 2}), t0));
  EXPECT_FALSE(r.ingest(fragment(5, 4, 1, {3, 4}), t0));
  EXPECT_FALSE(r.contains(5));
  EXPECT_EQ(r.bytes_held(), 0u);
}

TEST_F(ReassemblyTest, MalformedFragmentsAreDroppedWithoutOpeningASet) {
  for (const Bytes& bad : {Bytes{}, Bytes{0, 0, 0, 1, 2}, Bytes{0, 0, 0, 1, 0, 0}, Bytes{0, 0, 0, 1, 3, 3, 1}}) {
    EXPECT_FALSE(r.ingest(bad, t0));
  }
  EXPECT_EQ(r.sets(), 0u);
  // A one-fragment set is whole at once; an empty chunk is a valid chunk.
  EXPECT_EQ(r.ingest(fragment(8, 1, 0, {}), t0), Bytes{});
}

TEST_F(ReassemblyTest, ASetThatWouldPassTheByteCapIsDiscardedBeforeItHoldsMore) {
  // Chunks far larger than the sender's, as a hostile peer may send them.
  const Bytes big(60'000, 0x5A);
  std::uint8_t i = 0;
  for (; i < 4; ++i) EXPECT_FALSE(r.ingest(fragment(3, 10, i, big), t0));
  EXPECT_EQ(r.bytes_held(), 240'000u);
  // 240,000 + 23,176 is exactly the cap: still held.
  EXPECT_FALSE(r.ingest(fragment(3, 10, i++, Bytes(23'176, 1)), t0));
  EXPECT_EQ(r.bytes_held(), kMaxReassembly);
  // One more byte would pass it: the whole set goes.
  EXPECT_FALSE(r.ingest(fragment(3, 10, i++, Bytes(1, 1)), t0));
  EXPECT_FALSE(r.contains(3));
  EXPECT_EQ(r.bytes_held(), 0u);
}

// The next chunk of a set joined in order may be written straight to its spot; take_at_spot keeps it only where
// ingest_parts would have stored it, and otherwise changes nothing, so the chunk can still go through ingest_parts.
TEST_F(ReassemblyTest, AChunkWrittenToTheSpotIsTakenOnlyWhereIngestWouldHaveStoredIt) {
  const Bytes packet = pattern(6 * kFragChunk - 100);
  const auto chunks = split(packet, kFragChunk);
  ASSERT_EQ(chunks.size(), 6u);
  const struct {
    const char* what;
    std::uint32_t msg_id;
    std::uint8_t count;
    std::uint8_t index;
    std::size_t chunk_len;
    std::chrono::milliseconds at;
    bool taken;
  } cases[] = {
      {"the next chunk", 4, 6, 2, kFragChunk, 0ms, true},
      {"the next chunk, shorter", 4, 6, 2, 100, 0ms, true},
      {"a chunk of another packet", 5, 6, 2, kFragChunk, 0ms, false},
      {"another count", 4, 7, 2, kFragChunk, 0ms, false},
      {"a later chunk", 4, 6, 3, kFragChunk, 0ms, false},
      {"the chunk before, again", 4, 6, 1, kFragChunk, 0ms, false},
      {"more than the set may hold", 4, 6, 2, kMaxReassembly, 0ms, false},
      {"when the set has expired", 4, 6, 2, kFragChunk, 3000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reassembly fresh;
    for (std::uint8_t i = 0; i < 2; ++i) ASSERT_FALSE(fresh.ingest(fragment(4, 6, i, chunks[i]), t0));
    const std::size_t held = fresh.bytes_held();
    std::uint8_t* spot = fresh.next_chunk_spot(14, kRecvBuffer - 14);
    ASSERT_NE(spot, nullptr);
    // The bytes before the spot are the set's own: the last ones of chunk 1.
    EXPECT_TRUE(std::equal(spot - 14, spot, chunks[1].end() - 14));
    const Bytes written = c.chunk_len == kFragChunk ? chunks[2] : Bytes(std::min(c.chunk_len, kRecvBuffer - 14), 0xEE);
    std::copy(written.begin(), written.end(), spot);
    Reassembly::Joined joined;
    bool completed = true;
    EXPECT_EQ(fresh.take_at_spot(c.msg_id, c.count, c.index, c.chunk_len, t0 + c.at, joined, completed), c.taken);
    EXPECT_FALSE(completed);
    EXPECT_EQ(fresh.bytes_held(), held + (c.taken ? c.chunk_len : 0));
    if (c.chunk_len != kFragChunk) continue;
    // The rest in order, through the spot while there is one; the packet comes out whole.
    std::optional<Bytes> whole;
    for (std::uint8_t i = c.taken ? 3 : 2; i < 6; ++i) {
      if (i % 2 == 1 && (spot = fresh.next_chunk_spot(14, kRecvBuffer - 14)) != nullptr) {
        std::copy(chunks[i].begin(), chunks[i].end(), spot);
        ASSERT_TRUE(fresh.take_at_spot(4, 6, i, chunks[i].size(), t0, joined, completed));
        if (completed) {
          whole = Bytes(joined.head.begin(), joined.head.begin() + static_cast<std::ptrdiff_t>(joined.head_len));
          whole->insert(whole->end(), joined.rest.begin(), joined.rest.end());
        }
      } else {
        whole = fresh.ingest(fragment(4, 6, i, chunks[i]), t0);
      }
    }
    if (c.at < 3000ms) {
      ASSERT_TRUE(whole);
      EXPECT_EQ(*whole, packet);
    }
  }
  // No spot while there is no set, once chunks came out of order, or before a set has its header.
  EXPECT_EQ(r.next_chunk_spot(14, 1), nullptr);
  ASSERT_FALSE(r.ingest(fragment(7, 4, 1, chunks[1]), t0));
  EXPECT_EQ(r.next_chunk_spot(14, 1), nullptr);
  ASSERT_FALSE(r.ingest(fragment(8, 4, 0, {1, 2, 3}), t0));
  EXPECT_EQ(r.next_chunk_spot(0, 1), nullptr);
}

// A peer that opens sets as fast as it can, with chunks of every size, repeats, changed counts and stale
// times, never gets more held than 64 sets of 263,176 bytes.
TEST_F(ReassemblyTest, AHostilePeerNeverGetsMoreHeldThanTheCap) {
  std::mt19937 rng(7);
  std::size_t peak = 0;
  TimePoint now = t0;
  const Bytes filler(65'000, 0x11);
  for (int n = 0; n < 8'000; ++n) {
    const std::uint32_t id = rng() % 200;
    // Mostly a steady count per set, sometimes a changed one.
    const std::uint8_t count = static_cast<std::uint8_t>(rng() % 50 == 0 ? 1 + rng() % 255 : 200 + id % 55);
    const std::uint8_t index = static_cast<std::uint8_t>(rng() % count);
    const std::size_t len = (rng() % 2 == 0) ? 65'000 - kFragHeaderLen : rng() % 2000;
    const auto whole = r.ingest(fragment(id, count, index, Bytes(filler.begin(), filler.begin() + len)), now);
    if (whole) {
      EXPECT_LE(whole->size(), kMaxReassembly);
    }
    ASSERT_LE(r.sets(), kMaxFragmentSets);
    ASSERT_LE(r.bytes_held(), kMaxFragmentSets * kMaxReassembly);
    peak = std::max(peak, r.bytes_held());
    now += std::chrono::microseconds(rng() % 400);
  }
  EXPECT_GT(peak, 10 * kMaxReassembly) << "the storm should have filled many sets";
}

}  // namespace
}  // namespace korvel::p2p
