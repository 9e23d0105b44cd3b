#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_io.hpp"
#include "tarvo_video_next/files/file_transfer_run.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "testing/video/data_channel_pair.hpp"
#include "testing/video/scripted_pickers.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = FileTransferPhase;
using tarvo::testing::Bytes;
using tarvo::testing::DataChannelPair;
using tarvo::testing::InMemoryDataChannel;
using tarvo::testing::pickedBytes;
using tarvo::testing::randomBytes;
using tarvo::testing::readFileBytes;
using tarvo::testing::sha256Of;

constexpr std::int64_t kWindow = 262144;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The staging folders in `folder` (beside them may be the runs' lock file).
std::vector<std::string> stagingIn(const std::string& folder) {
  auto names = namesIn(folder);
  std::erase_if(names, [](const std::string& name) { return !isStagingFolderName(name); });
  return names;
}

// The control messages an end sent, of one type (all types when empty).
std::vector<Json> sent(const InMemoryDataChannel& end, const std::string& type = "") {
  std::vector<Json> out;
  for (const auto& text : end.sentTexts()) {
    Json j = parseJson(text);
    if (type.empty() || j["type"] == type) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> typesSent(const InMemoryDataChannel& end) {
  std::vector<std::string> out;
  for (const auto& j : sent(end)) out.push_back(j["type"].get<std::string>());
  return out;
}

Json control(const std::string& type, const std::string& id) {
  Json j = Json::object();
  j["type"] = type;
  j["transfer_id"] = id;
  return j;
}

struct Side {
  std::shared_ptr<tarvo::testing::ScriptedFilePicker> files = std::make_shared<tarvo::testing::ScriptedFilePicker>();
  std::shared_ptr<tarvo::testing::ScriptedFolderPicker> folders =
      std::make_shared<tarvo::testing::ScriptedFolderPicker>();
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::unique_ptr<FileTransferChannel> channel;

  FileTransferChannel& operator*() { return *channel; }
  FileTransferChannel* operator->() { return channel.get(); }
  std::string lastResult() const {
    const auto h = channel->history();
    return h.empty() ? "" : h.front().result;
  }
};

// Two channels over an in-memory pair in virtual time: `a` on end a, `b` on end b, staging folders under one
// root, saving into another folder.
class FileChannelTest : public ::testing::Test {
 protected:
  VirtualTime time;
  tarvo::testing::TempFolder tmp;
  std::string stagingRoot = tmp / "staging";
  std::string saveDir = tmp / "saved";
  DataChannelPair pair{time};
  Side a, b;
  std::vector<Task<void>> tasks;

  void SetUp() override {
    fs::create_directory(stagingRoot);
    fs::create_directory(saveDir);
    make(a);
    make(b);
    a->bind(pair.a(), true);
    b->bind(pair.b(), true);
  }

  FileTransferChannel::Dependencies dependencies(Side& s) {
    FileTransferChannel::Dependencies d;
    d.filePicker = s.files;
    d.folderPicker = s.folders;
    d.clock = &time;
    d.timers = &time;
    d.tempFolder = stagingRoot;
    return d;
  }
  void make(Side& s) {
    auto d = dependencies(s);
    d.history = std::make_shared<FileTransferHistoryModel>(std::make_shared<SecureFileTransferHistoryStore>(s.keychain),
                                                           &time);
    s.channel = std::make_unique<FileTransferChannel>(std::move(d));
  }

  // Runs every zero-delay step: deliveries, and the work they start.
  void run() { time.runDue(); }
  void start(Task<void> task) {
    tasks.push_back(std::move(task));
    tasks.back().start();
    run();
  }
  void offer(PickedFile file) {
    a.files->pick(std::move(file));
    start(a->pickAndSend());
  }
  void accept() { start(b->acceptIncoming()); }
  void save() {
    b.folders->pick(saveDir);
    start(b->saveReceived());
  }
  std::string offeredId() { return b->incomingOffer() ? b->incomingOffer()->transferId : ""; }

  // What a hostile or hand-driven peer sends on end a.
  void rawText(const Json& message) {
    pair.a()->sendText(dumpJson(message));
    run();
  }
  void rawChunk(const std::string& id, std::int64_t offset, const Bytes& payload) {
    FileTransferChunk chunk{id, offset, payload};
    pair.a()->sendBinary(chunk.encode());
    run();
  }
  std::string rawOffer(const std::string& name, std::int64_t size, const std::string& sha) {
    const FileTransferOffer o{newTransferId(), name, size, sha};
    rawText(o.toJson());
    return o.transferId;
  }
};

// ---- binding ----

TEST_F(FileChannelTest, BindingTakesOnlyAnAllowedFileChannel) {
  EXPECT_EQ(a->phase(), Phase::idle);
  EXPECT_EQ(a->statusText(), "文件通道已就绪");
  EXPECT_TRUE(a->isAvailable());

  const struct {
    const char* label;
    bool allowed;
  } refused[] = {{"tarvo-control-v2", true}, {"tarvo-files-v2", false}};
  for (const auto& c : refused) {
    DataChannelPair other(time, c.label);
    Side s;
    make(s);
    s->bind(other.a(), c.allowed);
    EXPECT_EQ(other.a()->closeCalls(), 1) << c.label;
    EXPECT_EQ(s->phase(), Phase::failed);
    EXPECT_EQ(s->statusText(), "本次会话未授权文件传输");
    EXPECT_FALSE(s->isAvailable());
    EXPECT_TRUE(s->history().empty());
  }
}

TEST_F(FileChannelTest, ChannelStillConnectingIsUsableOnceOpen) {
  DataChannelPair connecting(time, kFileChannelLabel, DataChannelState::connecting);
  Side s;
  make(s);
  int changes = 0;
  const auto sub = s->listen([&] { ++changes; });
  s->bind(connecting.a(), true);
  EXPECT_EQ(s->phase(), Phase::idle);
  EXPECT_FALSE(s->isAvailable());
  start(s->pickAndSend());
  EXPECT_EQ(s.files->calls(), 0);  // nothing to offer on while the channel is not open
  const int before = changes;
  connecting.open();
  run();
  EXPECT_TRUE(s->isAvailable());
  EXPECT_GT(changes, before);  // the state change is heard
}

TEST_F(FileChannelTest, DeliveryPacedByADrainRate) {
  pair.a()->setDrainRate(20000);  // bytes per millisecond
  offer(pickedBytes("r.bin", randomBytes(1000000)));
  EXPECT_EQ(b->phase(), Phase::idle);  // the offer is still in a's buffer
  time.advance(1ms);
  ASSERT_EQ(b->phase(), Phase::offerReceived);
  accept();
  EXPECT_EQ(pair.a()->bufferedAmount(), 16u * 16414u);
  time.advance(5ms);
  const auto buffered = pair.a()->bufferedAmount();
  EXPECT_GT(buffered, 0u);
  EXPECT_LT(buffered, 16u * 16414u);
  EXPECT_EQ(a->phase(), Phase::sending);
  time.advance(200ms);
  EXPECT_EQ(a->phase(), Phase::complete);
  EXPECT_EQ(b->phase(), Phase::received);
}

TEST_F(FileChannelTest, ClosedChannelFailsTheTransferOnBothSides) {
  offer(pickedBytes("a.bin", randomBytes(600000)));
  pair.b()->intercept(tarvo::testing::dropWhere([](const DataChannelMessage& m) {
    return tarvo::testing::isControl(m, "file_window_ack");
  }));
  accept();
  ASSERT_EQ(b->phase(), Phase::receiving);
  const auto staging = *b->stagingFolder();
  pair.close();
  run();
  EXPECT_EQ(a->phase(), Phase::failed);
  EXPECT_EQ(a->statusText(), "文件通道已断开");
  EXPECT_EQ(a.lastResult(), "失败：文件通道已断开");
  EXPECT_EQ(b->statusText(), "文件通道已断开");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(a->isAvailable());
}

TEST_F(FileChannelTest, UnbindAbandonsTheTransferAndItsStagingFolder) {
  offer(pickedBytes("a.bin", randomBytes(100)));
  pair.a()->intercept(tarvo::testing::dropWhere(
      [](const DataChannelMessage& m) { return m.binary || tarvo::testing::isControl(m, "file_end"); }));
  accept();
  const auto staging = *b->stagingFolder();
  EXPECT_TRUE(fs::exists(staging));
  b->unbind();
  EXPECT_EQ(b->phase(), Phase::idle);
  EXPECT_EQ(b->statusText(), "");
  EXPECT_FALSE(b->incomingOffer());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(b->isAvailable());
}

// ---- whole transfers ----

class FileChannelSizes : public FileChannelTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FileChannelSizes, FileArrivesWholeAndVerified) {
  const std::size_t size = GetParam();
  const Bytes content = randomBytes(size, static_cast<std::uint32_t>(size));
  int aChanges = 0;
  const auto sub = a->listen([&] { ++aChanges; });

  offer(pickedBytes("data.bin", content));
  EXPECT_EQ(a->phase(), Phase::waitingForApproval);
  EXPECT_EQ(a->statusText(), "等待接收端确认：data.bin");
  EXPECT_EQ(a.lastResult(), "等待接收端确认");
  EXPECT_EQ(b->phase(), Phase::offerReceived);
  EXPECT_EQ(b->statusText(), "对方想发送文件：data.bin");
  ASSERT_TRUE(b->incomingOffer());
  EXPECT_EQ(b->incomingOffer()->sha256, sha256Of(content));
  EXPECT_EQ(b->incomingOffer()->size, static_cast<std::int64_t>(size));
  EXPECT_EQ(b.lastResult(), "等待确认");

  accept();
  EXPECT_EQ(b->phase(), Phase::received);
  EXPECT_EQ(b->statusText(), "接收完成，校验通过");
  EXPECT_EQ(b.lastResult(), "校验完成，待保存");
  EXPECT_EQ(a->phase(), Phase::complete);
  EXPECT_EQ(a->statusText(), "文件已安全送达");
  EXPECT_EQ(a->progress(), 1.0);
  EXPECT_EQ(a.lastResult(), "已送达");
  EXPECT_EQ(a->history().size(), 1u);
  EXPECT_GT(aChanges, 3);

  // On the wire: one frame per 16,384 bytes; an acknowledgement per 262,144 bytes received; "file_end" and
  // "file_done" once.
  EXPECT_EQ(pair.a()->sentBinaryCount(), (size + 16383) / 16384);
  std::vector<std::int64_t> acks;
  for (const auto& ack : sent(*pair.b(), "file_window_ack")) acks.push_back(ack["next_offset"].get<std::int64_t>());
  std::vector<std::int64_t> want;
  for (std::int64_t at = kWindow; at <= static_cast<std::int64_t>(size); at += kWindow) want.push_back(at);
  EXPECT_EQ(acks, want);
  EXPECT_EQ(typesSent(*pair.a()), (std::vector<std::string>{"file_offer", "file_end"}));
  EXPECT_EQ(typesSent(*pair.b()).front(), "file_accept");
  EXPECT_EQ(typesSent(*pair.b()).back(), "file_done");

  save();
  const std::string saved = saveDir + "/data.bin";
  EXPECT_EQ(b->phase(), Phase::complete);
  EXPECT_EQ(b->statusText(), "已保存：" + saved);
  EXPECT_EQ(b.lastResult(), "已保存");
  EXPECT_EQ(sha256Of(readFileBytes(saved)), sha256Of(content));
  EXPECT_EQ(fs::file_size(saved), size);
  EXPECT_TRUE(namesIn(stagingRoot).empty());
  EXPECT_FALSE(b->receivedFile());
  EXPECT_FALSE(b->incomingOffer());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileChannelSizes,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{1000000},
                                           std::size_t{20} << 20));

TEST_F(FileChannelTest, SourceOfSmallBlocksStillFinishes) {
  const Bytes content = randomBytes(1000000, 7);
  offer(pickedBytes("small.bin", content, 1000));
  accept();
  // 255 frames of 1,030 bytes fill the channel's buffer before each acknowledgement is due: the sender
  // polls every 10 ms until the buffer drains.
  EXPECT_EQ(a->phase(), Phase::sending);
  time.advance(100ms);
  ASSERT_EQ(a->phase(), Phase::complete);
  EXPECT_EQ(pair.a()->sentBinaryCount(), 1000u);  // a slice never spans two blocks
  std::vector<std::int64_t> acks;
  for (const auto& ack : sent(*pair.b(), "file_window_ack")) acks.push_back(ack["next_offset"].get<std::int64_t>());
  EXPECT_EQ(acks, (std::vector<std::int64_t>{263000, 526000, 789000}));
  save();
  EXPECT_EQ(sha256Of(readFileBytes(saveDir + "/small.bin")), sha256Of(content));
}

TEST_F(FileChannelTest, SendsARealFileFromDisk) {
  const Bytes content = randomBytes(300000, 3);
  std::ofstream(tmp / "picked.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  auto picked = pickedFileAt(tmp / "picked.dat");
  picked.size = 0;  // the picker knows no size: the file system tells
  offer(picked);
  EXPECT_EQ(b->incomingOffer()->size, 300000);
  accept();
  save();
  EXPECT_EQ(readFileBytes(saveDir + "/picked.dat"), content);
}

// ---- the receiving side's faults, each ending in its own text ----

struct ReceiveFault {
  const char* name;
  std::function<InMemoryDataChannel::Interceptor()> interceptor;
  const char* reason;
};

void PrintTo(const ReceiveFault& fault, std::ostream* out) { *out << fault.name; }

Bytes foreignFrame() {
  const Bytes payload(16384, 1);
  FileTransferChunk chunk{newTransferId(), 32768, payload};
  return chunk.encode();
}

const ReceiveFault kReceiveFaults[] = {
    {"reordered", [] { return tarvo::testing::swapBinaryWithNext(1); }, "文件数据顺序或长度无效"},
    {"repeated", [] { return tarvo::testing::duplicateBinary(1); }, "文件数据顺序或长度无效"},
    {"foreign", [] { return tarvo::testing::replaceBinary(2, foreignFrame()); }, "文件数据顺序或长度无效"},
    {"corrupt", [] { return tarvo::testing::replaceBinary(2, Bytes{'T', 'V', 'O', 'F', 1, 2, 0}); }, "收到损坏的文件数据"},
    {"flipped", [] { return tarvo::testing::flipBinaryByte(5, 1000); }, "文件校验失败，已丢弃"},
};

class FileChannelReceiveFaults : public FileChannelTest, public ::testing::WithParamInterface<ReceiveFault> {};

TEST_P(FileChannelReceiveFaults, EndTheTransferAndLoseNothing) {
  const auto& fault = GetParam();
  pair.a()->intercept(fault.interceptor());
  offer(pickedBytes("f.bin", randomBytes(200000)));
  accept();
  EXPECT_EQ(b->phase(), Phase::failed);
  EXPECT_EQ(b->statusText(), fault.reason);
  EXPECT_EQ(b.lastResult(), std::string("失败：") + fault.reason);
  EXPECT_EQ(sent(*pair.b(), "file_cancel").size(), 1u);
  EXPECT_TRUE(namesIn(stagingRoot).empty());
  EXPECT_FALSE(b->receivedFile());
  // The sender hears the cancel.
  EXPECT_EQ(a->phase(), Phase::idle);
  EXPECT_EQ(a->statusText(), "对方已取消传输");
  EXPECT_EQ(a.lastResult(), "对方已取消");
}

INSTANTIATE_TEST_SUITE_P(Faults, FileChannelReceiveFaults, ::testing::ValuesIn(kReceiveFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the sending side's faults ----

TEST_F(FileChannelTest, PeerThatNeverAcknowledgesIsGivenUpAfterThirtySeconds) {
  pair.b()->intercept(tarvo::testing::dropWhere([](const DataChannelMessage& m) {
    return tarvo::testing::isControl(m, "file_window_ack");
  }));
  offer(pickedBytes("f.bin", randomBytes(1000000)));
  accept();
  EXPECT_EQ(a->phase(), Phase::sending);
  EXPECT_EQ(pair.a()->sentBinaryCount(), 16u);  // 262,144 bytes, then the wait
  time.advance(29999ms);
  EXPECT_EQ(a->phase(), Phase::sending);
  time.advance(1ms);
  EXPECT_EQ(a->phase(), Phase::failed);
  EXPECT_EQ(a->statusText(), "文件发送中断");
  EXPECT_EQ(a.lastResult(), "失败：文件发送中断");
  EXPECT_EQ(pair.a()->sentBinaryCount(), 16u);
  run();
  EXPECT_EQ(sent(*pair.a(), "file_cancel").size(), 1u);
  EXPECT_EQ(b->phase(), Phase::idle);
  EXPECT_EQ(b->statusText(), "对方已取消传输");
  EXPECT_TRUE(namesIn(stagingRoot).empty());
}

TEST_F(FileChannelTest, StuckBackPressureGivesUpAfterTwoHundredPolls) {
  offer(pickedBytes("f.bin", randomBytes(100000)));
  pair.a()->stickBufferedAmount(300000);
  accept();
  EXPECT_EQ(a->phase(), Phase::sending);
  EXPECT_EQ(pair.a()->sentBinaryCount(), 0u);
  time.advance(1999ms);
  EXPECT_EQ(a->phase(), Phase::sending);
  time.advance(1ms);
  EXPECT_EQ(a->statusText(), "文件发送中断");
  run();
  EXPECT_EQ(b->statusText(), "对方已取消传输");
}

TEST_F(FileChannelTest, FailingBufferedAmountQueryUsesTheLastReportedAmount) {
  // Always failing: the last amount is nothing buffered, so the file goes.
  pair.a()->failBufferedAmountQueries();
  offer(pickedBytes("f.bin", randomBytes(600000)));
  accept();
  EXPECT_EQ(a->phase(), Phase::complete);
  save();

  // A full buffer reported once, then only failures: the sender keeps waiting on the full buffer.
  pair.a()->failBufferedAmountQueries(0);
  pair.a()->stickBufferedAmount(300000);
  offer(pickedBytes("g.bin", randomBytes(600000)));
  accept();
  ASSERT_EQ(a->phase(), Phase::sending);
  pair.a()->stickBufferedAmount(std::nullopt);
  pair.a()->failBufferedAmountQueries();
  time.advance(2s);
  EXPECT_EQ(a->statusText(), "文件发送中断");
}

TEST_F(FileChannelTest, FileThatChangesAfterHashingIsCutOff) {
  const struct {
    const char* what;
    std::size_t later;
    std::size_t framesSent;
  } cases[] = {
      {"grows", 120000, 6},   // stops before the slice that would pass the 100,000 offered bytes
      {"shrinks", 80000, 5},  // stops at the end of its stream
  };
  for (const auto& c : cases) {
    DataChannelPair p(time);
    Side s, r;
    make(s);
    make(r);
    s->bind(p.a(), true);
    r->bind(p.b(), true);
    s.files->pick(PickedFile{"c.bin", 100000, "",
                             tarvo::testing::changingContent(randomBytes(100000), randomBytes(c.later))});
    start(s->pickAndSend());
    start(r->acceptIncoming());
    EXPECT_EQ(s->phase(), Phase::failed) << c.what;
    EXPECT_EQ(s->statusText(), "文件发送中断") << c.what;
    EXPECT_EQ(p.a()->sentBinaryCount(), c.framesSent) << c.what;
    EXPECT_EQ(r->statusText(), "对方已取消传输") << c.what;
    EXPECT_TRUE(sent(*p.a(), "file_end").empty()) << c.what;
  }
}

TEST_F(FileChannelTest, EarlyFileDoneIsIgnored) {
  // Before the peer accepted.
  offer(pickedBytes("f.bin", randomBytes(300000)));
  const auto id = offeredId();
  pair.b()->sendText(dumpJson(control("file_done", id)));
  run();
  EXPECT_EQ(a->phase(), Phase::waitingForApproval);
  EXPECT_EQ(a.lastResult(), "等待接收端确认");

  // While the bytes are still on their way: no "file_end" has gone out.
  tarvo::testing::HeldMessages held;
  pair.a()->intercept(held.interceptor([](const DataChannelMessage& m) { return m.binary; }));
  accept();
  ASSERT_EQ(a->phase(), Phase::sending);
  pair.b()->sendText(dumpJson(control("file_done", id)));
  run();
  EXPECT_EQ(a->phase(), Phase::sending);
  EXPECT_NE(a->statusText(), "文件已安全送达");
  EXPECT_EQ(a.lastResult(), "传输中");

  // The real confirmation still completes it.
  pair.a()->intercept({});
  held.release(*pair.a());
  run();
  EXPECT_EQ(a->phase(), Phase::complete);
  EXPECT_EQ(a.lastResult(), "已送达");
}

TEST_F(FileChannelTest, InvalidWindowAcknowledgementsAreIgnored) {
  pair.b()->intercept(tarvo::testing::dropWhere([](const DataChannelMessage& m) {
    return tarvo::testing::isControl(m, "file_window_ack");
  }));
  offer(pickedBytes("f.bin", randomBytes(1000000)));
  const auto id = offeredId();
  accept();
  ASSERT_EQ(pair.a()->sentBinaryCount(), 16u);
  const auto ack = [&](const Json& next, const std::string& forId) {
    Json j = control("file_window_ack", forId);
    j["next_offset"] = next;
    pair.b()->inject(DataChannelMessage{false, dumpJson(j), {}});
    run();
  };
  ack(kWindow + 1, id);      // beyond what was sent
  ack(-1, id);               // below what was acknowledged
  ack(262144.0, id);         // not an integer
  ack("262144", id);         // not a number
  ack(kWindow, newTransferId());  // another transfer
  EXPECT_EQ(pair.a()->sentBinaryCount(), 16u);
  ack(kWindow, id);
  EXPECT_EQ(pair.a()->sentBinaryCount(), 32u);
  ack(100, id);  // below the acknowledged 262,144 now
  EXPECT_EQ(pair.a()->sentBinaryCount(), 32u);
}

// ---- picking and offering ----

TEST_F(FileChannelTest, PickingFailuresAndCancel) {
  PickedFile unreadable{"u.bin", 10, "", tarvo::testing::unreadableContent()};
  PickedFile tooBig = pickedBytes("big.iso", Bytes(10), 65536, 1073741825);
  PickedFile unsafe = pickedBytes("a\xe2\x80\xaegnp.exe", Bytes(10));
  PickedFile wrongSize = pickedBytes("w.bin", Bytes(10), 65536, 0);  // no size, no path: 0, then 10 bytes come
  const struct {
    const char* what;
    PickedFile file;
    const char* reason;
  } cases[] = {
      {"unsafe name", unsafe, "文件名无效"},
      {"over 1 GiB", tooBig, "文件超过 1 GiB 上限"},
      {"unreadable", unreadable, "无法读取所选文件"},
      {"longer than its size", wrongSize, "无法读取所选文件"},
  };
  for (const auto& c : cases) {
    offer(c.file);
    EXPECT_EQ(a->phase(), Phase::failed) << c.what;
    EXPECT_EQ(a->statusText(), c.reason) << c.what;
    EXPECT_FALSE(a->outgoingOffer()) << c.what;
  }
  EXPECT_TRUE(a->history().empty());
  EXPECT_TRUE(pair.a()->sentTexts().empty());

  // Nothing picked: back to idle, no history.
  a.files->pickNothing();
  start(a->pickAndSend());
  EXPECT_EQ(a->phase(), Phase::idle);
  EXPECT_EQ(a->statusText(), "文件通道已就绪");
  EXPECT_TRUE(a->history().empty());

  // Cancelled while the picker is open: the pick that comes later changes nothing.
  a.files->hold();
  a.files->pick(pickedBytes("late.bin", Bytes(5)));
  start(a->pickAndSend());
  EXPECT_EQ(a->statusText(), "选择文件…");
  a->cancel();
  a.files->release();
  run();
  EXPECT_EQ(a->phase(), Phase::idle);
  EXPECT_EQ(a->statusText(), "传输已取消");
  EXPECT_TRUE(pair.a()->sentTexts().empty());
}

TEST_F(FileChannelTest, CancelWhileWaitingForApproval) {
  offer(pickedBytes("f.bin", randomBytes(1000)));
  const auto id = offeredId();
  a->cancel();
  EXPECT_EQ(a->phase(), Phase::idle);
  EXPECT_EQ(a->statusText(), "传输已取消");
  EXPECT_EQ(a.lastResult(), "已取消");
  run();
  EXPECT_EQ(b->phase(), Phase::idle);
  EXPECT_EQ(b.lastResult(), "对方已取消");
  // A late acceptance of the cancelled offer does nothing.
  pair.b()->sendText(dumpJson(control("file_accept", id)));
  run();
  EXPECT_EQ(a->phase(), Phase::idle);
  EXPECT_EQ(pair.a()->sentBinaryCount(), 0u);
}

TEST_F(FileChannelTest, RejectedOffer) {
  offer(pickedBytes("f.bin", randomBytes(1000)));
  b->rejectIncoming();
  EXPECT_EQ(b->phase(), Phase::rejected);
  EXPECT_EQ(b->statusText(), "已拒绝文件");
  EXPECT_EQ(b.lastResult(), "已拒绝");
  run();
  EXPECT_EQ(a->phase(), Phase::rejected);
  EXPECT_EQ(a->statusText(), "对方拒绝接收");
  EXPECT_EQ(a.lastResult(), "对方已拒绝");
}

TEST_F(FileChannelTest, BusyPeerFailsTheOffer) {
  rawOffer("first.txt", 3, std::string(64, 'a'));
  ASSERT_EQ(b->phase(), Phase::offerReceived);
  const auto first = offeredId();
  offer(pickedBytes("second.bin", randomBytes(10)));
  const auto busy = sent(*pair.b(), "file_busy");
  ASSERT_EQ(busy.size(), 1u);
  ASSERT_FALSE(a->history().empty());
  EXPECT_EQ(busy[0]["transfer_id"], a->history().front().transferId);
  EXPECT_EQ(offeredId(), first);  // the first offer stays
  EXPECT_EQ(a->phase(), Phase::failed);
  EXPECT_EQ(a->statusText(), "对方正在处理另一个文件");
  EXPECT_EQ(a.lastResult(), "失败：对方正在处理另一个文件");
}

// However a transfer under way ends, both histories say how it ended, and no entry is left saying it is still
// under way, also after later transfers.
TEST_F(FileChannelTest, ATransferCutShortLeavesNoEntryUnderWay) {
  const auto noneOpen = [](const Side& s) {
    std::vector<std::string> open;
    for (const auto& e : s.channel->history()) {
      for (const char* r : {"等待接收端确认", "传输中", "等待确认", "接收中", "校验完成，待保存"}) {
        if (e.result == r) open.push_back(e.name + " " + e.result);
      }
    }
    return open;
  };
  const auto resultOf = [](const Side& s, const std::string& id) -> std::string {
    for (const auto& e : s.channel->history()) {
      if (e.transferId == id) return e.result;
    }
    return "(none)";
  };
  enum class Stage { offered, receiving };
  const auto nothing = [](DataChannelPair&) {};
  const struct {
    const char* how;
    Stage stage;
    std::function<void(DataChannelPair&)> end;  // the session's channel closes after it in any case
    const char* sender;
    const char* receiver;
  } endings[] = {
      {"offered, the channel closes", Stage::offered, nothing, "失败：文件通道已断开", "失败：文件通道已断开"},
      {"offered, both ends leave", Stage::offered,
       [this](DataChannelPair&) {
         b->unbind();
         a->unbind();
       },
       "失败：文件通道已断开", "失败：文件通道已断开"},
      {"offered, the sender cancels", Stage::offered,
       [this](DataChannelPair&) {
         a->cancel();
         run();
       },
       "已取消", "对方已取消"},
      {"offered, the acceptance cannot be sent", Stage::offered,
       [this](DataChannelPair& session) {
         session.b()->failSends(1);
         accept();
       },
       "失败：文件通道已断开", "失败：文件控制消息发送失败"},
      {"receiving, the channel closes", Stage::receiving, nothing, "失败：文件通道已断开", "失败：文件通道已断开"},
      {"receiving, the phone leaves", Stage::receiving, [this](DataChannelPair&) { b->unbind(); },
       "失败：文件通道已断开", "失败：文件通道已断开"},
      {"receiving, both ends leave", Stage::receiving,
       [this](DataChannelPair&) {
         a->unbind();
         b->unbind();
       },
       "失败：文件通道已断开", "失败：文件通道已断开"},
      {"receiving, the sender cancels", Stage::receiving,
       [this](DataChannelPair&) {
         a->cancel();
         run();
       },
       "已取消", "对方已取消"},
      {"receiving, the receiver cancels", Stage::receiving,
       [this](DataChannelPair&) {
         b->cancel();
         run();
       },
       "对方已取消", "已取消"},
      {"receiving, a staging write fails", Stage::receiving,
       [this](DataChannelPair& session) {
         // Files may not grow past 300,000 bytes: the next window's writes fail.
         rlimit saved{};
         ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
         const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
         rlimit small = saved;
         small.rlim_cur = 300000;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
         session.b()->intercept({});
         session.b()->sendText(dumpJson([&] {
           Json ack = control("file_window_ack", offeredId());
           ack["next_offset"] = kWindow;
           return ack;
         }()));
         run();
         ::setrlimit(RLIMIT_FSIZE, &saved);
         ::signal(SIGXFSZ, oldSignal);
       },
       "对方已取消", "失败：文件数据处理失败"},
  };
  for (const auto& c : endings) {
    SCOPED_TRACE(c.how);
    fs::remove_all(saveDir);
    fs::create_directory(saveDir);
    DataChannelPair session(time), next(time);
    make(a);
    make(b);
    a->bind(session.a(), true);
    b->bind(session.b(), true);
    offer(pickedBytes("big-mid.bin", randomBytes(600000)));
    const std::string id = offeredId();
    ASSERT_FALSE(id.empty());
    if (c.stage == Stage::receiving) {
      // The phone's acknowledgements are held back: the transfer stops mid-way.
      session.b()->intercept(tarvo::testing::dropWhere(
          [](const DataChannelMessage& m) { return tarvo::testing::isControl(m, "file_window_ack"); }));
      accept();
      ASSERT_EQ(b->phase(), Phase::receiving);
      ASSERT_EQ(b.lastResult(), "接收中");
      ASSERT_EQ(a.lastResult(), "传输中");
    }
    c.end(session);
    session.close();
    run();
    EXPECT_EQ(resultOf(a, id), c.sender);
    EXPECT_EQ(resultOf(b, id), c.receiver);
    EXPECT_EQ(noneOpen(a), std::vector<std::string>{});
    EXPECT_EQ(noneOpen(b), std::vector<std::string>{});
    EXPECT_TRUE(namesIn(stagingRoot).empty());

    // A later transfer, whole, in the next session: the cut one stays closed.
    a->unbind();
    b->unbind();
    a->bind(next.a(), true);
    b->bind(next.b(), true);
    offer(pickedBytes("small.bin", randomBytes(1000)));
    accept();
    save();
    EXPECT_EQ(b.lastResult(), "已保存");
    EXPECT_EQ(a.lastResult(), "已送达");
    EXPECT_EQ(resultOf(a, id), c.sender);
    EXPECT_EQ(resultOf(b, id), c.receiver);
    EXPECT_EQ(noneOpen(a), std::vector<std::string>{});
    EXPECT_EQ(noneOpen(b), std::vector<std::string>{});
  }
}

// The app quits (its channel shut down) with a transfer in each state: nothing stays under way, neither in its
// history nor in the stored one, its staging folder is gone, the phone hears of a transfer it still takes part
// in, and the channel takes no later session. A start after it finds nothing to close.
TEST_F(FileChannelTest, QuittingEndsWhatIsUnderWayAndStoresHowItEnded) {
  const auto storedOpen = [](const Side& s) {
    std::vector<std::string> open;
    for (const auto& e : decodeFileTransferHistory(s.keychain->entry(kFileTransferHistoryKey).value_or(""))) {
      for (const char* r : {"等待接收端确认", "传输中", "等待确认", "接收中", "校验完成，待保存"}) {
        if (e.result == r) open.push_back(e.name + " " + e.result);
      }
    }
    return open;
  };
  const auto storedResult = [](const Side& s, const std::string& id) -> std::string {
    for (const auto& e : decodeFileTransferHistory(s.keychain->entry(kFileTransferHistoryKey).value_or(""))) {
      if (e.transferId == id) return e.result;
    }
    return "(none)";
  };
  const auto resultOf = [](const Side& s, const std::string& id) -> std::string {
    for (const auto& e : s.channel->history()) {
      if (e.transferId == id) return e.result;
    }
    return "(none)";
  };
  const auto dropAcks = [](InMemoryDataChannel& end) {
    end.intercept(tarvo::testing::dropWhere(
        [](const DataChannelMessage& m) { return tarvo::testing::isControl(m, "file_window_ack"); }));
  };
  // The Mac is `b`, the phone `a`. Each stage gives the transfer's id.
  const Bytes big = randomBytes(600000, 3);
  const struct {
    const char* stage;
    std::function<std::string(DataChannelPair&)> reach;
    const char* mac;     // its entry after the quit
    const char* phone;   // the phone's entry after it
    bool toldPhone;      // "file_cancel" sent
  } stages[] = {
      {"an offer waits for the user", [&](DataChannelPair&) {
         offer(pickedBytes("big-mid.bin", big));
         return offeredId();
       }, "失败：文件通道已断开", "对方已取消", true},
      {"receiving mid-way", [&](DataChannelPair& session) {
         offer(pickedBytes("big-mid.bin", big));
         dropAcks(*session.b());
         accept();
         EXPECT_EQ(b->phase(), Phase::receiving);
         EXPECT_TRUE(b->stagingFolder().has_value());
         return offeredId();
       }, "失败：文件通道已断开", "对方已取消", true},
      {"a verified file waits to be saved", [&](DataChannelPair&) {
         offer(pickedBytes("photo.jpg", big));
         accept();
         b.folders->cancel();
         start(b->saveReceived());
         EXPECT_EQ(b->statusText(), "文件已校验，等待保存");
         return offeredId();
       }, "已取消", "已送达", false},
      {"a verified file waits, its phone gone", [&](DataChannelPair& session) {
         offer(pickedBytes("photo.jpg", big));
         accept();
         const auto id = offeredId();
         session.close();
         run();
         b->unbind();
         EXPECT_TRUE(b->receivedFile().has_value());
         return id;
       }, "已取消", "已送达", false},
      {"a verified file waits in the open folder picker", [&](DataChannelPair&) {
         offer(pickedBytes("photo.jpg", big));
         accept();
         b.folders->hold();
         b.folders->pick(saveDir);
         start(b->saveReceived());
         EXPECT_TRUE(b.folders->open());
         return offeredId();
       }, "已取消", "已送达", false},
      {"the Mac's offer waits for the phone", [&](DataChannelPair&) {
         b.files->pick(pickedBytes("notes.txt", big));
         start(b->pickAndSend());
         EXPECT_EQ(b->phase(), Phase::waitingForApproval);
         return b->outgoingOffer()->transferId;
       }, "失败：文件通道已断开", "对方已取消", true},
      {"sending mid-way", [&](DataChannelPair& session) {
         b.files->pick(pickedBytes("notes.txt", big));
         start(b->pickAndSend());
         dropAcks(*session.a());
         start(a->acceptIncoming());
         EXPECT_EQ(b->phase(), Phase::sending);
         return b->outgoingOffer()->transferId;
       }, "失败：文件通道已断开", "对方已取消", true},
      {"nothing under way, the last file saved", [&](DataChannelPair&) {
         offer(pickedBytes("photo.jpg", randomBytes(1000)));
         accept();
         const auto id = offeredId();
         save();
         return id;
       }, "已保存", "已送达", false},
  };
  for (const auto& c : stages) {
    SCOPED_TRACE(c.stage);
    fs::remove_all(saveDir);
    fs::create_directory(saveDir);
    DataChannelPair session(time), later(time);
    make(a);
    make(b);
    a->bind(session.a(), true);
    b->bind(session.b(), true);
    const std::string id = c.reach(session);
    ASSERT_FALSE(id.empty());
    const auto cancels = sent(*session.b(), "file_cancel").size();

    // The quit ends once the keychain has taken what it changed in the history.
    const bool changes = resultOf(b, id) != c.mac;
    b.keychain->hold();
    start(b->shutdown());
    EXPECT_EQ(tasks.back().done(), !changes) << "ended before the history was stored";
    b.keychain->release();
    run();
    ASSERT_TRUE(tasks.back().done());
    EXPECT_EQ(resultOf(b, id), c.mac);
    EXPECT_EQ(storedResult(b, id), c.mac) << "stored when the quit has ended";
    EXPECT_EQ(storedOpen(b), std::vector<std::string>{});
    EXPECT_EQ(resultOf(a, id), c.phone);
    EXPECT_EQ(sent(*session.b(), "file_cancel").size(), cancels + (c.toldPhone ? 1 : 0));
    EXPECT_EQ(b->phase(), Phase::idle);
    EXPECT_EQ(b->statusText(), "");
    EXPECT_FALSE(b->receivedFile());
    EXPECT_EQ(stagingIn(stagingRoot), std::vector<std::string>{});

    // What still comes changes nothing: a folder picked late, a second quit, the next session's channel.
    b.folders->release();
    run();
    EXPECT_TRUE(namesIn(saveDir).empty() || std::string(c.mac) == "已保存");
    start(b->shutdown());
    EXPECT_EQ(resultOf(b, id), c.mac);
    b->bind(later.b(), true);
    run();
    EXPECT_EQ(later.b()->state(), DataChannelState::closed);
    EXPECT_FALSE(b->isAvailable());

    // The next start over the same keychain finds nothing under way and changes nothing.
    const auto stored = b.keychain->entry(kFileTransferHistoryKey);
    b.channel.reset();
    make(b);
    FileTransferRun restart(stagingRoot, *b->historyModel());
    run();
    EXPECT_EQ(resultOf(b, id), c.mac);
    EXPECT_EQ(b.keychain->entry(kFileTransferHistoryKey), stored);
  }
}

// ---- a hand-driven peer against the receiving side ----

TEST_F(FileChannelTest, SecondOfferWhileTheFirstWaitsIsAnsweredBusy) {
  const auto first = rawOffer("a.txt", 5, std::string(64, 'a'));
  const auto second = rawOffer("b.txt", 5, std::string(64, 'b'));
  const auto busy = sent(*pair.b(), "file_busy");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0]["transfer_id"], second);
  EXPECT_EQ(offeredId(), first);
  EXPECT_EQ(b->phase(), Phase::offerReceived);
}

TEST_F(FileChannelTest, MalformedOrOversizedMessagesAreIgnored) {
  const std::string sha(64, 'a');
  Json badName = FileTransferOffer{newTransferId(), "x", 1, sha}.toJson();
  badName["name"] = "../etc/passwd";
  Json bidiName = badName;
  bidiName["name"] = "photo\xe2\x80\xaegpj.exe";
  Json tooBig = FileTransferOffer{newTransferId(), "x", 1, sha}.toJson();
  tooBig["size"] = 1073741825;
  for (const Json& m : {badName, bidiName, tooBig, Json::array(), Json("file_offer")}) rawText(m);
  pair.a()->sendText("{not json");
  pair.a()->sendText("");
  run();
  EXPECT_EQ(b->phase(), Phase::idle);
  EXPECT_TRUE(pair.b()->sentTexts().empty());
  EXPECT_TRUE(b->history().empty());

  // 4,096 UTF-16 units are read, 4,097 are not, whatever their UTF-8 length.
  const auto padded = [&](std::size_t units) {
    Json j = FileTransferOffer{newTransferId(), "文件.txt", 1, sha}.toJson();
    std::string note;
    for (int i = 0; i < 1500; ++i) note += "文";  // 4,500 bytes, 1,500 units
    j["note"] = note;
    const std::string text = dumpJson(j);
    return text + std::string(units - text::utf16Units(text), ' ');
  };
  pair.a()->sendText(padded(4097));
  run();
  EXPECT_EQ(b->phase(), Phase::idle);
  const std::string exact = padded(4096);
  EXPECT_GT(exact.size(), 4096u);
  pair.a()->sendText(exact);
  run();
  EXPECT_EQ(b->phase(), Phase::offerReceived);
}

TEST_F(FileChannelTest, ChunkBeforeAcceptanceIsIgnored) {
  const auto id = rawOffer("a.txt", 5, std::string(64, 'a'));
  rawChunk(id, 0, Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(b->phase(), Phase::offerReceived);
  EXPECT_TRUE(pair.b()->sentTexts().empty());
}

TEST_F(FileChannelTest, HostileChunksAndEndings) {
  const Bytes content = randomBytes(1000000);
  const auto sha = sha256Of(content);
  const auto payload = [&](std::int64_t offset, std::size_t n) {
    return Bytes(content.begin() + offset, content.begin() + offset + static_cast<std::int64_t>(n));
  };
  const struct {
    const char* what;
    std::function<void(const std::string& id)> peer;
    const char* reason;
  } cases[] = {
      {"offset ahead", [&](const std::string& id) { rawChunk(id, 16384, payload(16384, 16384)); },
       "文件数据顺序或长度无效"},
      {"negative offset",
       [&](const std::string& id) {
         Bytes frame = FileTransferChunk{id, 0, payload(0, 10)}.encode();
         frame[22] = 0xFF;
         pair.a()->sendBinary(frame);
         run();
       },
       "文件数据顺序或长度无效"},
      {"end one byte short",
       [&](const std::string& id) {
         for (std::int64_t at = 0; at < 999999; at += 16384) {
           rawChunk(id, at, payload(at, static_cast<std::size_t>(std::min<std::int64_t>(16384, 999999 - at))));
         }
         rawText(control("file_end", id));
       },
       "文件提前结束，已丢弃"},
      {"more than offered",
       [&](const std::string& id) {
         for (std::int64_t at = 0; at < 999999; at += 16384) {
           rawChunk(id, at, payload(at, static_cast<std::size_t>(std::min<std::int64_t>(16384, 999999 - at))));
         }
         rawChunk(id, 999999, Bytes{1, 2});
       },
       "文件数据顺序或长度无效"},
  };
  for (const auto& c : cases) {
    const auto id = rawOffer("h.bin", 1000000, sha);
    accept();
    ASSERT_EQ(b->phase(), Phase::receiving) << c.what;
    const auto staging = *b->stagingFolder();
    c.peer(id);
    EXPECT_EQ(b->phase(), Phase::failed) << c.what;
    EXPECT_EQ(b->statusText(), c.reason) << c.what;
    EXPECT_FALSE(fs::exists(staging)) << c.what;
  }
  // 1,000,000 bytes in full frames: acknowledgements at 262,144, 524,288 and 786,432 only.
  std::vector<std::int64_t> acks;
  for (const auto& ack : sent(*pair.b(), "file_window_ack")) acks.push_back(ack["next_offset"].get<std::int64_t>());
  EXPECT_EQ(acks, (std::vector<std::int64_t>{262144, 524288, 786432, 262144, 524288, 786432}));
}

TEST_F(FileChannelTest, ZeroByteOfferVerifiesTheEmptyDigest) {
  const auto id = rawOffer("empty.txt", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  accept();
  EXPECT_EQ(b->progress(), 1.0);
  rawText(control("file_end", id));
  EXPECT_EQ(b->phase(), Phase::received);
  save();
  EXPECT_EQ(fs::file_size(saveDir + "/empty.txt"), 0u);
}

TEST_F(FileChannelTest, PeerCancelRemovesTheVerifiedFile) {
  const Bytes content = randomBytes(5000);
  const auto id = rawOffer("v.bin", 5000, sha256Of(content));
  accept();
  rawChunk(id, 0, content);
  rawText(control("file_end", id));
  ASSERT_EQ(b->phase(), Phase::received);
  const auto staged = *b->receivedFile();
  EXPECT_TRUE(fs::exists(staged));
  rawText(control("file_cancel", id));
  EXPECT_EQ(b->phase(), Phase::idle);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(namesIn(stagingRoot).empty());
}

// ---- saving ----

TEST_F(FileChannelTest, SavingPicksAFreeNameAndCanBeRetried) {
  const Bytes content = randomBytes(70000);
  std::ofstream(saveDir + "/report.pdf") << "old";
  std::ofstream(saveDir + "/report (1).pdf") << "older";
  offer(pickedBytes("report.pdf", content));
  accept();

  b.folders->cancel();
  start(b->saveReceived());
  EXPECT_EQ(b->phase(), Phase::received);
  EXPECT_EQ(b->statusText(), "文件已校验，等待保存");
  ASSERT_TRUE(b->receivedFile());

  save();
  EXPECT_EQ(b->statusText(), "已保存：" + saveDir + "/report (2).pdf");
  EXPECT_EQ(readFileBytes(saveDir + "/report (2).pdf"), content);
  EXPECT_EQ(namesIn(saveDir), (std::vector<std::string>{"report (1).pdf", "report (2).pdf", "report.pdf"}));
  const Bytes old = readFileBytes(saveDir + "/report.pdf");
  EXPECT_EQ(std::string(old.begin(), old.end()), "old");
}

TEST_F(FileChannelTest, WriteFailureRemovesTheDestinationAndKeepsTheStagedFile) {
  const Bytes content = randomBytes(200000);
  offer(pickedBytes("big.bin", content));
  accept();
  ASSERT_EQ(b->phase(), Phase::received);

  // Files may not grow past 50,000 bytes: the copy fails after the destination exists.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 50000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldSignal);

  EXPECT_EQ(b->phase(), Phase::received);
  EXPECT_EQ(b->statusText(), "保存失败，请重试");
  EXPECT_TRUE(namesIn(saveDir).empty());
  ASSERT_TRUE(b->receivedFile());
  EXPECT_TRUE(fs::exists(*b->receivedFile()));

  save();
  EXPECT_EQ(b->statusText(), "已保存：" + saveDir + "/big.bin");
  EXPECT_EQ(readFileBytes(saveDir + "/big.bin"), content);
}

// ---- a verified file outlives its session ----

// The phone leaves once its file is sent, while the folder picker is still open. However the session ends,
// the verified file stays staged and the folder then picked gets it, byte for byte.
TEST_F(FileChannelTest, AVerifiedFileOutlivesTheSessionThatCarriedIt) {
  const struct {
    const char* how;
    std::function<void(DataChannelPair& session, DataChannelPair& next, FileTransferChannel& mac)> end;
    bool availableAfter;
  } endings[] = {
      {"the channel closes", [&](DataChannelPair& p, DataChannelPair&, FileTransferChannel&) { p.close(); run(); },
       false},
      {"unbound", [](DataChannelPair&, DataChannelPair&, FileTransferChannel& mac) { mac.unbind(); }, false},
      {"closed, then unbound",
       [&](DataChannelPair& p, DataChannelPair&, FileTransferChannel& mac) {
         p.close();
         run();
         mac.unbind();
       },
       false},
      {"the next session bound",
       [&](DataChannelPair& p, DataChannelPair& next, FileTransferChannel& mac) {
         p.close();
         run();
         mac.unbind();
         mac.bind(next.b(), true);
       },
       true},
      {"a send lost as it ends",
       [&](DataChannelPair& p, DataChannelPair&, FileTransferChannel& mac) {
         p.b()->failSends();  // the phone's next offer is answered busy into a failing channel
         p.a()->sendText(dumpJson(FileTransferOffer{newTransferId(), "n.txt", 1, std::string(64, 'a')}.toJson()));
         run();
         mac.unbind();
       },
       false},
  };
  const Bytes content = randomBytes(1 << 20, 11);
  int n = 0;
  for (const auto& c : endings) {
    SCOPED_TRACE(c.how);
    DataChannelPair p(time), next(time);
    Side phone, mac;
    make(phone);
    make(mac);
    phone->bind(p.a(), true);
    mac->bind(p.b(), true);
    phone.files->pick(pickedBytes("photo.jpg", content));
    start(phone->pickAndSend());
    start(mac->acceptIncoming());
    ASSERT_EQ(mac->phase(), Phase::received) << mac->statusText();
    const std::string staged = *mac->receivedFile();

    const std::string into = tmp / ("into-" + std::to_string(n++));
    fs::create_directory(into);
    mac.folders->hold();
    mac.folders->pick(into);
    start(mac->saveReceived());
    ASSERT_TRUE(mac.folders->open());
    c.end(p, next, *mac);

    EXPECT_EQ(mac->phase(), Phase::received);
    EXPECT_EQ(mac->statusText(), "文件已校验，等待保存");
    EXPECT_EQ(mac.lastResult(), "校验完成，待保存");
    EXPECT_EQ(mac->receivedFile(), staged);
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(mac->isAvailable(), c.availableAfter);

    mac.folders->release();
    run();
    EXPECT_EQ(mac->phase(), Phase::complete);
    EXPECT_EQ(mac->statusText(), "已保存：" + into + "/photo.jpg");
    EXPECT_EQ(mac.lastResult(), "已保存");
    const Bytes saved = readFileBytes(into + "/photo.jpg");
    EXPECT_EQ(saved.size(), content.size());
    EXPECT_EQ(sha256Of(saved), sha256Of(content));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(mac->receivedFile());
  }
  EXPECT_TRUE(namesIn(stagingRoot).empty());
}

// Picker cancelled, then the session gone: the file waits through the next session (whose offers are answered
// busy) until it is saved, cancelled, or a new transfer replaces it.
TEST_F(FileChannelTest, AVerifiedFileWaitsUntilSavedCancelledOrReplaced) {
  const Bytes content = randomBytes(300000, 5);
  const auto received = [&](DataChannelPair& p, Side& phone, Side& mac) {
    phone->bind(p.a(), true);
    mac->bind(p.b(), true);
    phone.files->pick(pickedBytes("notes.txt", content));
    start(phone->pickAndSend());
    start(mac->acceptIncoming());
    ASSERT_EQ(mac->phase(), Phase::received);
    mac.folders->cancel();
    start(mac->saveReceived());
    p.close();
    run();
    mac->unbind();
    ASSERT_TRUE(mac->receivedFile());
  };
  const struct {
    const char* what;
    std::function<void(Side& mac, DataChannelPair& next, Side& nextPhone)> act;
    Phase after;
    const char* status;
    const char* result;
    const char* notesResult;
    bool saved;
  } cases[] = {
      {"saved", [&](Side& mac, DataChannelPair&, Side&) { mac.folders->pick(saveDir); start(mac->saveReceived()); },
       Phase::complete, nullptr, "已保存", "已保存", true},
      {"cancelled", [](Side& mac, DataChannelPair&, Side&) { mac->cancel(); }, Phase::idle, "传输已取消", "已取消",
       "已取消", false},
      {"replaced by a file sent", [&](Side& mac, DataChannelPair&, Side& nextPhone) {
         mac.files->pick(pickedBytes("reply.txt", randomBytes(10)));
         start(mac->pickAndSend());
         start(nextPhone->acceptIncoming());
       },
       Phase::complete, "文件已安全送达", "已送达", "已取消", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(saveDir);
    fs::create_directory(saveDir);
    DataChannelPair p(time), next(time);
    Side phone, mac, nextPhone;
    make(phone);
    make(mac);
    make(nextPhone);
    ASSERT_NO_FATAL_FAILURE(received(p, phone, mac));
    const std::string staged = *mac->receivedFile();

    // The next session: its offer is answered busy while the file waits.
    mac->bind(next.b(), true);
    nextPhone->bind(next.a(), true);
    EXPECT_EQ(mac->phase(), Phase::received);
    EXPECT_TRUE(mac->isAvailable());
    nextPhone.files->pick(pickedBytes("other.txt", randomBytes(10)));
    start(nextPhone->pickAndSend());
    EXPECT_EQ(nextPhone->statusText(), "对方正在处理另一个文件");
    EXPECT_EQ(mac->receivedFile(), staged);

    c.act(mac, next, nextPhone);
    EXPECT_EQ(mac->phase(), c.after);
    if (c.status) {
      EXPECT_EQ(mac->statusText(), c.status);
    }
    EXPECT_EQ(mac.lastResult(), c.result);
    // The waiting file's own entry ends too.
    const auto history = mac->history();
    const auto notes = std::find_if(history.begin(), history.end(),
                                    [](const FileTransferHistoryEntry& e) { return e.name == "notes.txt"; });
    ASSERT_NE(notes, history.end());
    EXPECT_EQ(notes->result, c.notesResult);
    EXPECT_FALSE(mac->receivedFile());
    EXPECT_FALSE(fs::exists(staged));
    if (c.saved) {
      EXPECT_EQ(readFileBytes(saveDir + "/notes.txt"), content);
    } else {
      EXPECT_TRUE(namesIn(saveDir).empty());
    }
  }
}

// The send picker opened while a verified file waits: a pick that ends without an offer (cancelled, again, a
// file that cannot be offered, the session gone under the picker) leaves that file as it was, saveable, with
// its status and history.
TEST_F(FileChannelTest, APickThatOffersNothingLeavesAWaitingFileAsItWas) {
  const Bytes content = randomBytes(70000, 3);
  offer(pickedBytes("kept.bin", content));
  accept();
  ASSERT_EQ(b->phase(), Phase::received);
  const std::string staged = *b->receivedFile();
  const auto texts = pair.b()->sentTexts().size();
  const struct {
    const char* what;
    std::function<void()> pick;
    const char* status;  // nullptr: the one before the picker
  } picks[] = {
      {"cancelled", [&] { b.files->pickNothing(); start(b->pickAndSend()); }, nullptr},
      {"cancelled again", [&] { b.files->pickNothing(); start(b->pickAndSend()); }, nullptr},
      {"an unsafe name",
       [&] {
         b.files->pick(pickedBytes("a\xe2\x80\xaegnp.exe", Bytes(10)));
         start(b->pickAndSend());
       },
       "文件名无效"},
      {"over 1 GiB",
       [&] {
         b.files->pick(pickedBytes("big.iso", Bytes(10), 65536, 1073741825));
         start(b->pickAndSend());
       },
       "文件超过 1 GiB 上限"},
      {"unreadable",
       [&] {
         b.files->pick(PickedFile{"u.bin", 10, "", tarvo::testing::unreadableContent()});
         start(b->pickAndSend());
       },
       "无法读取所选文件"},
      {"cancelled once more", [&] { b.files->pickNothing(); start(b->pickAndSend()); }, nullptr},
      {"the session gone under the picker",
       [&] {
         b.files->hold();
         b.files->pick(pickedBytes("late.bin", Bytes(5)));
         start(b->pickAndSend());
         EXPECT_EQ(b->statusText(), "选择文件…");
         b->unbind();
         b.files->release();
         run();
       },
       "文件已校验，等待保存"},
      {"the channel closed under the picker",
       [&] {
         DataChannelPair other(time);
         b->bind(other.b(), true);
         b.files->hold();
         b.files->pickNothing();
         start(b->pickAndSend());
         other.close();
         run();
         b.files->release();
         run();
       },
       "文件已校验，等待保存"},
  };
  for (const auto& p : picks) {
    SCOPED_TRACE(p.what);
    const std::string before = b->statusText();
    p.pick();
    EXPECT_EQ(b->phase(), Phase::received);
    EXPECT_EQ(b->statusText(), p.status ? std::string(p.status) : before);
    EXPECT_EQ(b->receivedFile(), staged);
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_FALSE(b->busy());
    ASSERT_EQ(b->history().size(), 1u);
    EXPECT_EQ(b.lastResult(), "校验完成，待保存");
  }
  EXPECT_EQ(pair.b()->sentTexts().size(), texts) << "the pick told the phone something";
  save();
  EXPECT_EQ(b->phase(), Phase::complete);
  EXPECT_EQ(readFileBytes(saveDir + "/kept.bin"), content);
  EXPECT_EQ(b.lastResult(), "已保存");
}

// A verified file that is no longer there when the folder is picked: the save says so, in the status and the
// history, and lets the file go; the channel takes the next offer.
TEST_F(FileChannelTest, ASaveOfAFileThatIsGoneSaysSo) {
  const struct {
    const char* what;
    std::function<void(const std::string& staged)> meanwhile;
    const char* result;
  } cases[] = {
      {"staged file removed", [](const std::string& staged) { fs::remove(staged); }, "失败：接收的文件已不存在，无法保存"},
      {"staging folder removed", [](const std::string& staged) { fs::remove_all(fs::path(staged).parent_path()); },
       "失败：接收的文件已不存在，无法保存"},
      {"staged file cut short", [](const std::string& staged) { fs::resize_file(staged, 1000); },
       "失败：接收的文件已不存在，无法保存"},
      {"cancelled by the phone", [&](const std::string&) { rawText(control("file_cancel", offeredId())); },
       "对方已取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(pickedBytes("gone.bin", randomBytes(70000)));
    accept();
    ASSERT_EQ(b->phase(), Phase::received);
    const std::string staged = *b->receivedFile();
    b.folders->hold();
    b.folders->pick(saveDir);
    start(b->saveReceived());
    c.meanwhile(staged);
    b.folders->release();
    run();
    EXPECT_EQ(b->statusText(), "接收的文件已不存在，无法保存");
    EXPECT_EQ(b.lastResult(), c.result);
    EXPECT_FALSE(b->busy());
    EXPECT_FALSE(b->receivedFile());
    EXPECT_TRUE(namesIn(saveDir).empty());
    EXPECT_TRUE(namesIn(stagingRoot).empty());
  }
  offer(pickedBytes("next.bin", randomBytes(10)));
  EXPECT_EQ(b->phase(), Phase::offerReceived);
}

// ---- the shared history ----

TEST_F(FileChannelTest, ChannelsOfTheAppShareOneHistory) {
  auto keychain = std::make_shared<InMemorySecureStore>();
  // The publisher's channel and the viewer's, each taking the app's history by default, each with its peer.
  const auto appChannel = [&](Side& s) {
    auto d = dependencies(s);
    d.secureStore = keychain;
    s.channel = std::make_unique<FileTransferChannel>(std::move(d));
  };
  DataChannelPair toPhone(time), fromMac(time);
  Side publisher, viewer, phone, mac;
  appChannel(publisher);
  appChannel(viewer);
  make(phone);
  make(mac);
  publisher->bind(toPhone.a(), true);
  phone->bind(toPhone.b(), true);
  viewer->bind(fromMac.a(), true);
  mac->bind(fromMac.b(), true);
  EXPECT_EQ(publisher->historyModel(), viewer->historyModel());

  int viewerChanges = 0;
  const auto sub = viewer->listen([&] { ++viewerChanges; });
  publisher.files->pick(pickedBytes("out.txt", randomBytes(10)));
  start(publisher->pickAndSend());
  start(phone->acceptIncoming());
  EXPECT_GT(viewerChanges, 0);  // the viewer hears the publisher's records
  mac.files->pick(pickedBytes("in.txt", randomBytes(20)));
  start(mac->pickAndSend());
  start(viewer->acceptIncoming());
  viewer.folders->pick(saveDir);
  start(viewer->saveReceived());

  std::vector<std::string> results;
  for (const auto& e : viewer->history()) results.push_back(e.name + " " + e.result);
  EXPECT_EQ(results, (std::vector<std::string>{"in.txt 已保存", "out.txt 已送达"}));

  // After a restart both entries are there.
  tasks.clear();
  publisher.channel.reset();
  viewer.channel.reset();
  FileTransferHistoryModel restarted(std::make_shared<SecureFileTransferHistoryStore>(keychain), &time);
  ASSERT_EQ(restarted.entries().size(), 2u);
  EXPECT_EQ(restarted.entries()[0].result, "已保存");
  EXPECT_EQ(restarted.entries()[1].result, "已送达");

  // Clearing on either channel clears the one list, and both hear it.
  Side first, second;
  appChannel(first);
  appChannel(second);
  EXPECT_EQ(second->history().size(), 2u);
  int secondChanges = 0;
  const auto sub2 = second->listen([&] { ++secondChanges; });
  start(first->clearHistory());
  EXPECT_TRUE(second->history().empty());
  EXPECT_EQ(secondChanges, 1);
  EXPECT_EQ(keychain->entry(kFileTransferHistoryKey), "[]");
}

TEST(FileTransferSize, Texts) {
  const struct {
    std::int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 KiB"},          {511, "0 KiB"},          {512, "1 KiB"},          {1535, "1 KiB"},
      {1536, "2 KiB"},       {1048575, "1024 KiB"},   {1048576, "1.0 MiB"},    {1101004, "1.0 MiB"},
      {1101005, "1.1 MiB"},  {1572864, "1.5 MiB"},    {20971520, "20.0 MiB"},  {1073741824, "1024.0 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTransferSize(c.bytes), c.want) << c.bytes;
}

// What the offer dialogs, the file panel and the histories show: KiB rounded up, MiB as printf rounds.
TEST(FileTransferSize, ShownTexts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 KiB"},         {1, "1 KiB"},         {1500, "2 KiB"},         {1048575, "1024 KiB"},
      {1048576, "1.0 MiB"}, {1572864, "1.5 MiB"}, {1310720, "1.2 MiB"},    {30670848, "29.2 MiB"},
      {-5, "0 KiB"},        {1101005, "1.1 MiB"}, {1073741824, "1024.0 MiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(transferSizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace tarvo
