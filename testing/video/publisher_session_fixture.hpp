#pragma once

// The publisher's session fixture: fake links, a scripted peer connection, the fake native bridge (the
// program TARVO_FAKE_BRIDGE names, scripted through TARVO_FAKE_BRIDGE_SCRIPT) as a real child process, the
// scripted desktop runner and the capture stand-in; the publisher's timers in virtual time. The phone is
// played on the far ends of the in-memory data channels.

#include <fstream>
#include <functional>

#include <QByteArray>

#include <gtest/gtest.h>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/protocol/wire.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "testing/video/diag_events.hpp"
#include "testing/video/bridge_processes.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_peer_connection.hpp"
#include "testing/video/fake_publisher_link.hpp"
#include "testing/video/temp_folder.hpp"
#include "testing/video/json_literal.hpp"

namespace tarvo::publisher_test {


using namespace std::chrono_literals;
using testing::Attempt;
using testing::FakeDesktopChannel;
using testing::FakeOpener;
using testing::FakePeerConnection;
using testing::InMemoryDataChannel;
using Answer = FakeDesktopChannel::Answer;

using testing::J;

constexpr const char* kPrimary = "wss://relay-a.tarvo.test/v2/signal";
constexpr const char* kStandby = "wss://relay-b.tarvo.test/v2/signal";
constexpr const char* kControl = "tarvo-control-v2";
constexpr const char* kFiles = "tarvo-files-v2";

// A "paired" message of generation `generation` with the given rights.
inline std::string paired(int generation = 1, const char* mode = "control",
                   const char* scopes = R"(["view","control","clipboard","file"])") {
  return std::string(R"({"type":"paired","session_id":"sess-)") + std::to_string(generation) +
         R"(","generation":)" + std::to_string(generation) + R"(,"route_epoch":2,"mode":")" + mode +
         R"(","scopes":)" + scopes + R"(,"peer_id":"phone-1","ice_servers":[{"urls":"stun:stun.tarvo.test:3478"}]})";
}

// An envelope of session `generation` with the session fields filled in.
inline std::string envelope(const std::string& id, const std::string& type, Json body, int generation = 1) {
  Json full = Json::object();
  full["session_id"] = "sess-" + std::to_string(generation);
  full["generation"] = generation;
  full["route_epoch"] = 2;
  for (auto& [key, value] : body.items()) full[key] = value;
  return WireEnvelope(id, type, std::move(full)).encode();
}

inline std::string input(const std::string& id, int seq, const std::string& action = R"({"kind":"pointer_move","x":100,"y":200})") {
  return envelope(id, "input",
                  J(R"({"owner_epoch":1,"target_id":"display-1","stream_epoch":1,"geometry_version":1,"seq":)" +
                    std::to_string(seq) + R"(,"action":)" + action + "}"));
}

inline std::string selectTarget(const std::string& id, const std::string& target = "display-1") {
  return envelope(id, "select_target", J(R"({"owner_epoch":1,"target_id":")" + target + R"("})"));
}

inline std::string prepare(const std::string& id) {
  return envelope(id, "prepare", J(R"({"attempt_id":"a-1","attempt_seq":1,"path_id":"p-1"})"));
}

inline CaptureProviderOptions captureOptions(TimerSource& timers) {
  CaptureProviderOptions options;
  options.timers = &timers;
  return options;
}

class PublisherSessionTest : public ::testing::Test {
 public:
  PublisherSessionTest() {
    testing::runNow(credentials->writeDeviceCredentials({"acct-1", "dev-1", "dt-secret-token"}));
    bridge();
  }
  ~PublisherSessionTest() override {
    tasks.clear();
    publisher.reset();
    qunsetenv("TARVO_FAKE_BRIDGE_SCRIPT");
    testing::spinUntil([] { return testing::bridgeChildren().empty(); }, 5s);
  }

  // The fake bridge's script (its record goes to `record`).
  void bridge(Json script = Json::object()) {
    script["record"] = record;
    const std::string path = folder / "bridge.json";
    std::ofstream(path) << dumpJson(script);
    qputenv("TARVO_FAKE_BRIDGE_SCRIPT", QByteArray::fromStdString(path));
  }

  Publisher& make() {
    PublisherEnvironment env;
    env.desktop = desktop;
    env.clock = &time;
    env.timers = &time;
    env.random = [](int) { return 0; };
    env.diagnosticFolder = folder.path();
    env.fileTransfer.secureStore = keychain;
    env.fileTransfer.tempFolder = folder.path();
    env.fileTransfer.folderPicker = folderPicker;
    env.peers = peers;
    env.capture = capture;
    env.gate.executable = bridgeExecutable;
    publisher = std::make_unique<Publisher>(std::move(env));
    publisher->setLinkOpener(opener.opener());
    publisher->bindDeviceAuth(identity, credentials);
    return *publisher;
  }

  // Both routes online.
  void online(bool standby = false) {
    make();
    tasks.start(publisher->startV2(kPrimary, standby ? std::optional<std::string>(kStandby) : std::nullopt));
    link(kPrimary)->deliver(R"({"type":"auth_ok"})");
  }

  std::shared_ptr<Attempt> link(const char* endpoint) { return opener.last(endpoint); }
  std::vector<Json> sent(const char* endpoint = kPrimary) { return link(endpoint)->link->sent; }
  std::vector<Json> sentOf(const std::string& type, const char* endpoint = kPrimary) {
    std::vector<Json> out;
    for (auto& m : sent(endpoint)) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  // Hands a route message over; its handling goes on with the event loop.
  void deliver(const std::string& message, const char* endpoint = kPrimary) {
    tasks.start(link(endpoint)->handle(message));
  }

  // Runs the event loop and the due virtual timers until `done` holds.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return testing::spinUntil(
        [&] {
          time.runDue();
          return done();
        },
        limit);
  }
  // Moves virtual time in steps, letting the event loop answer in between.
  void advance(Duration d, Duration step = 500ms) {
    for (Duration passed{0}; passed < d; passed += step) {
      time.advance(std::min(step, d - passed));
      testing::spinFor(5ms);
      time.runDue();
    }
  }

  // Stops the publisher and waits until its session is gone, then drops it (for tables of cases).
  void stopAndForget() {
    auto stopping = publisher->stop();
    testing::await(std::move(stopping));
    expectNothingRunning();
    std::filesystem::remove(folder / "tarvo_agent_diag.log");
    tasks.clear();
    publisher.reset();
  }

  std::string lastPeerCall() const {
    return peers->peers.empty() || peers->last()->calls.empty() ? "" : peers->last()->calls.back();
  }

  std::shared_ptr<FakePeerConnection> peer() const { return peers->peers.empty() ? nullptr : peers->last(); }
  std::shared_ptr<InMemoryDataChannel> phone(const char* label = kControl) const { return peer()->phoneEnd(label); }
  bool offered() const { return publisher->status() == "已认证，正在建立原生视频通道"; }

  // Pairs a session and waits until its offer went out; opens its channels when asked.
  void share(const std::string& message = paired(), bool open = true) {
    deliver(message);
    ASSERT_TRUE(until([&] { return offered(); })) << publisher->status();
    if (open) {
      peer()->openChannels();
      ASSERT_TRUE(until([&] { return !publisherSent().empty(); }));
    }
  }

  // What the publisher sent on a channel, parsed.
  std::vector<Json> publisherSent(const char* label = kControl) const {
    std::vector<Json> out;
    const auto own = peer() ? peer()->ownEnd(label) : nullptr;
    if (!own) return out;
    for (const auto& text : own->sentTexts()) out.push_back(J(text));
    return out;
  }
  // The control messages of one type the publisher sent (envelopes by their message type).
  std::vector<Json> controlOf(const std::string& type) const {
    std::vector<Json> out;
    for (auto& m : publisherSent()) {
      const std::string t = m.contains("message") ? m["message"].value("type", "") : m.value("type", "");
      if (t == type) out.push_back(m);
    }
    return out;
  }

  // Sends from the phone and lets the publisher handle it.
  void say(const std::string& text, const char* label = kControl) {
    const auto end = phone(label);
    if (end && end->state() == DataChannelState::open) end->sendText(text);
  }

  std::vector<Json> diag(const std::string& event) const { return testing::diagEvents(folder.path(), event); }
  std::string diagText() const { return testing::diagFileText(folder.path()); }
  std::vector<Json> bridgeLines() const {
    std::vector<Json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      const Json entry = J(line);
      if (entry.contains("line")) out.push_back(J(entry["line"].get<std::string>()));
    }
    return out;
  }
  std::vector<std::string> bridgeArgs() {
    std::string line;
    until([&] {
      std::ifstream in(record);
      return static_cast<bool>(std::getline(in, line));
    });
    return J(line)["args"].get<std::vector<std::string>>();
  }
  // Nothing of a session left: no bridge, no live capture, every peer closed.
  void expectNothingRunning() {
    until([&] {
      bool closed = true;
      for (const auto& p : peers->peers) closed = closed && p->closeCalls > 0;
      return testing::bridgeChildren().empty() && capture->liveTracks() == 0 && closed;
    }, 5s);
    EXPECT_EQ(testing::bridgeChildren(), std::vector<int>{}) << "a bridge still runs";
    EXPECT_EQ(capture->liveTracks(), 0) << "a capture still runs";
    for (const auto& p : peers->peers) EXPECT_EQ(p->closeCalls, 1) << "a peer connection stayed open";
    EXPECT_FALSE(publisher->peer());
    EXPECT_FALSE(publisher->gate());
    EXPECT_FALSE(publisher->captureStream());
  }

  VirtualTime time;
  testing::TempFolder folder;
  std::string record = folder / "bridge.jsonl";
  std::shared_ptr<FakeDesktopChannel> desktop = std::make_shared<FakeDesktopChannel>(&time);
  std::shared_ptr<testing::FakePeerConnectionFactory> peers = std::make_shared<testing::FakePeerConnectionFactory>(time);
  std::shared_ptr<CaptureProvider> capture = std::make_shared<CaptureProvider>(captureOptions(time));
  std::shared_ptr<InMemorySecureStore> keychain = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<SecureCredentialStore> credentials = std::make_shared<SecureCredentialStore>(keychain);
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>(keychain);
  FakeOpener opener{time};
  std::shared_ptr<FolderPicker> folderPicker;  // what answers the save dialog; none: nothing is picked
  std::string bridgeExecutable = TARVO_FAKE_BRIDGE;
  std::unique_ptr<Publisher> publisher;
  TaskSet tasks;
};

}  // namespace tarvo::publisher_test
