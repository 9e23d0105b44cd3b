// tarvo-share-demo: one shared session end to end in this process. A fake relay on 127.0.0.1 (with a
// certificate authority made for the run), the publisher with the scripted desktop runner and the native
// bridge program, the capture stand-in and the WebRTC stack, and a receive-only test viewer answering through the
// relay. ICE uses 127.0.0.1 only, and the program first moves into a network namespace of its own holding
// nothing but a loopback interface when the system lets it.
//
// It prints the publisher's status texts, the control channel's replies, the decoded frames and their size,
// and writes the last received frame as a PNG.
//
// Usage: tarvo-share-demo [--png FILE] [--size WxH] [--seconds N] [--x11 DISPLAY]
//                         [--list-targets] [--switch ID] [--pressure] [--hide]
//   --png           where the received frame goes (default: tarvo-share-frame.png in the working folder)
//   --size          the captured picture's size (default 640x360)
//   --seconds       how long the video runs before the frame is taken (default 3)
//   --x11           captures this X11 display (for example ":99" of an Xvfb) in place of the test pattern
// Then, in this order, each when asked for:
//   --list-targets  the viewer asks for the target list (the runner lists the main display and two windows,
//                   "77" Notes at 800x600 and "78" Terminal at 1024x768)
//   --switch ID     the viewer switches to window ID
//   --pressure      the viewer reports 10 % packet loss until the publisher steps the quality down
//   --hide          the runner reports the shared window hidden

#include <cmath>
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
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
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
  std::string png = "tarvo-share-frame.png";
  CaptureSize size{640, 360};
  int seconds = 3;
  std::optional<std::string> x11;
  bool listTargets = false;
  std::optional<std::string> switchTo;
  bool pressure = false;
  bool hide = false;
};

constexpr const char* kScene = R"({
  "screens":[{"id":"1","name":"Built-in Display","is_main":true,"width":1920,"height":1080}],
  "windows":[{"id":"77","name":"Notes","owner":"Notes","pid":501,"bundle_id":"com.example.notes","thumb":"aGVsbG8="},
             {"id":"78","name":"Terminal","owner":"Terminal","pid":502,"bundle_id":"com.example.terminal"}]})";

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list-targets" || arg == "--pressure" || arg == "--hide") {
      (arg == "--list-targets" ? options.listTargets : arg == "--pressure" ? options.pressure : options.hide) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--png") {
      options.png = value;
    } else if (arg == "--size") {
      if (!tools::readDemoSize(value, options.size)) return std::nullopt;
    } else if (arg == "--seconds") {
      if (!tools::readDemoSeconds(value, options.seconds)) return std::nullopt;
    } else if (arg == "--x11") {
      options.x11 = value;
    } else if (arg == "--switch") {
      options.switchTo = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// What the viewer received on the control channel from `from` on, of one type.
std::vector<Json> receivedOf(const testing::TestViewer& viewer, const std::string& type, std::size_t from = 0) {
  std::vector<Json> out;
  const auto& all = viewer.controlReceived();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].is_object() && all[i].value("type", "") == type) out.push_back(all[i]);
  }
  return out;
}

std::string size(const ReceivedVideo& video) { return std::to_string(video.width) + "x" + std::to_string(video.height); }

// Waits until the decoded size is `width`x`height`, telling each size decoded meanwhile.
void awaitSize(tools::StampedConsole& console, const testing::TestViewer& viewer, int width, int height) {
  std::string seen = size(viewer.video());
  const bool reached = spinUntil(
      [&] {
        if (const std::string now = size(viewer.video()); now != seen) {
          seen = now;
          console.print("viewer", "decoded size " + now + ", frames decoded " + std::to_string(viewer.video().framesDecoded));
        }
        return viewer.video().width == width && viewer.video().height == height;
      },
      15s);
  if (!reached) throw std::runtime_error("the decoded size did not become " + std::to_string(width) + "x" + std::to_string(height));
}

void tour(const Options& options, tools::StampedConsole& console, Publisher& publisher, testing::TestViewer& viewer,
          testing::FakeDesktopChannel& desktop) {
  const auto geometryOf = [](const std::string& id) {
    if (id == "77") return parseJson(R"({"id":"77","name":"Notes","width":800,"height":600})");
    if (id == "78") return parseJson(R"({"id":"78","name":"Terminal","width":1024,"height":768})");
    return parseJson(R"({"id":"display-1","name":"Built-in Display","width":1920,"height":1080})");
  };
  if (options.listTargets) {
    const auto from = viewer.controlReceived().size();
    viewer.sendText(R"({"type":"list_targets"})");
    if (!spinUntil([&] {
          const auto batches = receivedOf(viewer, "targets", from);
          return !batches.empty() && batches.back()["more"] != true;
        })) {
      throw std::runtime_error("no target list");
    }
    for (const auto& batch : receivedOf(viewer, "targets", from)) {
      std::string ids;
      for (const auto& entry : batch["batch"]) {
        ids += (ids.empty() ? "" : ", ") + entry["type"].get<std::string>() + " " + entry["id"].get<std::string>() +
               " \"" + entry["name"].get<std::string>() + "\"";
      }
      console.print("viewer", "targets index " + batch["index"].dump() + " more " + batch["more"].dump() + " (" +
                                  std::to_string(dumpJson(batch).size()) + " bytes): " + ids);
    }
  }
  if (options.switchTo) {
    const Json geometry = geometryOf(*options.switchTo);
    desktop.answerNext("target", testing::FakeDesktopChannel::Answer::of(geometry));
    const auto from = viewer.controlReceived().size();
    console.print("viewer", "switch_target window " + *options.switchTo + " (decoded " + size(viewer.video()) + ")");
    viewer.sendText(R"({"type":"switch_target","id":")" + *options.switchTo + R"(","kind":"window"})");
    if (!spinUntil([&] {
          return !receivedOf(viewer, "native_target", from).empty() || !receivedOf(viewer, "switch_failed", from).empty() ||
                 !receivedOf(viewer, "switch_unsupported", from).empty();
        })) {
      throw std::runtime_error("the switch was not answered");
    }
    for (const auto* type : {"native_target", "switch_failed", "switch_unsupported"}) {
      for (const auto& m : receivedOf(viewer, type, from)) console.print("viewer", dumpJson(m));
    }
    if (receivedOf(viewer, "native_target", from).empty()) throw std::runtime_error("the switch failed");
    awaitSize(console, viewer, geometry["width"].get<int>(), geometry["height"].get<int>());
  }
  if (options.pressure) {
    const ReceivedVideo before = viewer.video();
    console.print("viewer", "quality_feedback with 10 % packet loss, once a second");
    int seq = 0;
    const bool decided = spinUntil(
        [&] {
          viewer.sendText(R"({"type":"quality_feedback","seq":)" + std::to_string(++seq) +
                          R"(,"queue_ms":20,"bitrate_bps":900000,"drop_ratio":0,"loss_ratio":0.1})");
          testing::spinFor(1s);
          return publisher.metrics().contains("quality") &&
                 publisher.metrics()["quality"]["reason"] != "user_preference";
        },
        30s);
    if (!decided) throw std::runtime_error("no quality decision");
    console.print("publisher", "metrics quality " + dumpJson(publisher.metrics()["quality"]));
    const Json& metrics = publisher.metrics();
    if (metrics.contains("media_sample")) console.print("publisher", "metrics media_sample " + dumpJson(metrics["media_sample"]));
    for (const auto& [id, report] : metrics.items()) {
      if (report.is_object() && report.contains("type")) console.print("publisher", "report " + id + " " + dumpJson(report));
    }
    const int height = metrics["quality"]["output_height"].get<int>();
    const int width = 2 * static_cast<int>(std::lround(before.width * static_cast<double>(height) / before.height / 2));
    awaitSize(console, viewer, width, height);
  }
  if (options.hide) {
    const auto from = viewer.controlReceived().size();
    desktop.answer("target", testing::FakeDesktopChannel::Answer::of(geometryOf("1")));
    desktop.answer("windowState", testing::FakeDesktopChannel::Answer::of("hidden"));
    console.print("runner", "the shared window is hidden now");
    if (!spinUntil([&] { return !receivedOf(viewer, "native_target", from).empty(); }, 15s)) {
      throw std::runtime_error("no fallback after the window was hidden");
    }
    for (const auto* type : {"target_lost", "native_target"}) {
      for (const auto& m : receivedOf(viewer, type, from)) console.print("viewer", dumpJson(m));
    }
    awaitSize(console, viewer, options.size.width, options.size.height);
    console.print("publisher", "switch_state " + publisher.metrics().value("switch_state", Json("?")).dump());
  }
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
  std::string lastStatus;
  desktop->setCallListener([&](const testing::FakeDesktopChannel::Call& call) {
    if (call.method != "status") return;
    // The status record as the runner receives it; its text is what a person sees (each change once: the
    // statistics push the same text every 2 s).
    std::string text;
    try {
      text = json::text(parseJson(call.argument.get<std::string>()), "status");
    } catch (const std::exception&) {
      text = call.argument.dump();
    }
    if (text != lastStatus) console.print("status", text);
    lastStatus = text;
  });
  gst::GstPeerOptions media;
  media.localAddresses = {"127.0.0.1"};
  auto peers = gst::makeGstPeerConnectionFactory(media);
  CaptureProviderOptions captureOptions;
  captureOptions.defaultSize = options.size;
  captureOptions.sizes["77"] = {800, 600};
  captureOptions.sizes["78"] = {1024, 768};
  desktop->answer("windowsList", testing::FakeDesktopChannel::Answer::of(parseJson(kScene)));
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
    tour(options, console, publisher, *viewer, *desktop);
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
    std::cerr << "usage: tarvo-share-demo [--png FILE] [--size WxH] [--seconds N] [--x11 DISPLAY] [--list-targets]"
                 " [--switch ID] [--pressure] [--hide]\n";
    return 2;
  }
  // The network namespace is entered while the process has one thread.
  const auto noPrivateNetwork = tarvo::testing::enterPrivateLoopbackNetwork();
  QCoreApplication app(argc, argv);
  return run(*options, noPrivateNetwork);
}
