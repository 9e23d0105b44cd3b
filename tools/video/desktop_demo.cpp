// tarvo-desktop-demo: a phone watching this machine's X desktop. A fake relay on 127.0.0.1 (with a
// certificate authority made for the run), the publisher on the Linux desktop layer (the X display's
// desktop methods and capture) with the native bridge program and the WebRTC stack, and a receive-only test
// viewer standing in for the phone, answering through the relay. ICE uses 127.0.0.1 only, inside a network
// namespace of its own when the system allows one.
//
// It prints the publisher's status texts, the targets the phone sees and every input's answer, and writes
// what the phone sees as a PNG.
//
// Usage: tarvo-desktop-demo [--display DISPLAY] [--window TEXT] [--click X,Y] [--type LINE] [--png FILE]
//                           [--seconds N]
//   --display  the X display to share (default: DISPLAY)
//   --window   switches to the first listed window whose name or owner holds TEXT (a window manager lists
//              them)
//   --click    a left click at X,Y, in the pixels of the shared picture
//   --type     types LINE and a line break
//   --png      where the phone's picture goes (default: tarvo-desktop-frame.png)
//   --seconds  how long the video runs after the input before the picture is taken (default 2)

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
#include "tarvo_video_next/platform/linux/linux_desktop.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/relay_session_broker.hpp"
#include "testing/video/test_viewer.hpp"
#include "tools/video/demo_arguments.hpp"
#include "tools/video/stamped_console.hpp"

// GLib keeps some of its blocks for the whole run on purpose; the sanitizer build should not call them leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using tarvo::testing::await;
using tarvo::testing::spinUntil;

struct Options {
  std::optional<std::string> display;
  std::optional<std::string> window;
  std::optional<std::pair<int, int>> click;
  std::optional<std::string> type;
  std::string png = "tarvo-desktop-frame.png";
  int seconds = 2;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--display") {
      options.display = value;
    } else if (arg == "--window") {
      options.window = value;
    } else if (arg == "--click") {
      int x = 0;
      int y = 0;
      if (std::sscanf(value.c_str(), "%d,%d", &x, &y) != 2) return std::nullopt;
      options.click = std::make_pair(x, y);
    } else if (arg == "--type") {
      options.type = value;
    } else if (arg == "--png") {
      options.png = value;
    } else if (arg == "--seconds") {
      if (!tools::readDemoSeconds(value, options.seconds)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::vector<Json> receivedOf(const testing::TestViewer& viewer, const std::string& type, std::size_t from = 0) {
  std::vector<Json> out;
  const auto& all = viewer.controlReceived();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].is_object() && all[i].value("type", "") == type) out.push_back(all[i]);
  }
  return out;
}

std::string sizeOf(const ReceivedVideo& video) {
  return std::to_string(video.width) + "x" + std::to_string(video.height);
}

void switchToWindow(tools::StampedConsole& console, testing::TestViewer& viewer, const std::string& wanted) {
  const auto from = viewer.controlReceived().size();
  viewer.sendText(R"({"type":"list_targets"})");
  if (!spinUntil([&] {
        const auto batches = receivedOf(viewer, "targets", from);
        return !batches.empty() && batches.back()["more"] != true;
      })) {
    throw std::runtime_error("no target list");
  }
  std::optional<Json> chosen;
  for (const auto& batch : receivedOf(viewer, "targets", from)) {
    for (const auto& entry : batch["batch"]) {
      const std::string name = entry.value("name", "");
      const std::string owner = entry.value("owner", "");
      console.print("viewer", "target " + entry["type"].get<std::string>() + " " + entry["id"].get<std::string>() +
                                  " \"" + name + "\"" + (owner.empty() ? "" : " of " + owner) +
                                  (entry.contains("thumb") ? " (thumbnail)" : ""));
      if (!chosen && entry["type"] == "window" &&
          (name.find(wanted) != std::string::npos || owner.find(wanted) != std::string::npos)) {
        chosen = entry;
      }
    }
  }
  if (!chosen) throw std::runtime_error("no listed window holds \"" + wanted + "\"");
  const auto switchFrom = viewer.controlReceived().size();
  viewer.sendText(R"({"type":"switch_target","id":")" + (*chosen)["id"].get<std::string>() + R"(","kind":"window"})");
  if (!spinUntil([&] {
        return !receivedOf(viewer, "native_target", switchFrom).empty() ||
               !receivedOf(viewer, "switch_failed", switchFrom).empty();
      })) {
    throw std::runtime_error("the switch was not answered");
  }
  for (const auto* type : {"native_target", "switch_failed"}) {
    for (const auto& m : receivedOf(viewer, type, switchFrom)) console.print("viewer", dumpJson(m));
  }
  const auto targets = receivedOf(viewer, "native_target", switchFrom);
  if (targets.empty()) throw std::runtime_error("the switch failed");
  const int width = targets[0]["target"]["width"].get<int>() / 2 * 2;
  const int height = targets[0]["target"]["height"].get<int>() / 2 * 2;
  if (!spinUntil([&] { return viewer.video().width == width && viewer.video().height == height; }, 15s)) {
    throw std::runtime_error("the window's picture did not come");
  }
  console.print("viewer", "decoded " + sizeOf(viewer.video()));
}

void send(tools::StampedConsole& console, testing::TestViewer& viewer, const Json& action) {
  const Json answer = await(viewer.input(action));
  console.print("viewer", "input " + dumpJson(action) + " -> " + dumpJson(answer));
}

int run(const Options& options, const std::optional<std::string>& noPrivateNetwork) {
  tools::StampedConsole console{9};
  if (const auto& why = noPrivateNetwork) {
    console.print("demo", "no private network (" + *why + "); ICE stays on 127.0.0.1");
  } else {
    console.print("demo", "in a private network holding: " + testing::networkInterfaceNames());
  }
  if (const auto why = gst::gstMediaUnavailable()) {
    console.print("demo", "no WebRTC stack: " + *why);
    return 1;
  }
  LinuxDesktopOptions desktopOptions;
  desktopOptions.display = options.display;
  desktopOptions.scriptedWithoutDisplay = true;
  LinuxDesktop desktop = makeLinuxDesktop(desktopOptions);
  console.print("desktop", desktop.x11 ? "the X display's desktop" : "no X display (" + desktop.why + "): the scripted runner");

  korvel::testing::TestAuthority authority("tarvo-desktop-demo CA");
  auto keychain = std::make_shared<InMemorySecureStore>();
  auto credentials = std::make_shared<SecureCredentialStore>(keychain);
  auto identity = std::make_shared<DeviceIdentity>(keychain);
  testing::runNow(credentials->writeDeviceCredentials({"acct-1", "dev-1", "dt-demo"}));
  testing::FakeSignalRelay relay(authority);
  relay.registerDevice({"acct-1", "dev-1", "dt-demo", testing::runNow(identity->publicKeyBase64())});
  console.print("relay", relay.signalUrl() + " on 127.0.0.1:" + std::to_string(relay.port()));

  gst::GstPeerOptions media;
  media.localAddresses = {"127.0.0.1"};
  auto peers = gst::makeGstPeerConnectionFactory(media);
  PublisherEnvironment env;
  env.desktop = desktop.desktop;
  env.capture = desktop.capture;
  env.connect = relay.channelFactory();
  env.fileTransfer.secureStore = keychain;
  env.peers = peers;
  Publisher publisher(std::move(env));
  publisher.bindDeviceAuth(identity, credentials);
  std::string lastStatus;
  TaskSet tasks;
  tasks.start(publisher.startV2(relay.signalUrl(), std::nullopt));
  const auto statusChanged = [&] {
    if (publisher.status() != lastStatus) {
      lastStatus = publisher.status();
      console.print("status", lastStatus);
    }
    return false;
  };
  if (!spinUntil([&] { statusChanged(); return publisher.status() == "在线，等待手机连接"; })) {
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
  console.print("viewer", "online; the relay pairs the session (control)");
  broker.pair("control", parseJson(R"(["view","control"])"));

  int code = 0;
  try {
    if (!spinUntil([&] { statusChanged(); return viewer->controlOpen() && viewer->nativeTarget(); }, 30s)) {
      throw std::runtime_error("the session did not open: " + viewer->failure());
    }
    console.print("viewer", dumpJson(*viewer->nativeTarget()));
    const std::string targetId = (*viewer->nativeTarget())["target"]["id"].get<std::string>();
    console.print("viewer", "prepare -> " + await(viewer->prepare()).type());
    console.print("viewer", "commit -> " + await(viewer->commit()).type());
    console.print("viewer", "select_target " + targetId + " -> " + await(viewer->selectTarget(targetId)).type());
    if (!spinUntil([&] { statusChanged(); return viewer->video().framesDecoded > 0; }, 20s)) {
      throw std::runtime_error("no frame arrived");
    }
    console.print("viewer", "decoded " + sizeOf(viewer->video()));
    if (options.window) switchToWindow(console, *viewer, *options.window);
    if (options.click) {
      send(console, *viewer, Json{{"kind", "pointer_move"}, {"x", options.click->first}, {"y", options.click->second}});
      send(console, *viewer, Json{{"kind", "button"}, {"button", "left"}, {"pressed", true}});
      send(console, *viewer, Json{{"kind", "button"}, {"button", "left"}, {"pressed", false}});
    }
    if (options.type) send(console, *viewer, Json{{"kind", "text"}, {"text", *options.type + "\n"}});
    testing::spinFor(std::chrono::seconds(options.seconds));
    statusChanged();
    const ReceivedVideo video = viewer->video();
    console.print("viewer", "frames decoded " + std::to_string(video.framesDecoded) + ", " + sizeOf(video));
    const auto frame = viewer->lastFrame();
    if (!frame) throw std::runtime_error("no frame kept");
    const QImage image(frame->rgb.data(), frame->width, frame->height, frame->width * 3, QImage::Format_RGB888);
    if (!image.save(QString::fromStdString(options.png), "PNG")) throw std::runtime_error("cannot write " + options.png);
    console.print("viewer", "the phone's picture written to " + options.png);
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
    std::cerr << "usage: tarvo-desktop-demo [--display DISPLAY] [--window TEXT] [--click X,Y] [--type LINE]"
                 " [--png FILE] [--seconds N]\n";
    return 2;
  }
  // The network namespace is entered while the process has one thread.
  const auto noPrivateNetwork = tarvo::testing::enterPrivateLoopbackNetwork();
  QCoreApplication app(argc, argv);
  return run(*options, noPrivateNetwork);
}
