// ViewerStatsTick/live640x360: one whole statistics tick of the viewer on a live loopback peer (webrtcbin's
// get-stats through the peer's promise and the app's event loop, the reports completed into the standard
// shapes, the viewer's reading, rates, statistics line and "quality_feedback" text) beside a bare get-stats
// promise round trip on the same webrtcbin, waited for on the calling thread. A tick may cost at most 2x the
// bare round trip.
//
// The two peers (a sender with the test pattern at 640x360, 15 fps, and an answering receiver) connect once
// over 127.0.0.1 and stay connected for the whole run. Each iteration runs both once, alternating which goes
// first. The benchmark's time is ours; the counter `ratio` is our total time over the raw one's, `limit` the
// most it may be.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include "bench/video/paired.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "tarvo_video_next/viewer/viewer_stats.hpp"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

bool spinStatsBenchUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  QTimer wake;
  wake.start(1);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

template <typename T>
T awaitStatsBenchTask(Task<T> task) {
  task.start();
  if (!spinStatsBenchUntil([&] { return task.done(); }, 10s)) throw std::runtime_error("the task did not finish");
  return task.result();
}

// A sender and an answering receiver on the WebRTC stack, connected over 127.0.0.1, video flowing.
struct LiveLoopbackPair {
  std::string failure;
  std::shared_ptr<PeerConnection> sender;
  std::shared_ptr<PeerConnection> receiver;
  std::shared_ptr<VideoTransceiver> transceiver;  // the send branch lives as long as its transceiver
  TaskSet tasks;

  LiveLoopbackPair() {
    try {
      connect();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  void connect() {
    if (const auto why = gst::gstMediaUnavailable()) throw std::runtime_error(*why);
    gst::GstPeerOptions options;
    options.localAddresses = {"127.0.0.1"};
    const auto factory = gst::makeGstPeerConnectionFactory(options);
    sender = awaitStatsBenchTask(factory->create(PeerConfiguration{}));
    receiver = awaitStatsBenchTask(factory->create(PeerConfiguration{}));
    bool negotiated = false;
    std::vector<std::pair<std::shared_ptr<PeerConnection>, IceCandidate>> held;
    const auto trickle = [&](std::shared_ptr<PeerConnection> to, IceCandidate candidate) {
      if (!negotiated) {
        held.emplace_back(std::move(to), std::move(candidate));
        return;
      }
      tasks.start([](std::shared_ptr<PeerConnection> peer, IceCandidate c) -> Task<void> {
        try {
          auto adding = peer->addIceCandidate(std::move(c));
          co_await std::move(adding);
        } catch (const std::exception&) {
        }
      }(std::move(to), std::move(candidate)));
    };
    sender->setIceCandidateHandler([&](IceCandidate c) { trickle(receiver, std::move(c)); });
    receiver->setIceCandidateHandler([&](IceCandidate c) { trickle(sender, std::move(c)); });

    VideoTransceiverInit init;
    init.sendEncodings.emplace_back();
    transceiver = awaitStatsBenchTask(sender->addVideoTransceiver(init));
    awaitStatsBenchTask(transceiver->setCodecPreferences(sender->videoSenderCapabilities()));
    DataChannelInit channel;
    channel.protocol = "sctp";
    awaitStatsBenchTask(sender->createDataChannel("tarvo-control-v2", channel));
    const SessionDescription offer = awaitStatsBenchTask(sender->createOffer());
    awaitStatsBenchTask(sender->setLocalDescription(offer));
    awaitStatsBenchTask(receiver->setRemoteDescription(offer));
    const SessionDescription answer = awaitStatsBenchTask(receiver->createAnswer());
    awaitStatsBenchTask(receiver->setLocalDescription(answer));
    awaitStatsBenchTask(sender->setRemoteDescription(answer));
    negotiated = true;
    for (auto& [to, candidate] : held) trickle(to, std::move(candidate));
    TrackSource source;
    source.width = 640;
    source.height = 360;
    source.frameRate = 15;
    TrackSettings settings;
    settings.width = 640;
    settings.height = 360;
    settings.frameRate = 15;
    awaitStatsBenchTask(transceiver->sender()->replaceTrack(std::make_shared<MediaTrack>("bench", settings, source)));
    if (!spinStatsBenchUntil([&] { return receiver->receivedVideo().framesDecoded >= 15; }, 20s)) {
      throw std::runtime_error("no video arrived");
    }
    sender->setIceCandidateHandler({});
    receiver->setIceCandidateHandler({});
  }
};

// webrtcbin's reports, the way the stack is asked without anything of ours: a promise waited for in place.
void bareGetStats(GstElement* webrtc) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  gst_promise_wait(promise);
  benchmark::DoNotOptimize(gst_promise_get_reply(promise));
  gst_promise_unref(promise);
}

void ViewerStatsTick(benchmark::State& state) {
  std::string why;
  if (!gst::ensureInitialized(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  static int argc = 1;
  static char name[] = "tarvo-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
  LiveLoopbackPair pair;
  if (!pair.failure.empty()) {
    state.SkipWithError(pair.failure.c_str());
    return;
  }
  GstElement* webrtc = gst::webrtcbinOf(*pair.receiver);
  ViewerStatsCounters previous;
  std::string line;
  std::string feedback;
  std::int64_t seq = 0;
  bool complete = true;
  const auto tick = [&] {
    const std::vector<Json> reports = awaitStatsBenchTask(pair.receiver->getStats());
    const auto reading = readViewerStats(reports, std::chrono::steady_clock::now());
    if (!reading || reading->codec.empty() || reading->candidateType.empty()) {
      complete = false;
      return;
    }
    const ViewerStatsRates rates = viewerStatsRates(previous, reading->counters);
    previous = reading->counters;
    ViewerStatsLineInput input;
    input.codec = reading->codec;
    input.candidateType = reading->candidateType;
    input.framesDecoded = reading->framesDecoded;
    line = viewerStatsLine(*reading->inbound, rates, input);
    feedback = dumpJson(viewerQualityFeedback(++seq, rates.bitrate, reading->frameHeight.value_or(0),
                                              reading->frameWidth, rates.dropRatio, rates.fps, rates.lossRatio,
                                              rates.queueMs, reading->roundTripSeconds * 1000));
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(feedback);
  };
  const auto times = tarvo::bench::timePaired(state, tick, [&] { bareGetStats(webrtc); });
  if (!complete) {
    state.SkipWithError("the reports lacked the codec or the selected candidate");
    return;
  }
  state.SetLabel(line);
  state.counters["ratio"] = times.raw > 0 ? times.ours / times.raw : 0;
  state.counters["limit"] = 2.0;
  awaitStatsBenchTask(pair.sender->close());
  awaitStatsBenchTask(pair.receiver->close());
}
BENCHMARK(ViewerStatsTick)->Name("ViewerStatsTick/live640x360")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
