// A file from the phone to the Mac over the WebRTC stack, inside the test program's private network: the
// publisher online on a fake relay over TLS and the phone a test viewer answering through the same relay. The
// phone sends its file and leaves while the Mac's folder picker is still open; the folder picked after the
// session ended gets the file. Real time throughout.

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/json_literal.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/relay_session_broker.hpp"
#include "testing/video/scripted_pickers.hpp"
#include "testing/video/temp_folder.hpp"
#include "testing/video/test_viewer.hpp"

namespace tarvo {
namespace files_loopback {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::Bytes;
using testing::spinUntil;

std::string sha256Of(const Bytes& bytes) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return korvel::common::to_hex(std::span<const std::uint8_t>(digest, length));
}

std::shared_ptr<FileTransferHistoryModel> history(const std::shared_ptr<SecureStore>& store, const Clock& clock,
                                                  const char* key) {
  return std::make_shared<FileTransferHistoryModel>(std::make_shared<SecureFileTransferHistoryStore>(store, key),
                                                    &clock);
}

class PublisherFilesLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_PRIVATE_NETWORK();
    if (const auto why = gst::gstMediaUnavailable()) GTEST_SKIP() << *why;
    testing::runNow(credentials->writeDeviceCredentials({"acct-1", "dev-1", "dt-secret"}));
    relay = std::make_unique<testing::FakeSignalRelay>(testing::testAuthority());
    relay->registerDevice({"acct-1", "dev-1", "dt-secret", testing::runNow(identity->publicKeyBase64())});
    broker = std::make_unique<testing::RelaySessionBroker>(*relay);
    gst::GstPeerOptions media;
    media.localAddresses = {"127.0.0.1"};
    peers = gst::makeGstPeerConnectionFactory(media);

    PublisherEnvironment env;
    env.desktop = desktop;
    env.connect = relay->channelFactory();
    env.diagnosticFolder = folder.path();
    env.fileTransfer.tempFolder = folder.path();
    env.fileTransfer.folderPicker = macFolders;
    env.fileTransfer.history = history(keychain, clock, "publisher.file_transfer_history");
    env.peers = peers;
    env.capture = std::make_shared<CaptureProvider>(CaptureProviderOptions{});
    publisher = std::make_unique<Publisher>(std::move(env));
    publisher->bindDeviceAuth(identity, credentials);
    tasks.start(publisher->startV2(relay->signalUrl(), std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return publisher->status() == "在线，等待手机连接"; })) << publisher->status();
    broker->attachPublisher(relay->connectionsAccepted());

    testing::TestViewerOptions options;
    options.peers = peers;
    options.connect = relay->channelFactory();
    options.signalUrl = relay->signalUrl();
    options.files.tempFolder = folder.path();
    options.files.filePicker = phonePicker;
    options.files.history = history(keychain, clock, "phone.file_transfer_history");
    phone = await(testing::TestViewer::open(options));
    ASSERT_TRUE(spinUntil([&] { return relay->connectionsAccepted() == 2; }));
    broker->attachViewer(2);
  }
  void TearDown() override {
    if (publisher) await(publisher->stop());
    phone.reset();
    tasks.clear();
    publisher.reset();
    testing::flushDeferredDeletes();
  }

  SystemClock clock;
  testing::TempFolder folder;
  std::shared_ptr<testing::FakeDesktopChannel> desktop = std::make_shared<testing::FakeDesktopChannel>();
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<SecureCredentialStore> credentials = std::make_shared<SecureCredentialStore>(keychain);
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>(keychain);
  std::shared_ptr<testing::ScriptedFilePicker> phonePicker = std::make_shared<testing::ScriptedFilePicker>();
  std::shared_ptr<testing::ScriptedFolderPicker> macFolders = std::make_shared<testing::ScriptedFolderPicker>();
  std::unique_ptr<testing::FakeSignalRelay> relay;
  std::unique_ptr<testing::RelaySessionBroker> broker;
  std::shared_ptr<PeerConnectionFactory> peers;
  std::unique_ptr<Publisher> publisher;
  std::unique_ptr<testing::TestViewer> phone;
  TaskSet tasks;
};

TEST_F(PublisherFilesLoopbackTest, AFileIsSavedAfterThePhoneThatSentItLeft) {
  broker->pair("control", testing::J(R"(["view","control","file"])"));
  FileTransferChannel& mac = publisher->fileTransfer();
  ASSERT_TRUE(spinUntil([&] { return phone->files().isAvailable() && mac.isAvailable(); }, 30s))
      << publisher->status() << " " << phone->failure();

  const Bytes content = testing::randomBytes(1 << 20, 1207);
  phonePicker->pick(testing::pickedBytes("季度报告.pdf", content));
  tasks.start(phone->files().pickAndSend());
  ASSERT_TRUE(spinUntil([&] { return mac.phase() == FileTransferPhase::offerReceived; }, 30s));
  tasks.start(mac.acceptIncoming());
  ASSERT_TRUE(spinUntil([&] { return mac.phase() == FileTransferPhase::received; }, 60s)) << mac.statusText();
  ASSERT_TRUE(spinUntil([&] { return phone->files().phase() == FileTransferPhase::complete; }, 30s));

  // The folder picker opens; the phone, its file delivered, closes its connection and its signalling.
  const std::string into = folder / "picked";
  std::filesystem::create_directory(into);
  macFolders->hold();
  macFolders->pick(into);
  tasks.start(mac.saveReceived());
  ASSERT_TRUE(spinUntil([&] { return macFolders->open(); }));
  phone.reset();
  ASSERT_TRUE(spinUntil([&] { return !publisher->generation() && !mac.isAvailable(); }, 30s)) << publisher->status();
  EXPECT_EQ(mac.phase(), FileTransferPhase::received) << toString(mac.phase());
  EXPECT_EQ(mac.statusText(), "文件已校验，等待保存");

  macFolders->release();
  ASSERT_TRUE(spinUntil([&] { return mac.phase() == FileTransferPhase::complete; })) << mac.statusText();
  const std::string saved = into + "/季度报告.pdf";
  EXPECT_EQ(mac.statusText(), "已保存：" + saved);
  std::ifstream in(saved, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(bytes.size(), content.size());
  EXPECT_EQ(sha256Of(bytes), sha256Of(content));
  std::printf("sent  %zu bytes, SHA-256 %s\nsaved %zu bytes, SHA-256 %s\n", content.size(), sha256Of(content).c_str(),
              bytes.size(), sha256Of(bytes).c_str());
}

}  // namespace
}  // namespace files_loopback
}  // namespace tarvo
