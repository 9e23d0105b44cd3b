// tarvo-viewer-probe SCENARIO: the viewer engine against fake relays, the fake account service and a
// scripted sharing side, all in this process on 127.0.0.1, with timers on a virtual clock. It prints every
// status text and diagnostic event with its virtual milliseconds, then what the relays and the account
// service received.
//
// Scenarios: happy, one-relay, two-relays, ice-drop, overload, switch, target-lost.

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>

#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "testing/video/viewer_rig.hpp"

using namespace tarvo;
using namespace tarvo::testing;

namespace {

class Printer {
 public:
  explicit Printer(ViewerRig& rig) : rig_(rig) {
    rig.onStatus = [this](std::int64_t ms, const std::string& status) {
      flush();
      std::printf("%8lld ms  status  %s\n", static_cast<long long>(ms), status.c_str());
    };
  }
  void flush() {
    const auto& events = Diag::instance().events();
    for (; shown_ < events.size(); ++shown_) {
      const Json e = parseJson(events[shown_]);
      std::string data = e.contains("data") ? dumpJson(e["data"]) : "";
      std::printf("%8lld ms  diag    %s %s\n", static_cast<long long>(e.value("ms", std::int64_t{0})),
                  e.value("event", "").c_str(), data.c_str());
    }
  }

 private:
  ViewerRig& rig_;
  std::size_t shown_ = 0;
};

SharingSignalPlan peerLeaves() {
  SharingSignalPlan plan;
  plan.offer = false;
  plan.afterOffer.push_back(Json{{"type", "peer_left"}});
  return plan;
}

// Runs recoveries until the viewer is usable or has given up.
void followRecovery(ViewerRig& rig) {
  for (int guard = 0; guard < 40 && rig.viewer->sessionActive(); ++guard) {
    if (!rig.pump([&] {
          return !rig.viewer->sessionActive() || rig.viewer->waitingToRetry() ||
                 rig.viewer->status() == "已连接 · 可操作";
        })) {
      return;
    }
    if (!rig.viewer->sessionActive() || rig.viewer->status() == "已连接 · 可操作") return;
    rig.advance(viewerRetryDelay(rig.viewer->retries()));
  }
}

void ticks(ViewerRig& rig, int n) {
  for (int i = 0; i < n; ++i) {
    rig.stats->play(2, 30, 3500000);
    rig.advance(Duration{2000}, Duration{250});
  }
}

bool happyStart(ViewerRig& rig) {
  rig.connect(rig.route(0));
  if (rig.waitStatus("已连接 · 可操作")) return true;
  std::printf("not connected: status %s, peers %zu\n", rig.viewer->status().c_str(), rig.peers->peers.size());
  for (const auto& peer : rig.peers->peers) {
    for (const auto& call : peer->calls) std::printf("  peer call %s\n", call.c_str());
  }
  for (const auto& line : rig.relays[0]->journal()) std::printf("  relay %s\n", line.c_str());
  for (const auto& text : rig.sharing.received) std::printf("  sharing got %s\n", text.c_str());
  return false;
}

int run(const std::string& scenario) {
  std::unique_ptr<ViewerRig> rigPtr;
  if (scenario == "one-relay") {
    rigPtr = std::make_unique<ViewerRig>(1, peerLeaves());
  } else if (scenario == "two-relays") {
    rigPtr = std::make_unique<ViewerRig>(2);
    rigPtr->relays[0]->setScript([] {
      auto script = sharingRelayScript(peerLeaves());
      script.relayId = "relay-a";
      return script;
    }());
  } else {
    rigPtr = std::make_unique<ViewerRig>(1);
  }
  ViewerRig& rig = *rigPtr;
  Printer printer(rig);
  for (auto& relay : rig.relays) {
    const std::string host = relay->host();
    relay->setLogSink([](const std::string&) {});
  }

  if (scenario == "happy") {
    if (!happyStart(rig)) return 1;
    ticks(rig, 2);
  } else if (scenario == "one-relay" || scenario == "two-relays") {
    const auto error = rig.connectThroughServices();
    if (error) std::printf("connect: %s\n", error->c_str());
    followRecovery(rig);
    if (rig.viewer->connected()) ticks(rig, 1);
  } else if (scenario == "ice-drop") {
    if (!happyStart(rig)) return 1;
    ticks(rig, 1);
    rig.sharing.peer->changeState(PeerConnectionState::disconnected);
    rig.pump([&] { return rig.peers->last()->localDescription && rig.peers->last()->calls.size() > 0 &&
                          rig.named("media_recovery_ok").size() == 1; });
    rig.sharing.peer->changeState(PeerConnectionState::connected);
    ticks(rig, 1);
  } else if (scenario == "overload") {
    if (!happyStart(rig)) return 1;
    rig.sharing.answerInput = false;
    // 33 moves in one burst are waiting to be sent when the 34th comes.
    for (int i = 0; i < 34; ++i) rig.viewer->move(i / 34.0, 0.5);
    rig.pump([&] { return rig.viewer->waitingToRetry(); });
    rig.sharing.answerInput = true;
    followRecovery(rig);
  } else if (scenario == "switch") {
    rig.sharing.targets = {
        Json{{"id", "display-1"}, {"name", "Built-in"}, {"type", "screen"}, {"raw_id", 1}, {"is_main", true}},
        Json{{"id", "w-42"}, {"name", "zsh"}, {"type", "window"}, {"raw_id", 42}, {"owner", "iTerm2"},
             {"bundle_id", "com.googlecode.iterm2"}, {"pid", 501}}};
    if (!happyStart(rig)) return 1;
    ticks(rig, 1);
    rig.viewer->listTargets();
    rig.pump([&] { return !rig.viewer->listingTargets(); });
    rig.viewer->switchTarget("w-42", "window");
    rig.pump([&] { return rig.sharing.streamEpoch == 2; });
    rig.stats->inbound["frameWidth"] = 1280;
    rig.stats->inbound["frameHeight"] = 800;
    ticks(rig, 2);
  } else if (scenario == "target-lost") {
    if (!happyStart(rig)) return 1;
    ticks(rig, 1);
    rig.sharing.sendPlain(Json{{"type", "target_lost"}, {"id", "w-42"}, {"reason", "window_closed"}});
    rig.pump([&] { return rig.viewer->switchingTarget(); });
    rig.sharing.sendNativeTarget(Json{{"id", "display-1"}, {"kind", "screen"}, {"width", 1920}, {"height", 1080},
                                      {"geometry_version", 3}},
                                 true);
    rig.pump([&] { return rig.sharing.streamEpoch == 2; });
    rig.stats->inbound["frameWidth"] = 1920;
    ticks(rig, 2);
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  if (rig.viewer->sessionActive()) {
    auto ending = rig.viewer->disconnect();
    ending.start();
    rig.pump([&] { return ending.done(); });
  }
  printer.flush();

  std::printf("\nrelay frames\n");
  for (std::size_t i = 0; i < rig.relays.size(); ++i) {
    for (const auto& line : rig.relays[i]->journal()) std::printf("  %s %s\n", rig.relays[i]->host().c_str(), line.c_str());
  }
  std::printf("\ncontrol channel, as the sharing side received it (last attempt)\n");
  for (const auto& text : rig.sharing.received) {
    if (text != R"({"type":"keepalive"})") std::printf("  %s\n", text.c_str());
  }
  if (rig.client) {
    std::printf("\naccount service requests\n");
    for (const auto& r : rig.account.fake.requests()) {
      std::printf("  %s %s %s\n", r.method.c_str(), r.path.c_str(), r.body.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvo-viewer-probe happy|one-relay|two-relays|ice-drop|overload|switch|target-lost\n");
    return 2;
  }
  return run(argv[1]);
}
