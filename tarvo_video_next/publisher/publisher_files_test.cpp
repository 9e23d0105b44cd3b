// The Mac's file channel across the end of the session that carried a file. The phone (a file channel on the
// far end of the session's "tarvo-files-v2") sends a file; the Mac accepts and verifies it and opens its
// folder picker; the phone leaves before a folder is picked. The publisher's session ends as it does for any
// phone that leaves, and the folder picked afterwards still gets the file.

#include <cstdio>
#include <filesystem>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "testing/video/publisher_session_fixture.hpp"
#include "testing/video/scripted_pickers.hpp"

namespace tarvo {
namespace publisher_files {
namespace {

using namespace publisher_test;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::readFileBytes;
using testing::sha256Of;

class PublisherFilesTest : public PublisherSessionTest {
 protected:
  PublisherFilesTest() { folderPicker = folders; }

  // The phone's own file channel, bound to the far end of the session's file channel.
  std::unique_ptr<FileTransferChannel> phoneFiles() {
    FileTransferChannel::Dependencies d;
    d.filePicker = phonePicker;
    d.history = std::make_shared<FileTransferHistoryModel>(
        std::make_shared<SecureFileTransferHistoryStore>(std::make_shared<InMemorySecureStore>()), &time);
    d.clock = &time;
    d.timers = &time;
    d.tempFolder = folder.path();
    auto channel = std::make_unique<FileTransferChannel>(std::move(d));
    channel->bind(phone(kFiles), true);
    return channel;
  }

  std::shared_ptr<testing::ScriptedFolderPicker> folders = std::make_shared<testing::ScriptedFolderPicker>();
  std::shared_ptr<testing::ScriptedFilePicker> phonePicker = std::make_shared<testing::ScriptedFilePicker>();
};

TEST_F(PublisherFilesTest, AFileReceivedIsSavedAfterThePhoneLeft) {
  const struct {
    const char* how;
    bool channelsCloseFirst;  // the phone's association goes before the relay's word
  } leavings[] = {{"the relay says the phone left", false}, {"the channels close, then the relay's word", true}};
  const Bytes content = testing::randomBytes(1 << 20, 50);
  int n = 0;
  for (const auto& c : leavings) {
    SCOPED_TRACE(c.how);
    opener.attempts.clear();
    online();
    share();
    FileTransferChannel& mac = publisher->fileTransfer();
    auto phoneSide = phoneFiles();
    ASSERT_TRUE(until([&] { return mac.isAvailable() && phoneSide->isAvailable(); }));

    phonePicker->pick(testing::pickedBytes("IMG_0001.HEIC", content));
    tasks.start(phoneSide->pickAndSend());
    ASSERT_TRUE(until([&] { return mac.phase() == FileTransferPhase::offerReceived; })) << mac.statusText();
    tasks.start(mac.acceptIncoming());
    ASSERT_TRUE(until([&] { return mac.phase() == FileTransferPhase::received; })) << mac.statusText();
    ASSERT_TRUE(until([&] { return phoneSide->phase() == FileTransferPhase::complete; })) << phoneSide->statusText();

    // The folder picker opens; the phone, its file delivered, leaves.
    const std::string into = folder / ("picked-" + std::to_string(n++));
    std::filesystem::create_directory(into);
    folders->hold();
    folders->pick(into);
    tasks.start(mac.saveReceived());
    ASSERT_TRUE(until([&] { return folders->open(); }));
    if (c.channelsCloseFirst) peer()->closeChannels();
    deliver(R"({"type":"peer_left"})");
    ASSERT_TRUE(until([&] { return publisher->status() == "在线，等待手机连接"; })) << publisher->status();
    expectNothingRunning();
    EXPECT_FALSE(mac.isAvailable());
    EXPECT_EQ(mac.phase(), FileTransferPhase::received) << toString(mac.phase());
    EXPECT_EQ(mac.statusText(), "文件已校验，等待保存");
    ASSERT_TRUE(mac.receivedFile());
    EXPECT_TRUE(std::filesystem::exists(*mac.receivedFile()));

    folders->release();
    ASSERT_TRUE(until([&] { return mac.phase() == FileTransferPhase::complete; })) << mac.statusText();
    const std::string saved = into + "/IMG_0001.HEIC";
    EXPECT_EQ(mac.statusText(), "已保存：" + saved);
    EXPECT_EQ(mac.history().front().result, "已保存");
    const Bytes bytes = readFileBytes(saved);
    EXPECT_EQ(bytes.size(), content.size());
    EXPECT_EQ(sha256Of(bytes), sha256Of(content));
    std::printf("[ %s ] sent %zu bytes, SHA-256 %s\n[ %s ] saved %zu bytes, SHA-256 %s\n", c.how, content.size(),
                sha256Of(content).c_str(), c.how, bytes.size(), sha256Of(bytes).c_str());
    phoneSide.reset();
    stopAndForget();
  }
}

}  // namespace
}  // namespace publisher_files
}  // namespace tarvo
