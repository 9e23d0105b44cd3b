#include "tarvo_video_next/files/file_transfer_history.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "testing/video/event_loop.hpp"

namespace tarvo {
namespace {

using tarvo::testing::runNow;

std::string idOf(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

Json element(int n, const std::string& direction = "sent") {
  Json j = Json::object();
  j["transfer_id"] = idOf(n);
  j["name"] = "f" + std::to_string(n) + ".txt";
  j["size"] = n;
  j["direction"] = direction;
  j["result"] = "已送达";
  j["updated_at"] = "2026-01-01T00:00:00Z";
  return j;
}

std::vector<std::string> ids(const std::vector<FileTransferHistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.transferId);
  return out;
}

TEST(FileHistoryEntry, JsonFormAndBadElements) {
  const auto entry = FileTransferHistoryEntry::fromJson(parseJson(
      R"({"transfer_id":"0000000000000000000000000000002a","name":"a.txt","size":7,"direction":"received","result":"已保存","updated_at":"2026-03-01T10:00:00+02:00"})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->direction, FileTransferDirection::received);
  // The time is kept in UTC and written with "Z".
  EXPECT_EQ(dumpJson(entry->toJson()),
            R"({"transfer_id":"0000000000000000000000000000002a","name":"a.txt","size":7,"direction":"received","result":"已保存","updated_at":"2026-03-01T08:00:00.000Z"})");

  const auto with = [](const char* key, const Json& value) {
    Json j = element(1);
    j[key] = value;
    return j;
  };
  Json missingResult = element(1);
  missingResult.erase("result");
  const struct {
    const char* what;
    Json element;
  } bad[] = {
      {"not an object", Json::array()},
      {"upper-case id", with("transfer_id", "0000000000000000000000000000002A")},
      {"negative size", with("size", -1)},
      {"real size", with("size", 1.5)},
      {"unknown direction", with("direction", "both")},
      {"time that does not read", with("updated_at", "yesterday")},
      {"name not text", with("name", 3)},
      {"no result", missingResult},
  };
  for (const auto& c : bad) EXPECT_FALSE(FileTransferHistoryEntry::fromJson(c.element)) << c.what;
}

TEST(FileHistoryStore, LoadKeepsValidEntriesInStoredOrderUpToTwenty) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  SecureFileTransferHistoryStore store(keychain);

  Json many = Json::array();
  for (int i = 1; i <= 25; ++i) many.push_back(element(i));
  keychain->setEntry(kFileTransferHistoryKey, dumpJson(many));
  const auto loaded = runNow(store.load());
  ASSERT_EQ(loaded.size(), 20u);
  EXPECT_EQ(loaded.front().transferId, idOf(1));
  EXPECT_EQ(loaded.back().transferId, idOf(20));

  Json mixed = Json::array();
  mixed.push_back(element(1));
  Json bad = element(2);
  bad["size"] = -5;
  mixed.push_back(bad);
  mixed.push_back(7);
  mixed.push_back(element(3, "received"));
  keychain->setEntry(kFileTransferHistoryKey, dumpJson(mixed));
  EXPECT_EQ(ids(runNow(store.load())), (std::vector<std::string>{idOf(1), idOf(3)}));

  for (const char* stored : {"", "not json", "{\"a\":1}", "[1,2", "\"text\""}) {
    keychain->setEntry(kFileTransferHistoryKey, stored);
    EXPECT_TRUE(runNow(store.load()).empty()) << stored;
  }

  // A failing keychain reaches the caller.
  keychain->failNext(InMemorySecureStore::Op::read);
  EXPECT_THROW(runNow(store.load()), StorageException);
}

class FileHistoryModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  VirtualTime time;

  std::shared_ptr<FileTransferHistoryModel> model() {
    return std::make_shared<FileTransferHistoryModel>(std::make_shared<SecureFileTransferHistoryStore>(keychain),
                                                      &time);
  }
  std::vector<FileTransferHistoryEntry> stored() {
    return decodeFileTransferHistory(keychain->entry(kFileTransferHistoryKey).value_or(""));
  }
};

TEST_F(FileHistoryModelTest, OneEntryPerTransferWithItsLatestResult) {
  auto m = model();
  int changes = 0;
  const auto sub = m->listen([&] { ++changes; });
  m->record(idOf(1), "a.txt", 10, FileTransferDirection::sent, "等待接收端确认");
  m->record(idOf(2), "b.txt", 20, FileTransferDirection::received, "等待确认");
  time.advance(std::chrono::seconds(5));
  m->record(idOf(1), "a.txt", 10, FileTransferDirection::sent, "传输中");
  m->record(idOf(1), "a.txt", 10, FileTransferDirection::sent, "已送达");
  EXPECT_EQ(changes, 4);
  ASSERT_EQ(m->entries().size(), 2u);
  EXPECT_EQ(m->entries()[0].result, "已送达");
  EXPECT_EQ(m->entries()[0].updatedAt, time.now());
  EXPECT_EQ(m->entries()[1].transferId, idOf(2));
  EXPECT_EQ(stored(), m->entries());

  for (int i = 3; i < 30; ++i) m->record(idOf(i), "x", 1, FileTransferDirection::sent, "已取消");
  EXPECT_EQ(m->entries().size(), 20u);
  EXPECT_EQ(m->entries().front().transferId, idOf(29));
  EXPECT_EQ(stored().size(), 20u);
}

TEST_F(FileHistoryModelTest, RestoresStoredListAtConstruction) {
  Json list = Json::array();
  for (int i = 1; i <= 25; ++i) list.push_back(element(i));
  keychain->setEntry(kFileTransferHistoryKey, dumpJson(list));
  EXPECT_EQ(model()->entries().size(), 20u);
}

// The stored list is read slowly (a keychain that answers late), and the app records transfers meanwhile. The
// restore, when it ends, keeps those records in front (they are newer and win for their transfer) and adds the
// stored entries after them, up to 20; nothing is written before the stored list has been read, and the saves
// store the whole list, which the next start restores. A start's closing of what a gone run left open touches
// only the stored entries. A restore that fails loses nothing of the records; a clear meanwhile empties the
// stored entries as well.
TEST_F(FileHistoryModelTest, ARestoreThatEndsAfterRecordsKeepsThemAndTheStoredEntries) {
  using D = FileTransferDirection;
  const auto listed = [](const std::vector<FileTransferHistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(std::to_string(std::stoi(e.transferId, nullptr, 16)) + " " + e.result);
    return out;
  };
  const auto storedList = [](std::vector<std::pair<int, const char*>> entries) {
    Json list = Json::array();
    for (const auto& [n, result] : entries) {
      Json e = element(n, "received");
      e["result"] = result;
      list.push_back(e);
    }
    return dumpJson(list);
  };
  const auto twenty = [] {
    std::vector<std::pair<int, const char*>> all;
    for (int n = 1; n <= 20; ++n) all.push_back({n, "已送达"});
    return all;
  };
  const auto plus = [](std::vector<std::string> front, const std::vector<std::string>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
  };
  const auto closeLeftOpen = [](FileTransferHistoryModel& m) {
    m.closeLeftOpen([](const FileTransferHistoryEntry& e) -> std::optional<std::string> {
      if (e.result == "接收中" || e.result == "等待确认") return "失败：文件通道已断开";
      return std::nullopt;
    });
  };
  std::vector<Task<void>> clears;
  const struct {
    const char* what;
    std::string stored;
    std::function<void(FileTransferHistoryModel&)> meanwhile;
    bool readFails;
    std::vector<std::string> after;
  } cases[] = {
      {"a record", storedList({{1, "已保存"}, {2, "已拒绝"}}),
       [](FileTransferHistoryModel& m) { m.record(idOf(9), "n.txt", 3, D::received, "等待确认"); }, false,
       {"9 等待确认", "1 已保存", "2 已拒绝"}},
      {"a record of a stored transfer: the record wins", storedList({{1, "已保存"}, {2, "接收中"}, {3, "已拒绝"}}),
       [](FileTransferHistoryModel& m) { m.record(idOf(2), "f2.txt", 2, D::received, "校验完成，待保存"); }, false,
       {"2 校验完成，待保存", "1 已保存", "3 已拒绝"}},
      {"two records", storedList({{1, "已保存"}, {2, "已拒绝"}}),
       [](FileTransferHistoryModel& m) {
         m.record(idOf(8), "a", 1, D::sent, "等待接收端确认");
         m.record(idOf(9), "b", 1, D::received, "等待确认");
         m.record(idOf(8), "a", 1, D::sent, "传输中");
       },
       false, {"8 传输中", "9 等待确认", "1 已保存", "2 已拒绝"}},
      {"records beside twenty stored entries: the oldest stored go", storedList(twenty()),
       [](FileTransferHistoryModel& m) {
         m.record(idOf(30), "a", 1, D::sent, "传输中");
         m.record(idOf(5), "f5.txt", 5, D::received, "已拒绝");
         m.record(idOf(31), "b", 1, D::sent, "传输中");
       },
       false,
       plus({"31 传输中", "5 已拒绝", "30 传输中"},
            {"1 已送达", "2 已送达", "3 已送达", "4 已送达", "6 已送达", "7 已送达", "8 已送达", "9 已送达", "10 已送达",
             "11 已送达", "12 已送达", "13 已送达", "14 已送达", "15 已送达", "16 已送达", "17 已送达", "18 已送达"})},
      {"a start closing what a gone run left open, then records", storedList({{1, "接收中"}, {2, "等待确认"}, {3, "已保存"}}),
       [&](FileTransferHistoryModel& m) {
         closeLeftOpen(m);
         m.record(idOf(9), "n.txt", 3, D::received, "等待确认");
         m.record(idOf(2), "f2.txt", 2, D::received, "接收中");
       },
       false, {"2 接收中", "9 等待确认", "1 失败：文件通道已断开", "3 已保存"}},
      {"records, then a start closing what a gone run left open", storedList({{1, "接收中"}, {3, "已保存"}}),
       [&](FileTransferHistoryModel& m) {
         m.record(idOf(9), "n.txt", 3, D::received, "接收中");
         closeLeftOpen(m);
       },
       false, {"9 接收中", "1 失败：文件通道已断开", "3 已保存"}},
      {"a record, and the read fails", storedList({{1, "已保存"}}),
       [](FileTransferHistoryModel& m) { m.record(idOf(9), "n.txt", 3, D::received, "等待确认"); }, true,
       {"9 等待确认"}},
      {"a record, a clear, a record", storedList({{1, "已保存"}, {2, "已拒绝"}}),
       [&](FileTransferHistoryModel& m) {
         m.record(idOf(8), "a", 1, D::sent, "传输中");
         clears.push_back(m.clear());
         clears.back().start();
         m.record(idOf(9), "b", 1, D::received, "等待确认");
       },
       false, {"9 等待确认"}},
      {"nothing: the stored list as it is", storedList({{1, "已保存"}, {2, "接收中"}}), [](FileTransferHistoryModel&) {},
       false, {"1 已保存", "2 接收中"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keychain = std::make_shared<InMemorySecureStore>();
    keychain->setEntry(kFileTransferHistoryKey, c.stored);
    if (c.readFails) keychain->failNext(InMemorySecureStore::Op::read);
    keychain->hold();
    auto m = model();
    c.meanwhile(*m);
    EXPECT_EQ(keychain->calls(InMemorySecureStore::Op::write, kFileTransferHistoryKey), 0)
        << "written before the stored list was read";
    keychain->release();
    time.runDue();
    EXPECT_EQ(listed(m->entries()), c.after);
    EXPECT_EQ(listed(stored()), c.after);
    EXPECT_EQ(keychain->entry(kFileTransferHistoryKey) != c.stored,
              keychain->calls(InMemorySecureStore::Op::write, kFileTransferHistoryKey) > 0);

    // The next record stores it with the rest; a restart restores the same.
    m->record(idOf(40), "z", 1, D::sent, "已送达");
    auto expected = plus({"40 已送达"}, c.after);
    if (expected.size() > kFileTransferHistoryLimit) expected.resize(kFileTransferHistoryLimit);
    EXPECT_EQ(listed(stored()), expected);
    m.reset();
    EXPECT_EQ(listed(model()->entries()), expected);
  }
}

TEST_F(FileHistoryModelTest, SavesRunInOrderAndWriteTheListAsItStandsThen) {
  auto m = model();
  keychain->hold();
  m->record(idOf(1), "a", 1, FileTransferDirection::sent, "传输中");
  m->record(idOf(2), "b", 1, FileTransferDirection::sent, "传输中");
  m->record(idOf(3), "c", 1, FileTransferDirection::sent, "传输中");
  keychain->release();
  EXPECT_EQ(ids(stored()), (std::vector<std::string>{idOf(3), idOf(2), idOf(1)}));
}

TEST_F(FileHistoryModelTest, SaveErrorsAreIgnored) {
  auto m = model();
  keychain->failNext(InMemorySecureStore::Op::write);
  m->record(idOf(1), "a", 1, FileTransferDirection::sent, "传输中");
  EXPECT_EQ(m->entries().size(), 1u);
  m->record(idOf(2), "b", 1, FileTransferDirection::sent, "传输中");
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(FileHistoryModelTest, ClearThenRestartLeavesAnEmptyArray) {
  auto m = model();
  m->record(idOf(1), "a", 1, FileTransferDirection::sent, "已送达");
  runNow(m->clear());
  EXPECT_TRUE(m->entries().empty());
  m.reset();
  EXPECT_EQ(keychain->entry(kFileTransferHistoryKey), "[]");
  EXPECT_TRUE(model()->entries().empty());
}

TEST_F(FileHistoryModelTest, OneSharedModelPerStoreKey) {
  auto first = FileTransferHistoryModel::shared(keychain, "test.history.a", &time);
  auto again = FileTransferHistoryModel::shared(keychain, "test.history.a", &time);
  auto other = FileTransferHistoryModel::shared(keychain, "test.history.b", &time);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  first->record(idOf(1), "a", 1, FileTransferDirection::sent, "已送达");
  again->record(idOf(2), "b", 1, FileTransferDirection::received, "已保存");
  EXPECT_EQ(first->entries().size(), 2u);
  EXPECT_EQ(decodeFileTransferHistory(*keychain->entry("test.history.a")).size(), 2u);
  // Once nobody holds it, the next caller gets a fresh model restored from the store.
  first.reset();
  again.reset();
  auto fresh = FileTransferHistoryModel::shared(keychain, "test.history.a", &time);
  EXPECT_EQ(fresh->entries().size(), 2u);
}

}  // namespace
}  // namespace tarvo
