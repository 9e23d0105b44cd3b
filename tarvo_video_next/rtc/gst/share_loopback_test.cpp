// Screen sharing end to end inside the test program's private network: the publisher online on a fake relay
// over TLS, with the native bridge program beside the test program, the scripted desktop runner, the capture stand-in and the WebRTC
// stack, and a receive-only test viewer answering through the same relay. Real time throughout.

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "testing/video/account_harness.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/qt_log_lines.hpp"
#include "testing/video/relay_session_broker.hpp"
#include "testing/video/scripted_pickers.hpp"
#include "testing/video/temp_folder.hpp"
#include "testing/video/test_viewer.hpp"
#include "testing/video/json_literal.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::spinUntil;

using testing::J;
using testing::readFileBytes;
using testing::sha256Of;

// The capture stand-in shows the main display as colour bars: seven bars across the upper part, from white
// through yellow, cyan, green, magenta and red to blue. Checks the middle of each bar, with room for the
// codec's rounding.
void expectColourBars(const VideoFrameImage& frame) {
  constexpr int kBars[7][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
  ASSERT_EQ(frame.rgb.size(), static_cast<std::size_t>(frame.width) * frame.height * 3);
  const int y = frame.height / 3;
  for (int bar = 0; bar < 7; ++bar) {
    const int x = (2 * bar + 1) * frame.width / 14;
    const std::uint8_t* pixel = &frame.rgb[(static_cast<std::size_t>(y) * frame.width + x) * 3];
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(pixel[c], kBars[bar][c], 40) << "bar " << bar << " channel " << c;
    }
  }
}

std::shared_ptr<FileTransferHistoryModel> history(const std::shared_ptr<SecureStore>& store, const Clock& clock,
                                                  const char* key) {
  return std::make_shared<FileTransferHistoryModel>(std::make_shared<SecureFileTransferHistoryStore>(store, key), &clock);
}

class ShareLoopbackTest : public ::testing::Test {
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

    // The main display has its test pattern's size (the picture has the size of the stream it configures).
    desktop->answer("target", testing::FakeDesktopChannel::Answer::of(
                                  J(R"({"id":"display-1","kind":"screen","width":320,"height":240})")));
    PublisherEnvironment env;
    env.desktop = desktop;
    env.connect = relay->channelFactory();
    env.diagnosticFolder = folder.path();
    env.fileTransfer.secureStore = keychain;
    env.fileTransfer.tempFolder = folder.path();
    env.fileTransfer.filePicker = filePicker;
    env.fileTransfer.folderPicker = macFolderPicker;
    env.fileTransfer.history = history(keychain, clock, "publisher.file_transfer_history");
    env.peers = peers;
    CaptureProviderOptions capture;
    capture.sizes["77"] = {640, 480};
    env.capture = std::make_shared<CaptureProvider>(capture);
    publisher = std::make_unique<Publisher>(std::move(env));
    publisher->bindDeviceAuth(identity, credentials);
    tasks.start(publisher->startV2(relay->signalUrl(), std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return publisher->status() == "在线，等待手机连接"; })) << publisher->status();
    broker->attachPublisher(relay->connectionsAccepted());

    viewer = await(testing::TestViewer::open(viewerOptions()));
    ASSERT_TRUE(spinUntil([&] { return relay->connectionsAccepted() == 2; }));
    broker->attachViewer(2);
  }
  testing::TestViewerOptions viewerOptions(std::int64_t generation = 1) {
    testing::TestViewerOptions options;
    options.peers = peers;
    options.connect = relay->channelFactory();
    options.signalUrl = relay->signalUrl();
    options.generation = generation;
    options.files.secureStore = keychain;
    options.files.tempFolder = folder.path();
    options.files.folderPicker = folderPicker;
    options.files.filePicker = phoneFilePicker;
    options.files.history = history(keychain, clock, "viewer.file_transfer_history");
    return options;
  }
  void TearDown() override {
    if (publisher) await(publisher->stop());
    viewer.reset();
    tasks.clear();
    publisher.reset();
    testing::flushDeferredDeletes();
  }

  // Pairs the session and waits until the viewer's control channel is open and has the target.
  void share(const std::string& mode, const Json& scopes) {
    broker->pair(mode, scopes);
    ASSERT_TRUE(spinUntil([&] { return viewer->controlOpen() && viewer->nativeTarget(); }, 30s))
        << publisher->status() << " answered " << viewer->answered() << " " << viewer->failure() << "\n"
        << relayLog();
  }

  std::string relayLog() const {
    std::string out;
    for (const auto& line : relay->log()) out += line.substr(0, 300) + "\n";
    out += testing::diagFileText(folder.path());
    return out;
  }

  // Control messages of one type the viewer received.
  std::vector<Json> received(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : viewer->controlReceived()) {
      if (m.is_object() && m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  int offersRelayed() const {
    const auto lines = relay->log();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(R"("type":"offer")") != std::string::npos;
    }));
  }
  // Shares the main display with frames decoded, and the window "77" listed.
  void streaming() {
    desktop->answer("windowsList", testing::FakeDesktopChannel::Answer::of(J(R"({
        "screens":[{"id":"1","name":"Built-in","is_main":true,"width":320,"height":240}],
        "windows":[{"id":"77","name":"Notes","owner":"Notes","pid":501,"bundle_id":"com.example.notes"}]})")));
    ASSERT_NO_FATAL_FAILURE(share("control", J(R"(["view","control"])")));
    configure();
    ASSERT_TRUE(spinUntil([&] { return viewer->video().framesDecoded >= 5; }, 30s));
    viewer->sendText(R"({"type":"list_targets"})");
    ASSERT_TRUE(spinUntil([&] { return !received("targets").empty(); }));
  }
  void switchToWindow() {
    desktop->answerNext("target", testing::FakeDesktopChannel::Answer::of(
                                      J(R"({"id":"77","name":"Notes","width":640,"height":480})")));
    viewer->sendText(R"({"type":"switch_target","id":"77","kind":"window"})");
    ASSERT_TRUE(spinUntil([&] { return received("native_target").size() == 2; }, 10s)) << relayLog();
  }

  void configure() {
    EXPECT_EQ(await(viewer->prepare()).type(), "candidate_ready");
    EXPECT_EQ(await(viewer->commit()).type(), "committed");
    EXPECT_EQ(await(viewer->selectTarget("display-1")).type(), "stream_configured");
  }

  SystemClock clock;
  testing::TempFolder folder;
  std::shared_ptr<testing::FakeDesktopChannel> desktop = std::make_shared<testing::FakeDesktopChannel>();
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<SecureCredentialStore> credentials = std::make_shared<SecureCredentialStore>(keychain);
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>(keychain);
  std::shared_ptr<testing::ScriptedFilePicker> filePicker = std::make_shared<testing::ScriptedFilePicker>();
  std::shared_ptr<testing::ScriptedFolderPicker> folderPicker = std::make_shared<testing::ScriptedFolderPicker>();
  // The other direction: the phone's file, the Mac's folder.
  std::shared_ptr<testing::ScriptedFilePicker> phoneFilePicker = std::make_shared<testing::ScriptedFilePicker>();
  std::shared_ptr<testing::ScriptedFolderPicker> macFolderPicker = std::make_shared<testing::ScriptedFolderPicker>();
  std::unique_ptr<testing::FakeSignalRelay> relay;
  std::unique_ptr<testing::RelaySessionBroker> broker;
  std::shared_ptr<PeerConnectionFactory> peers;
  std::unique_ptr<Publisher> publisher;
  std::unique_ptr<testing::TestViewer> viewer;
  TaskSet tasks;
};

TEST_F(ShareLoopbackTest, FramesFlowOnlyOnceTheStreamIsConfigured) {
  ASSERT_NO_FATAL_FAILURE(share("control", J(R"(["view","control"])")));
  EXPECT_EQ(*viewer->nativeTarget(),
            J(R"({"type":"native_target","target":{"id":"display-1","kind":"screen","width":320,"height":240},"input_available":true})"));
  EXPECT_EQ(publisher->status(), "已认证，正在建立原生视频通道");
  ASSERT_TRUE(spinUntil([&] { return viewer->peer()->connectionState() == PeerConnectionState::connected; }));
  testing::spinFor(1s);
  EXPECT_EQ(viewer->video().framesDecoded, 0) << "frames before stream_configured";

  configure();
  ASSERT_TRUE(spinUntil([&] { return viewer->video().framesDecoded >= 10; }, 30s)) << viewer->video().framesDecoded;
  EXPECT_EQ(viewer->video().width, 320);
  EXPECT_EQ(viewer->video().height, 240);
  EXPECT_EQ(publisher->status(), "正在共享桌面 · H.264");
  const auto frame = viewer->lastFrame();
  ASSERT_TRUE(frame);
  expectColourBars(*frame);

  const Json applied = await(viewer->input(J(R"({"kind":"pointer_move","x":10,"y":20})")));
  EXPECT_EQ(applied["type"], "input_applied");
  EXPECT_EQ(desktop->callsOf("input").back().argument, J(R"({"kind":"pointer_move","x":10,"y":20})"));
}

TEST_F(ShareLoopbackTest, TheFileChannelExistsOnlyWithTheFileScope) {
  ASSERT_NO_FATAL_FAILURE(share("view", J(R"(["view"])")));
  testing::spinFor(500ms);
  EXPECT_EQ(viewer->channelLabels(), std::vector<std::string>{"tarvo-control-v2"});
  EXPECT_FALSE(viewer->nativeTarget()->at("input_available").get<bool>());
  // A view session may not send input; the refusal comes back as an error envelope.
  const Json refused = await(viewer->input(J(R"({"kind":"pointer_move","x":1,"y":1})")));
  EXPECT_EQ(refused["message"], J(R"({"type":"error","body":{"code":"unauthorized","message":"view_only"}})"));
}

TEST_F(ShareLoopbackTest, AFileCrossesTheFileChannelWithItsDigest) {
  ASSERT_NO_FATAL_FAILURE(share("control", J(R"(["view","control","file"])")));
  ASSERT_TRUE(spinUntil([&] { return viewer->channelLabels().size() == 2; }));
  ASSERT_TRUE(spinUntil([&] { return viewer->files().isAvailable() && publisher->fileTransfer().isAvailable(); }));

  const auto content = testing::randomBytes(300 * 1024, 27);
  filePicker->pick(testing::pickedBytes("report.bin", content));
  const std::string saveTo = folder / "saved";
  std::filesystem::create_directory(saveTo);
  folderPicker->pick(saveTo);
  tasks.start(publisher->fileTransfer().pickAndSend());
  ASSERT_TRUE(spinUntil([&] { return viewer->files().phase() == FileTransferPhase::offerReceived; }, 30s));
  EXPECT_EQ(viewer->files().incomingOffer()->sha256, sha256Of(content));
  tasks.start(viewer->files().acceptIncoming());
  ASSERT_TRUE(spinUntil([&] { return viewer->files().phase() == FileTransferPhase::received; }, 60s))
      << viewer->files().statusText();
  tasks.start(viewer->files().saveReceived());
  ASSERT_TRUE(spinUntil([&] { return viewer->files().phase() == FileTransferPhase::complete; }, 30s));
  const auto bytes = readFileBytes(saveTo + "/report.bin");
  EXPECT_EQ(sha256Of(bytes), sha256Of(content));
  EXPECT_EQ(bytes.size(), content.size());
}

// The phone sends its file and leaves while the Mac's folder picker is still open; the folder picked after the
// session ended gets the file.
TEST_F(ShareLoopbackTest, AFileIsSavedAfterThePhoneThatSentItLeft) {
  broker->pair("control", J(R"(["view","control","file"])"));
  FileTransferChannel& mac = publisher->fileTransfer();
  ASSERT_TRUE(spinUntil([&] { return viewer->files().isAvailable() && mac.isAvailable(); }, 30s))
      << publisher->status() << " " << viewer->failure();

  const auto content = testing::randomBytes(1 << 20, 1207);
  phoneFilePicker->pick(testing::pickedBytes("季度报告.pdf", content));
  tasks.start(viewer->files().pickAndSend());
  ASSERT_TRUE(spinUntil([&] { return mac.phase() == FileTransferPhase::offerReceived; }, 30s));
  tasks.start(mac.acceptIncoming());
  ASSERT_TRUE(spinUntil([&] { return mac.phase() == FileTransferPhase::received; }, 60s)) << mac.statusText();
  ASSERT_TRUE(spinUntil([&] { return viewer->files().phase() == FileTransferPhase::complete; }, 30s));

  // The folder picker opens; the phone, its file delivered, closes its connection and its signalling.
  const std::string into = folder / "picked";
  std::filesystem::create_directory(into);
  macFolderPicker->hold();
  macFolderPicker->pick(into);
  tasks.start(mac.saveReceived());
  ASSERT_TRUE(spinUntil([&] { return macFolderPicker->open(); }));
  viewer.reset();
  ASSERT_TRUE(spinUntil([&] { return !publisher->generation() && !mac.isAvailable(); }, 30s)) << publisher->status();
  EXPECT_EQ(mac.phase(), FileTransferPhase::received) << toString(mac.phase());
  EXPECT_EQ(mac.statusText(), "文件已校验，等待保存");

  macFolderPicker->release();
  ASSERT_TRUE(spinUntil([&] { return mac.phase() == FileTransferPhase::complete; })) << mac.statusText();
  const std::string saved = into + "/季度报告.pdf";
  EXPECT_EQ(mac.statusText(), "已保存：" + saved);
  const auto bytes = readFileBytes(saved);
  EXPECT_EQ(bytes.size(), content.size());
  EXPECT_EQ(sha256Of(bytes), sha256Of(content));
  std::printf("sent  %zu bytes, SHA-256 %s\nsaved %zu bytes, SHA-256 %s\n", content.size(), sha256Of(content).c_str(),
              bytes.size(), sha256Of(bytes).c_str());
}

TEST_F(ShareLoopbackTest, ASwitchChangesTheDecodedSizeWithoutANewOffer) {
  ASSERT_NO_FATAL_FAILURE(streaming());
  EXPECT_EQ(viewer->video().width, 320);
  const int offers = offersRelayed();
  ASSERT_NO_FATAL_FAILURE(switchToWindow());
  EXPECT_EQ(received("native_target")[1],
            J(R"({"type":"native_target","target":{"id":"77","name":"Notes","width":640,"height":480,"kind":"window",)"
              R"("geometry_version":2},"input_available":true,"switched":true})"));
  ASSERT_TRUE(spinUntil([&] { return viewer->video().width == 640 && viewer->video().height == 480; }, 15s))
      << viewer->video().width << "x" << viewer->video().height;
  EXPECT_EQ(offersRelayed(), offers) << "the switch renegotiated";
  const auto frames = viewer->video().framesDecoded;
  ASSERT_TRUE(spinUntil([&] { return viewer->video().framesDecoded >= frames + 5; }, 15s));
}

TEST_F(ShareLoopbackTest, PressureFromTheViewerLowersTheDecodedHeightOneRung) {
  ASSERT_NO_FATAL_FAILURE(streaming());
  ASSERT_NO_FATAL_FAILURE(switchToWindow());
  ASSERT_TRUE(spinUntil([&] { return viewer->video().height == 480; }, 15s));
  // A loss of 10 % is fast pressure: the first sample after the switch's baseline steps down. (The queue
  // age comes from the sender's own queue here, so the viewer's queue figure does not count.)
  int seq = 0;
  ASSERT_TRUE(spinUntil(
      [&] {
        if (seq < 40) viewer->sendText(R"({"type":"quality_feedback","seq":)" + std::to_string(++seq) + R"(,"queue_ms":20,"loss_ratio":0.1})");
        testing::spinFor(500ms);
        return publisher->metrics().contains("quality") &&
               publisher->metrics()["quality"]["reason"] == "measured_pressure_fast";
      },
      20s))
      << dumpJson(publisher->metrics());
  EXPECT_EQ(publisher->metrics()["quality"],
            J(R"({"output_height":360,"max_fps":25,"reason":"measured_pressure_fast","source_height":480,"scale_down_by":1.3333333333333333})"));
  ASSERT_TRUE(spinUntil([&] { return viewer->video().height == 360; }, 15s)) << viewer->video().height;
  EXPECT_EQ(viewer->video().width, 480);
  const Json& metrics = publisher->metrics();
  ASSERT_TRUE(metrics.contains("media_sample")) << dumpJson(metrics);
  EXPECT_GT(metrics["media_sample"]["encoded_fps"].get<double>(), 0);
  EXPECT_GT(metrics["media_sample"]["measured_bitrate_bps"].get<double>(), 0);
}

TEST_F(ShareLoopbackTest, ACatalogueOfTwoHundredWindowsWithThumbnailsArrivesWhole) {
  // The four megabytes of the scene are built, not parsed: this thread is the Mac's and the phone's event loop
  // too, and seconds of it on a busy machine would cost the phone its session lease before the pairing.
  Json scene = J(R"({"screens":[{"id":"1","is_main":true,"width":1920,"height":1080}],"windows":[]})");
  std::string thumb(20 * 1024, 'A');
  for (int i = 0; i < 200; ++i) {
    thumb[0] = static_cast<char>('A' + i % 26);
    Json window = Json::object();
    window["id"] = "w" + std::to_string(i);
    window["name"] = "窗口 " + std::to_string(i);
    window["pid"] = 1000 + i;
    window["thumb"] = thumb;
    scene["windows"].push_back(std::move(window));
  }
  desktop->answer("windowsList", testing::FakeDesktopChannel::Answer::of(std::move(scene)));
  ASSERT_NO_FATAL_FAILURE(share("control", J(R"(["view","control"])")));
  viewer->sendText(R"({"type":"list_targets"})");
  ASSERT_TRUE(spinUntil([&] {
    const auto all = received("targets");
    return !all.empty() && all.back()["more"] == false;
  }, 30s)) << relayLog();
  std::size_t entries = 0;
  for (const auto& message : received("targets")) {
    EXPECT_LE(dumpJson(message).size(), 65536u);
    EXPECT_EQ(message["index"], entries);
    for (const auto& entry : message["batch"]) {
      if (entry["type"] == "window") {
        const int i = std::stoi(entry["id"].get<std::string>().substr(1));
        EXPECT_EQ(entry["thumb"].get<std::string>().size(), 20u * 1024);
        EXPECT_EQ(entry["thumb"].get<std::string>()[0], static_cast<char>('A' + i % 26));
      }
    }
    entries += message["batch"].size();
  }
  EXPECT_EQ(entries, 201u);
  EXPECT_GE(received("targets").size(), 67u);
}

// A phone that leaves and comes back at once finds the Mac waiting on the same relay connection: its leaving
// closes only the session, although the media fails before the relay says that the phone left (a phone that
// aborts its association makes the Mac's next write fail, as here). The failure is neither logged nor recorded.
TEST_F(ShareLoopbackTest, APhoneThatLeavesAndComesBackAtOnceGetsItsSessionOnTheSameConnection) {
  testing::QtLogLines logs;
  ASSERT_NO_FATAL_FAILURE(share("control", J(R"(["view","control"])")));
  configure();
  ASSERT_TRUE(spinUntil([&] { return viewer->video().framesDecoded >= 5; }, 30s));
  const int accepted = relay->connectionsAccepted();

  GstElement* webrtc = gst::webrtcbinOf(*publisher->peer());
  ASSERT_NE(webrtc, nullptr);
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, "Could not write to resource.");
  gst_element_post_message(webrtc, gst_message_new_error(GST_OBJECT(webrtc), error, "the association was aborted"));
  g_error_free(error);
  viewer.reset();  // the phone closes its peer connection and its signalling
  viewer = await(testing::TestViewer::open(viewerOptions(2)));
  ASSERT_TRUE(spinUntil([&] { return relay->connectionsAccepted() == accepted + 1; }));
  ASSERT_TRUE(spinUntil([&] { return testing::diagEvents(folder.path(), "peer_left").size() == 1; })) << relayLog();
  broker->attachViewer(accepted + 1);
  broker->pair("control", J(R"(["view","control"])"), 2);
  ASSERT_TRUE(spinUntil([&] { return viewer->controlOpen() && viewer->nativeTarget(); }, 30s))
      << publisher->status() << " " << viewer->failure() << "\n" << relayLog();
  configure();
  ASSERT_TRUE(spinUntil([&] { return viewer->video().framesDecoded >= 5; }, 30s));

  EXPECT_EQ(relay->connectionsAccepted(), accepted + 1) << "the Mac kept its relay connection\n" << relayLog();
  EXPECT_EQ(relay->openConnections(), 2);
  EXPECT_TRUE(testing::diagEvents(folder.path(), "lost_reason").empty()) << testing::diagFileText(folder.path());
  EXPECT_TRUE(testing::diagEvents(folder.path(), "media_error").empty()) << testing::diagFileText(folder.path());
  EXPECT_EQ(logs.matching("media pipeline failed"), std::vector<std::string>{});
  EXPECT_EQ(publisher->generation(), 2);
}

}  // namespace
}  // namespace tarvo
