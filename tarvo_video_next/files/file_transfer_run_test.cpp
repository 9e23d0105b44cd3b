#include "tarvo_video_next/files/file_transfer_run.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/files/file_transfer_io.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "testing/video/data_channel_pair.hpp"
#include "testing/video/scripted_pickers.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::Bytes;
using tarvo::testing::DataChannelPair;
using tarvo::testing::pickedBytes;
using tarvo::testing::randomBytes;
using tarvo::testing::readFileBytes;
using tarvo::testing::sha256Of;

std::vector<std::string> stagingPathsIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (isStagingFolderName(e.path().filename().string())) names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each entry as one line: name, direction, size, result, time.
std::vector<std::string> lines(const std::vector<FileTransferHistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.name + " " + toString(e.direction) + " " + std::to_string(e.size) + " " + e.result + " " +
                  formatIsoUtc(e.updatedAt));
  }
  return out;
}

FileTransferHistoryEntry leftEntry(int n, std::string result, FileTransferDirection direction) {
  FileTransferHistoryEntry e;
  e.transferId = std::string(31, '0') + std::to_string(n);
  e.name = "file-" + std::to_string(n) + ".bin";
  e.size = 150'000'000 + n;
  e.direction = direction;
  e.result = std::move(result);
  e.updatedAt = UtcTime{std::chrono::seconds{1767225600 - 60 * n}};
  return e;
}

// A run that ended without closing anything (the app crashed or was killed): its stored history says what was
// under way then, its staging folder is still there and nobody holds it. The next start closes each entry left
// open, in its place and with its time, stores that, and removes the folder; whether the list was restored
// before the run began or only after.
TEST(FileTransferRunTest, AStartClosesWhatARunThatWentLeftOpen) {
  using D = FileTransferDirection;
  const struct {
    const char* left;
    D direction;
    const char* closed;
  } rows[] = {
      {"接收中", D::received, "失败：文件通道已断开"},
      {"等待确认", D::received, "失败：文件通道已断开"},
      {"校验完成，待保存", D::received, "已取消"},
      {"等待接收端确认", D::sent, "失败：文件通道已断开"},
      {"传输中", D::sent, "失败：文件通道已断开"},
      {"已保存", D::received, "已保存"},
      {"已送达", D::sent, "已送达"},
      {"已拒绝", D::received, "已拒绝"},
      {"对方已取消", D::received, "对方已取消"},
      {"失败：文件数据处理失败", D::received, "失败：文件数据处理失败"},
  };
  std::vector<FileTransferHistoryEntry> left, closed;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    left.push_back(leftEntry(static_cast<int>(i), rows[i].left, rows[i].direction));
    closed.push_back(left.back());
    closed.back().result = rows[i].closed;
  }
  for (const bool restoredFirst : {true, false}) {
    SCOPED_TRACE(restoredFirst ? "restored before the run began" : "restored after it");
    VirtualTime time;
    tarvo::testing::TempFolder tmp;
    auto keychain = std::make_shared<InMemorySecureStore>();
    keychain->setEntry(kFileTransferHistoryKey, encodeFileTransferHistory(left));
    auto orphan = makeStagingFolder(tmp.path());
    std::ofstream(orphan.path + "/file-0.bin") << std::string(60000, 'p');
    orphan.lock.release();  // the process that held it is gone

    if (!restoredFirst) keychain->hold();
    FileTransferHistoryModel history(std::make_shared<SecureFileTransferHistoryStore>(keychain), &time);
    FileTransferRun run(tmp.path(), history);
    EXPECT_TRUE(run.alone());
    EXPECT_EQ(run.removedStaging(), std::vector<std::string>{orphan.path});
    EXPECT_EQ(stagingPathsIn(tmp.path()), std::vector<std::string>{});
    if (!restoredFirst) {
      EXPECT_TRUE(history.entries().empty());
      keychain->release();
    }
    time.runDue();
    EXPECT_EQ(lines(history.entries()), lines(closed));
    EXPECT_EQ(lines(decodeFileTransferHistory(keychain->entry(kFileTransferHistoryKey).value_or(""))), lines(closed));

    // A second start finds nothing more to close and writes nothing.
    const int writes = keychain->calls(InMemorySecureStore::Op::write, kFileTransferHistoryKey);
    FileTransferHistoryModel again(std::make_shared<SecureFileTransferHistoryStore>(keychain), &time);
    FileTransferRun second(tmp.path(), again);
    time.runDue();
    EXPECT_FALSE(second.alone()) << "the first run is still going on";
    EXPECT_EQ(lines(again.entries()), lines(closed));
    EXPECT_EQ(keychain->calls(InMemorySecureStore::Op::write, kFileTransferHistoryKey), writes);
  }
}

// Another run of the app receives a file while this one starts: its staging folder and its entry under way stay,
// and its file arrives whole. What a crashed run left meanwhile: its folder goes at once, its entry waits for a
// start that is alone.
TEST(FileTransferRunTest, AStartLeavesTheTransferOfARunningRunAlone) {
  VirtualTime time;
  tarvo::testing::TempFolder tmp;
  const std::string temp = tmp / "tmp";
  const std::string saved = tmp / "saved";
  fs::create_directory(temp);
  fs::create_directory(saved);
  auto keychain = std::make_shared<InMemorySecureStore>();
  const auto model = [&] {
    return std::make_shared<FileTransferHistoryModel>(std::make_shared<SecureFileTransferHistoryStore>(keychain), &time);
  };
  const auto resultOf = [](const FileTransferHistoryModel& history, const std::string& id) -> std::string {
    for (const auto& e : history.entries()) {
      if (e.transferId == id) return e.result;
    }
    return "(none)";
  };
  std::vector<Task<void>> tasks;
  const auto start = [&](Task<void> task) {
    tasks.push_back(std::move(task));
    tasks.back().start();
    time.runDue();
  };

  // The running app receives from its phone; the phone's acknowledgements are held back mid-way.
  auto phonePicker = std::make_shared<tarvo::testing::ScriptedFilePicker>();
  auto macFolders = std::make_shared<tarvo::testing::ScriptedFolderPicker>();
  auto runningHistory = model();
  auto running = std::make_unique<FileTransferRun>(temp, *runningHistory);
  EXPECT_TRUE(running->alone());
  FileTransferChannel::Dependencies d;
  d.folderPicker = macFolders;
  d.history = runningHistory;
  d.clock = &time;
  d.timers = &time;
  d.tempFolder = temp;
  auto mac = std::make_unique<FileTransferChannel>(d);
  d.filePicker = phonePicker;
  d.folderPicker = nullptr;
  d.history = std::make_shared<FileTransferHistoryModel>(
      std::make_shared<SecureFileTransferHistoryStore>(std::make_shared<InMemorySecureStore>()), &time);
  d.tempFolder = tmp / "phone";
  fs::create_directory(d.tempFolder);
  auto phone = std::make_unique<FileTransferChannel>(d);
  DataChannelPair session(time);
  phone->bind(session.a(), true);
  mac->bind(session.b(), true);
  const Bytes content = randomBytes(1 << 20, 59);
  phonePicker->pick(pickedBytes("big-mid.bin", content));
  start(phone->pickAndSend());
  tarvo::testing::HeldMessages acks;
  session.b()->intercept(acks.interceptor(
      [](const DataChannelMessage& m) { return tarvo::testing::isControl(m, "file_window_ack"); }));
  start(mac->acceptIncoming());
  ASSERT_EQ(mac->phase(), FileTransferPhase::receiving);
  ASSERT_TRUE(mac->stagingFolder());
  const std::string id = mac->incomingOffer()->transferId;
  const std::string staging = *mac->stagingFolder();
  ASSERT_EQ(resultOf(*runningHistory, id), "接收中");
  const auto stored = keychain->entry(kFileTransferHistoryKey);

  // A second run starts.
  auto secondHistory = model();
  auto second = std::make_unique<FileTransferRun>(temp, *secondHistory);
  time.runDue();
  EXPECT_FALSE(second->alone());
  EXPECT_TRUE(second->removedStaging().empty());
  EXPECT_EQ(stagingPathsIn(temp), std::vector<std::string>{staging});
  EXPECT_EQ(resultOf(*secondHistory, id), "接收中");
  EXPECT_EQ(keychain->entry(kFileTransferHistoryKey), stored);

  // The running app's file arrives whole and is saved.
  session.b()->intercept({});
  acks.release(*session.b());
  time.runDue();
  ASSERT_EQ(mac->phase(), FileTransferPhase::received) << mac->statusText();
  macFolders->pick(saved);
  start(mac->saveReceived());
  EXPECT_EQ(sha256Of(readFileBytes(saved + "/big-mid.bin")), sha256Of(content));
  EXPECT_EQ(resultOf(*runningHistory, id), "已保存");

  // Then it crashes during its next receive: the stored entry says "接收中", its folder stays, unheld.
  const std::string crashedId = newTransferId();
  runningHistory->record(crashedId, "next.bin", 1 << 20, FileTransferDirection::received, "接收中");
  start(runningHistory->flush());
  auto left = makeStagingFolder(temp);
  std::ofstream(left.path + "/next.bin") << std::string(300000, 'n');
  left.lock.release();
  tasks.clear();
  mac.reset();
  running.reset();
  runningHistory.reset();

  // A start while the second run goes on: the folder goes, the entry stays.
  auto thirdHistory = model();
  auto third = std::make_unique<FileTransferRun>(temp, *thirdHistory);
  time.runDue();
  EXPECT_FALSE(third->alone());
  EXPECT_EQ(third->removedStaging(), std::vector<std::string>{left.path});
  EXPECT_EQ(resultOf(*thirdHistory, crashedId), "接收中");

  // Once the other runs have ended, the next start is alone and closes it; the saved file's entry stays.
  second.reset();
  third.reset();
  auto lastHistory = model();
  FileTransferRun last(temp, *lastHistory);
  time.runDue();
  EXPECT_TRUE(last.alone());
  EXPECT_EQ(resultOf(*lastHistory, crashedId), "失败：文件通道已断开");
  EXPECT_EQ(resultOf(*lastHistory, id), "已保存");
  EXPECT_EQ(stagingPathsIn(temp), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvo
