// tarvo-share-demo: one shared session end to end in this process. A fake relay on 127.0.0.1 (with a
// certificate authority made for the run), the publisher with the scripted desktop runner and the fake native
// bridge, the capture stand-in and the WebRTC stack, and a receive-only test viewer answering through the
// relay. ICE uses 127.0.0.1 only, and the program first moves into a network namespace of its own holding
// nothing but a loopback interface when the system lets it.
//
// It prints the publisher's status texts, the control channel's replies, the decoded frames and their size,
// and writes the last received frame as a PNG.
//
// Usage: tarvo-share-demo [--png FILE] [--size WxH] [--seconds N] [--x11 DISPLAY]
//   --png      where the received frame goes (default: tarvo-share-frame.png in the working folder)
//   --size     the captured picture's size (default 640x360)
//   --seconds  how long the video runs before the frame is taken (default 3)
//   --x11      captures this X11 display (for example ":99" of an Xvfb) in place of the test pattern

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QImage>

#include <openssl/crypto.h>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/publisher.hpp"
#include "tarvo_video_next/tools/stamped_console.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/relay_session_broker.hpp"
#include "testing/video/test_viewer.hpp"

// GLib keeps some of its blocks for the whole run on purpose; the sanitizer build should not call them leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using tarvo::testing::await;
using tarvo::testing::spinUntil;

struct Options {
  std::string png = "tarvo-share-frame.png";
  CaptureSize size{640, 360};
  int seconds = 3;
  std::optional<std::string> x11;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--png") {
      options.png = value;
    } else if (arg == "--size") {
      if (std::sscanf(value.c_str(), "%dx%d", &options.size.width, &options.size.height) != 2 ||
          options.size.width < 16 || options.size.height < 16 || options.size.width > 4096 ||
          options.size.height > 4096) {
        return std::nullopt;
      }
    } else if (arg == "--seconds") {
      options.seconds = std::atoi(value.c_str());
      if (options.seconds < 1 || options.seconds > 600) return std::nullopt;
    } else if (arg == "--x11") {
      options.x11 = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int run(const Options& options, const std::optional<std::string>& noPrivateNetwork) {
  tools::StampedConsole console{8};
  if (const auto& why = noPrivateNetwork) {
    console.print("demo", "no private network (" + *why + "); ICE stays on 127.0.0.1");
  } else {
    console.print("demo", "in a private network holding: " + testing::networkInterfaceNames());
  }
  if (const auto why = gst::gstMediaUnavailable()) {
    console.print("demo", "no WebRTC stack: " + *why);
    return 1;
  }

  korvel::testing::TestAuthority authority("tarvo-share-demo CA");
  auto keychain = std::make_shared<InMemorySecureStore>();
  auto credentials = std::make_shared<SecureCredentialStore>(keychain);
  auto identity = std::make_shared<DeviceIdentity>(keychain);
  testing::runNow(credentials->writeDeviceCredentials({"acct-1", "dev-1", "dt-demo"}));
  testing::FakeSignalRelay relay(authority);
  relay.registerDevice({"acct-1", "dev-1", "dt-demo", testing::runNow(identity->publicKeyBase64())});
  console.print("relay", relay.signalUrl() + " on 127.0.0.1:" + std::to_string(relay.port()));

  auto desktop = std::make_shared<testing::FakeDesktopChannel>();
  desktop->setCallListener([&](const testing::FakeDesktopChannel::Call& call) {
    if (call.method != "status") return;
    // The status record as the runner receives it; its text is what a person sees.
    try {
      console.print("status", json::text(parseJson(call.argument.get<std::string>()), "status"));
    } catch (const std::exception&) {
      console.print("status", call.argument.dump());
    }
  });
  gst::GstPeerOptions media;
  media.localAddresses = {"127.0.0.1"};
  auto peers = gst::makeGstPeerConnectionFactory(media);
  CaptureProviderOptions captureOptions;
  captureOptions.defaultSize = options.size;
  captureOptions.x11Display = options.x11;

  PublisherEnvironment env;
  env.desktop = desktop;
  env.connect = relay.channelFactory();
  env.fileTransfer.secureStore = keychain;
  env.peers = peers;
  env.capture = std::make_shared<CaptureProvider>(captureOptions);
  Publisher publisher(std::move(env));
  publisher.bindDeviceAuth(identity, credentials);
  TaskSet tasks;
  tasks.start(publisher.startV2(relay.signalUrl(), std::nullopt));
  if (!spinUntil([&] { return publisher.status() == "在线，等待手机连接"; })) {
    console.print("demo", "the publisher did not come online: " + publisher.status());
    return 1;
  }
  testing::RelaySessionBroker broker(relay);
  broker.attachPublisher(relay.connectionsAccepted());

  testing::TestViewerOptions viewerOptions;
  viewerOptions.peers = peers;
  viewerOptions.connect = relay.channelFactory();
  viewerOptions.signalUrl = relay.signalUrl();
  viewerOptions.files.secureStore = keychain;
  auto viewer = await(testing::TestViewer::open(std::move(viewerOptions)));
  if (!spinUntil([&] { return relay.connectionsAccepted() == 2; })) return 1;
  broker.attachViewer(2);
  console.print("viewer", "online; the relay pairs the session (control, with files)");
  broker.pair("control", parseJson(R"(["view","control","file"])"));

  int code = 0;
  try {
    if (!spinUntil([&] { return viewer->controlOpen() && viewer->nativeTarget(); }, 30s)) {
      console.print("demo", "no control channel: " + viewer->failure());
      throw std::runtime_error("the session did not open");
    }
    console.print("viewer", viewer->nativeTarget()->dump());
    console.print("viewer", "frames before stream_configured: " + std::to_string(viewer->video().framesDecoded));
    for (auto* step : {"prepare", "commit", "select_target"}) {
      const std::string name = step;
      const WireEnvelope reply = name == "prepare"  ? await(viewer->prepare())
                                 : name == "commit" ? await(viewer->commit())
                                                    : await(viewer->selectTarget("display-1"));
      console.print("viewer", name + " -> " + reply.type());
    }
    if (!spinUntil([&] { return viewer->video().framesDecoded > 0; }, 20s)) throw std::runtime_error("no frame arrived");
    testing::spinFor(std::chrono::seconds(options.seconds));
    std::string labels;
    for (const auto& label : viewer->channelLabels()) labels += (labels.empty() ? "" : ", ") + label;
    console.print("viewer", "data channels: " + labels);
    const ReceivedVideo video = viewer->video();
    console.print("viewer", "frames decoded " + std::to_string(video.framesDecoded) + ", " +
                                std::to_string(video.width) + "x" + std::to_string(video.height));
    const Json applied = await(viewer->input(parseJson(R"({"kind":"pointer_move","x":10,"y":20})")));
    console.print("viewer", "input -> " + applied.dump());
    const auto frame = viewer->lastFrame();
    if (!frame) throw std::runtime_error("no frame kept");
    const QImage image(frame->rgb.data(), frame->width, frame->height, frame->width * 3, QImage::Format_RGB888);
    if (!image.save(QString::fromStdString(options.png), "PNG")) throw std::runtime_error("cannot write " + options.png);
    console.print("viewer", "received frame written to " + options.png);
  } catch (const std::exception& e) {
    console.print("demo", std::string("failed: ") + e.what());
    code = 1;
  }
  await(publisher.stop());
  console.print("demo", "publisher stopped");
  viewer.reset();
  tasks.clear();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: tarvo-share-demo [--png FILE] [--size WxH] [--seconds N] [--x11 DISPLAY]\n";
    return 2;
  }
  // The network namespace is entered while the process has one thread.
  const auto noPrivateNetwork = tarvo::testing::enterPrivateLoopbackNetwork();
  QCoreApplication app(argc, argv);
  return run(*options, noPrivateNetwork);
}
