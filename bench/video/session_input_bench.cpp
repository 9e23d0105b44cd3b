// Pointer input from the session screen to the wire: a pointer event goes through the screen's core (input
// router, stage state, the port onto the viewer) and the real `Viewer` (input limits, sequence, send chain,
// envelope schema) to the "input" envelope text handed to its control channel; beside building and dumping
// the identical envelope with ordered_json.
//
// SessionInput/MouseMove: a mouse moving over the video. SessionInput/DirectTouchMove: a finger dragging in
// direct mode. The viewer is connected through the test rig (a fake relay on 127.0.0.1, a fake peer with
// in-memory data channels, a configured 1920 x 1080 stream); the envelope is taken from the viewer's end of
// the control channel and acknowledged outside the timed part.
//
// Each iteration runs ours and the raw work once, alternating which goes first. The benchmark's time is
// ours; the counter `ratio` is our total time over the raw one's, `limit` the most it may be.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/ui/session/input_router.hpp"
#include "tarvo_video_next/ui/session/stage_layout.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"
#include "testing/video/viewer_rig.hpp"

namespace {

using tarvo::Json;

void ensureQtApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "tarvo-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// A connected viewer with the session screen's core on top of it.
struct ConnectedStage {
  ConnectedStage() {
    rig.connect(rig.route(0));
    ready = rig.waitStatus("已连接 · 可操作");
    if (!ready) return;
    control = rig.peers->last()->ownEnd("tarvo-control-v2");
    control->intercept([this](tarvo::DataChannelMessage m) {
      if (m.text.find("\"type\":\"input\"") != std::string::npos) {
        sent = std::move(m.text);
        return std::vector<tarvo::DataChannelMessage>{};
      }
      return std::vector<tarvo::DataChannelMessage>{std::move(m)};
    });
    tarvo::StageEnvironment env;
    env.clock = &rig.time;
    env.timers = &rig.time;
    port = std::make_unique<tarvo::ViewerPortOnViewer>(*rig.viewer);
    state = std::make_unique<tarvo::SessionStageState>(*port, env);
    router = std::make_unique<tarvo::InputRouter>(*state);
    state->initState();
    tarvo::WindowMetrics metrics;
    metrics.size = QSizeF(1000, 800);
    tarvo::layOutStage(*state, metrics);
  }
  ~ConnectedStage() {
    router.reset();
    state.reset();
    port.reset();
  }
  // The envelope that went out for the last input; the sharing side's acknowledgement follows it.
  std::string takeAndAcknowledge() {
    std::string text = std::move(sent);
    sent.clear();
    const Json envelope = Json::parse(text, nullptr, false);
    if (envelope.is_object()) {
      const Json seq = envelope["message"]["body"]["seq"];
      rig.sharing.sendPlain(Json{{"type", "input_applied"}, {"seq", seq}});
      rig.time.runDue();
    }
    return text;
  }

  tarvo::testing::ViewerRig rig;
  bool ready = false;
  std::shared_ptr<tarvo::testing::InMemoryDataChannel> control;
  std::string sent;
  std::unique_ptr<tarvo::ViewerPortOnViewer> port;
  std::unique_ptr<tarvo::SessionStageState> state;
  std::unique_ptr<tarvo::InputRouter> router;
};

// The values of one input envelope, read outside the timed part.
struct InputEnvelopeValues {
  std::string requestId, sessionId, targetId;
  std::int64_t generation = 0, routeEpoch = 0, ownerEpoch = 0, streamEpoch = 0, geometryVersion = 0, seq = 0, x = 0,
               y = 0;

  static std::optional<InputEnvelopeValues> of(const std::string& text) {
    const Json e = Json::parse(text, nullptr, false);
    if (!e.is_object()) return std::nullopt;
    try {
      const Json& body = e.at("message").at("body");
      InputEnvelopeValues v;
      v.requestId = e.at("request_id").get<std::string>();
      v.sessionId = body.at("session_id").get<std::string>();
      v.targetId = body.at("target_id").get<std::string>();
      v.generation = body.at("generation").get<std::int64_t>();
      v.routeEpoch = body.at("route_epoch").get<std::int64_t>();
      v.ownerEpoch = body.at("owner_epoch").get<std::int64_t>();
      v.streamEpoch = body.at("stream_epoch").get<std::int64_t>();
      v.geometryVersion = body.at("geometry_version").get<std::int64_t>();
      v.seq = body.at("seq").get<std::int64_t>();
      v.x = body.at("action").at("x").get<std::int64_t>();
      v.y = body.at("action").at("y").get<std::int64_t>();
      return v;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// The identical envelope, built from plain values and dumped.
std::string rawInputEnvelope(const InputEnvelopeValues& v) {
  Json action;
  action["kind"] = "pointer_move";
  action["x"] = v.x;
  action["y"] = v.y;
  Json body;
  body["session_id"] = v.sessionId;
  body["generation"] = v.generation;
  body["route_epoch"] = v.routeEpoch;
  body["owner_epoch"] = v.ownerEpoch;
  body["target_id"] = v.targetId;
  body["stream_epoch"] = v.streamEpoch;
  body["geometry_version"] = v.geometryVersion;
  body["seq"] = v.seq;
  body["action"] = std::move(action);
  Json message;
  message["type"] = "input";
  message["body"] = std::move(body);
  Json envelope;
  envelope["protocol"] = "tarvo.video";
  envelope["version"] = 2;
  envelope["request_id"] = v.requestId;
  envelope["message"] = std::move(message);
  return envelope.dump();
}

// Runs `event(i)` through the core and the viewer against the raw envelope work, alternating which goes first.
template <typename Event>
void runPointerBench(benchmark::State& state, ConnectedStage& stage, Event&& event) {
  using Clock = std::chrono::steady_clock;
  double ours = 0, raw = 0;
  bool oursFirst = true;
  std::int64_t i = 0;
  // One input outside the timing gives the raw work its values.
  event(-1);
  stage.rig.time.runDue();
  auto last = InputEnvelopeValues::of(stage.takeAndAcknowledge());
  if (!last) {
    state.SkipWithError("no input envelope reached the channel");
    return;
  }
  for (auto _ : state) {
    double oursTime = 0;
    const auto runOurs = [&] {
      const auto start = Clock::now();
      event(i);
      stage.rig.time.runDue();
      oursTime = std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto runRaw = [&] {
      const auto start = Clock::now();
      std::string text = rawInputEnvelope(*last);
      benchmark::DoNotOptimize(text);
      raw += std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (oursFirst) {
      runOurs();
      runRaw();
    } else {
      runRaw();
      runOurs();
    }
    oursFirst = !oursFirst;
    ours += oursTime;
    state.SetIterationTime(oursTime);
    const std::string text = stage.takeAndAcknowledge();
    last = InputEnvelopeValues::of(text);
    if (!last) {
      state.SkipWithError("no input envelope reached the channel");
      return;
    }
    if (rawInputEnvelope(*last) != text) {
      state.SkipWithError("the raw envelope differs from the viewer's");
      return;
    }
    ++i;
  }
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
  state.counters["limit"] = 4.0;
}

// A connected stage, or nothing (and the benchmark skipped) when the viewer did not connect.
std::unique_ptr<ConnectedStage> connectedStage(benchmark::State& state) {
  ensureQtApplication();
  auto stage = std::make_unique<ConnectedStage>();
  if (stage->ready) return stage;
  state.SkipWithError("the viewer did not connect");
  return nullptr;
}

void SessionInputMouseMove(benchmark::State& state) {
  const auto connected = connectedStage(state);
  if (!connected) return;
  ConnectedStage& stage = *connected;
  runPointerBench(state, stage, [&](std::int64_t i) {
    tarvo::PointerEvent e;
    e.kind = tarvo::PointerEventKind::move;
    e.device = tarvo::PointerDevice::mouse;
    e.position = QPointF(200 + static_cast<double>((i + 500) % 500), 300 + static_cast<double>((i + 200) % 200));
    stage.router->handle(e);
  });
}

void SessionInputDirectTouchMove(benchmark::State& state) {
  const auto connected = connectedStage(state);
  if (!connected) return;
  ConnectedStage& stage = *connected;
  // A finger down in the video, past the slop: the left button is held from here on.
  tarvo::PointerEvent e;
  e.kind = tarvo::PointerEventKind::down;
  e.device = tarvo::PointerDevice::touch;
  e.id = 1;
  e.position = QPointF(500, 400);
  stage.router->handle(e);
  e.kind = tarvo::PointerEventKind::move;
  e.position = QPointF(520, 400);
  stage.router->handle(e);
  stage.rig.time.runDue();
  stage.sent.clear();
  runPointerBench(state, stage, [&](std::int64_t i) {
    e.position = QPointF(200 + static_cast<double>((i + 500) % 500), 300 + static_cast<double>((i + 200) % 200));
    stage.router->handle(e);
  });
}

BENCHMARK(SessionInputMouseMove)->UseManualTime();
BENCHMARK(SessionInputDirectTouchMove)->UseManualTime();

}  // namespace
