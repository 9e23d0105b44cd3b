// SendBranch/720p/300frames: 300 non-live 1280x720 test-pattern frames through the send branch as a peer
// connection builds it (the source put in at the swap point, convert, scale, rate, the caps filter, the
// H.264 encoder, the parser, the payloader and the caps setter, with the branch's probes) into a fakesink in
// webrtcbin's place; beside the same elements made by gst_parse_launch from one description.
//
// Each iteration runs both once, alternating which goes first. The benchmark's time is ours; the counter
// `speed` is the raw time over ours (1 = as fast as the parsed pipeline), `floor` the least it may be, and
// `fps` our frames per second.

#include <benchmark/benchmark.h>

#include "bench/video/paired.hpp"
#include "tarvo_video_next/rtc/gst/send_branch.hpp"

// GLib keeps some of its blocks for the whole run on purpose; the sanitizer build should not call them leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

using namespace tarvo;
using namespace tarvo::gst;

constexpr int kFrames = 300;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRate = 30;

// Plays `pipeline` until the end of its stream; false on an error.
bool playToEnd(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  Ref<GstBus> bus(gst_element_get_bus(pipeline));
  GstMessage* message = gst_bus_timed_pop_filtered(bus.get(), GST_CLOCK_TIME_NONE,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ended = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return ended;
}

GstElement* fakesink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  return sink;
}

// Frames encoded by our branch, or -1 when it could not run.
std::int64_t runOurs(const SendBranchOptions& options) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  std::string why;
  auto branch = SendBranch::create(GST_BIN(pipeline), options, &why);
  std::int64_t frames = -1;
  if (branch) {
    GstElement* sink = fakesink();
    gst_bin_add(GST_BIN(pipeline), sink);
    Ref<GstPad> in(gst_element_get_static_pad(sink, "sink"));
    TrackSource source;
    source.width = kWidth;
    source.height = kHeight;
    source.frameRate = kRate;
    if (gst_pad_link(branch->srcPad(), in.get()) == GST_PAD_LINK_OK &&
        branch->setSource(source, SourceMode{false, kFrames}, &why) && playToEnd(pipeline)) {
      frames = static_cast<std::int64_t>(branch->framesEncoded());
    }
    branch.reset();
  }
  gst_object_unref(pipeline);
  return frames;
}

bool runRaw(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return false;
  }
  const bool ended = playToEnd(pipeline);
  gst_object_unref(pipeline);
  return ended;
}

void SendBranch720p(benchmark::State& state) {
  std::string why;
  if (!ensureInitialized(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const SendBranchOptions options;
  const std::string encoder = firstAvailableFactory(options.encoders);
  if (encoder.empty()) {
    state.SkipWithError("H264 unavailable");
    return;
  }
  const std::string raw = "videotestsrc is-live=false pattern=0 num-buffers=" + std::to_string(kFrames) +
                          " ! capsfilter caps=video/x-raw,width=" + std::to_string(kWidth) +
                          ",height=" + std::to_string(kHeight) + ",framerate=" + std::to_string(kRate) + "/1 ! " +
                          SendBranch::description(encoder, options) + " ! fakesink sync=false";
  std::int64_t frames = 0;
  bool rawEnded = true;
  const auto times = tarvo::bench::timePaired(state, [&] { frames = runOurs(options); },
                                              [&] { rawEnded = runRaw(raw) && rawEnded; });
  if (frames != kFrames || !rawEnded) {
    state.SkipWithError(("frames encoded: " + std::to_string(frames) + (rawEnded ? "" : "; the parsed pipeline failed")).c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetLabel(encoder);
  state.counters["speed"] = times.ours > 0 ? times.raw / times.ours : 0;
  state.counters["floor"] = 0.9;
  state.counters["fps"] = times.ours > 0 ? static_cast<double>(state.iterations() * kFrames) / times.ours : 0;
}
BENCHMARK(SendBranch720p)->Name("SendBranch/720p/300frames")->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
