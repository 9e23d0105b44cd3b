#include "tarvo_video_next/files/file_transfer_protocol.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/scripted_pickers.hpp"

namespace tarvo {
namespace {

using testing::Bytes;
using tarvo::testing::runNow;

const std::string kId = "00112233445566778899aabbccddeeff";
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What an operation failed with: "" when it succeeded, else the message.
template <typename F>
std::string failure(F&& f) {
  try {
    f();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

Bytes frameOf(std::size_t payload, std::uint8_t fill = 0xAB) {
  const Bytes bytes(payload, fill);
  FileTransferChunk chunk{kId, 0, bytes};
  return chunk.encode();
}

TEST(FileChunk, FrameLayoutIsBigEndianAfterMagicVersionKindAndId) {
  const Bytes payload{1, 2, 3};
  const FileTransferChunk chunk{kId, 0x0102030405060708, payload};
  const Bytes frame = chunk.encode();
  const Bytes want{'T', 'V', 'O', 'F', 1, 1, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                   0xcc, 0xdd, 0xee, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3};
  EXPECT_EQ(frame, want);

  const auto parsed = FileTransferChunk::parse(frame);
  EXPECT_EQ(parsed.transferId, kId);
  EXPECT_EQ(parsed.offset, 0x0102030405060708);
  // The payload is a view into the frame, not a copy.
  EXPECT_EQ(parsed.bytes.data(), frame.data() + 30);
  EXPECT_EQ(Bytes(parsed.bytes.begin(), parsed.bytes.end()), payload);
}

TEST(FileChunk, ParseAcceptsOnlyWellFormedFrames) {
  Bytes kindTwo = frameOf(10);
  kindTwo[5] = 2;
  Bytes versionTwo = frameOf(10);
  versionTwo[4] = 2;
  Bytes badMagic = frameOf(10);
  badMagic[3] = 'G';
  Bytes noPayload = frameOf(1);
  noPayload.pop_back();
  Bytes tooLong = frameOf(16384);
  tooLong.push_back(0);
  const struct {
    const char* what;
    Bytes frame;
    bool ok;
  } cases[] = {
      {"one payload byte (31 bytes)", frameOf(1), true},
      {"largest payload (16,414 bytes)", frameOf(16384), true},
      {"no payload (30 bytes)", noPayload, false},
      {"16,415 bytes", tooLong, false},
      {"kind 2", kindTwo, false},
      {"version 2", versionTwo, false},
      {"wrong magic", badMagic, false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { FileTransferChunk::parse(c.frame); }), c.ok ? "" : "file_chunk_bad_frame") << c.what;
  }
}

TEST(FileChunk, OffsetWithTopBitReadsNegative) {
  Bytes frame = frameOf(4);
  frame[22] = 0x80;
  EXPECT_LT(FileTransferChunk::parse(frame).offset, 0);
}

TEST(FileChunk, EncodeRefusesBadIdOffsetAndPayload) {
  const Bytes one(1, 0), max(16384, 0), over(16385, 0);
  const struct {
    std::string id;
    std::int64_t offset;
    const Bytes* payload;
    bool ok;
  } cases[] = {
      {kId, 0, &one, true},
      {kId, 0, &max, true},
      {"00112233445566778899AABBCCDDEEFF", 0, &one, false},  // upper case
      {kId.substr(1), 0, &one, false},
      {kId, -1, &one, false},
      {kId, 0, nullptr, false},  // empty payload
      {kId, 0, &over, false},
  };
  for (const auto& c : cases) {
    FileTransferChunk chunk{c.id, c.offset, c.payload ? std::span<const std::uint8_t>(*c.payload)
                                                      : std::span<const std::uint8_t>()};
    EXPECT_EQ(failure([&] { chunk.encode(); }), c.ok ? "" : "file_chunk_invalid") << c.id << " " << c.offset;
  }
}

TEST(FileOffer, ParseChecksFieldsInOrder) {
  const std::string sha(64, 'a');
  const auto offer = [&](const std::string& id, const Json& name, const Json& size, const std::string& hash) {
    Json j = Json::object();
    j["type"] = "file_offer";
    j["transfer_id"] = id;
    j["name"] = name;
    j["size"] = size;
    j["sha256"] = hash;
    return j;
  };
  const struct {
    const char* what;
    Json message;
    const char* want;
  } cases[] = {
      {"valid", offer(kId, "a.txt", 12, sha), ""},
      {"largest size", offer(kId, "a.txt", 1073741824, sha), ""},
      {"empty file", offer(kId, "a.txt", 0, sha), ""},
      {"not an object", Json::array(), "file_offer_not_object"},
      {"upper-case id", offer("00112233445566778899AABBCCDDEEFF", "a", 1, sha), "file_offer_bad_id"},
      {"bad id and bad name: id first", offer("x", "..", 1, sha), "file_offer_bad_id"},
      {"name not text", offer(kId, 5, 1, sha), "file_offer_bad_name"},
      {"unsafe name", offer(kId, "a/b", 1, sha), "file_offer_bad_name"},
      {"size over 1 GiB", offer(kId, "a", 1073741825, sha), "file_offer_bad_size"},
      {"size a real", offer(kId, "a", 1.5, sha), "file_offer_bad_size"},
      {"size written as a real", offer(kId, "a", parseJson("3.0"), sha), "file_offer_bad_size"},
      {"negative size", offer(kId, "a", -1, sha), "file_offer_bad_size"},
      {"size as text", offer(kId, "a", "12", sha), "file_offer_bad_size"},
      {"upper-case hash", offer(kId, "a", 1, std::string(64, 'A')), "file_offer_bad_hash"},
      {"short hash", offer(kId, "a", 1, std::string(63, 'a')), "file_offer_bad_hash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { FileTransferOffer::parse(c.message); }), c.want) << c.what;
  }
  // Missing keys fail like wrong ones.
  EXPECT_EQ(failure([] { FileTransferOffer::parse(Json::object()); }), "file_offer_bad_id");
}

TEST(FileOffer, JsonKeepsKeyOrderAndReadsBack) {
  const FileTransferOffer offer{kId, "报告.pdf", 1234, kEmptySha};
  const Json j = offer.toJson();
  EXPECT_EQ(dumpJson(j), R"({"type":"file_offer","transfer_id":")" + kId + R"(","name":"报告.pdf","size":1234,"sha256":")" +
                             kEmptySha + "\"}");
  EXPECT_EQ(FileTransferOffer::parse(j), offer);
}

TEST(FileName, SafeNames) {
  std::string cjk85, cjk86;
  for (int i = 0; i < 85; ++i) cjk85 += "文";
  cjk86 = cjk85 + "文";
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"report.pdf", true},
      {".env", true},
      {"a..b", true},
      {cjk85, true},  // 255 bytes
      {cjk86, false},  // 258 bytes
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x80", false},        // U+0080, C1
      {"a\xc2\x9f.txt", false},    // U+009F, C1
      {"a\xc2\xa0.txt", true},     // U+00A0 is no control
      {"invoice\xe2\x80\xaetxt.exe", false},  // U+202E right-to-left override
      {"a\xe2\x80\xaa", false},    // U+202A
      {"a\xe2\x81\xa6.txt", false},  // U+2066 isolate
      {"a\xe2\x81\xa9.txt", false},  // U+2069
      {"a\xe2\x80\x8f.txt", true},   // U+200F mark stays allowed
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9.png", true},  // emoji joined by U+200D
      {"bad\xff", false},         // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeTransferName(c.name), c.safe) << c.name;
}

TEST(TransferIds, AreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = newTransferId();
    EXPECT_TRUE(isTransferId(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(isFileDigest(kEmptySha));
  EXPECT_FALSE(isFileDigest(kEmptySha.substr(1) + "G"));
}

class CountingStream : public ByteStream {
 public:
  explicit CountingStream(std::vector<Bytes> blocks) : blocks_(std::move(blocks)) {}
  Task<std::optional<std::span<const std::uint8_t>>> next() override {
    if (at_ >= blocks_.size()) co_return std::nullopt;
    co_return std::span<const std::uint8_t>(blocks_[at_++]);
  }
  void cancel() override { ++cancels; }
  int cancels = 0;

 private:
  std::vector<Bytes> blocks_;
  std::size_t at_ = 0;
};

TEST(StreamingDigest, HashesBlocksAndReportsRunningTotals) {
  CountingStream stream({Bytes{'a', 'b'}, Bytes{}, Bytes{'c'}});
  std::vector<std::int64_t> totals;
  const auto digest = runNow(streamingSha256(stream, 3, [] { return true; }, [&](std::int64_t n) { totals.push_back(n); }));
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // "abc"
  EXPECT_EQ(totals, (std::vector<std::int64_t>{2, 2, 3}));
  EXPECT_EQ(stream.cancels, 0);

  CountingStream empty({});
  EXPECT_EQ(runNow(streamingSha256(empty, 0, {})), kEmptySha);
}

TEST(StreamingDigest, FailuresCancelTheStreamFirst) {
  const struct {
    const char* what;
    std::int64_t expected;
    int currentFor;  // blocks for which the transfer is still current
    const char* want;
  } cases[] = {
      {"longer than offered", 2, 9, "file_too_long"},
      {"shorter than offered", 4, 9, "file_size_mismatch"},
      {"no longer current", 3, 1, "file_transfer_cancelled"},
  };
  for (const auto& c : cases) {
    CountingStream stream({Bytes{'a', 'b'}, Bytes{'c'}});
    int asked = 0;
    const auto current = [&, limit = c.currentFor] { return ++asked <= limit; };
    EXPECT_EQ(failure([&] { runNow(streamingSha256(stream, c.expected, current)); }), c.want) << c.what;
    EXPECT_EQ(stream.cancels, 1) << c.what;
  }
}

}  // namespace
}  // namespace tarvo
