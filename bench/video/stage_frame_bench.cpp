// StageFrame/1280x720 and StageFrame/1920x1080: one decoded BGRx frame from an appsink through the appsink
// renderer (the received stream hands the frame over mapped, the renderer wraps it in a QImage) to the session
// stage's canvas painting it into an offscreen image of the stage's size (1280 x 800: contain, the fast
// transformation, clipped to the stage), then told painted; beside mapping the same buffer, wrapping it in a
// QImage and drawing it with the fast transformation onto the same target. At most 1.3x.
//
// The frame is one sample of the test pattern pulled from an appsink in BGRx, handed out again as the newest
// decoded frame before every iteration. Each iteration runs both once, alternating which goes first. The
// benchmark's time is ours; the counter `ratio` is our total time over the raw one's, `limit` the most it may
// be.

#include <benchmark/benchmark.h>

#include <gst/video/video.h>

#include <QImage>
#include <QPainter>

#include "bench/video/paired.hpp"
#include "tarvo_video_next/rtc/gst/appsink_renderer.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "tarvo_video_next/rtc/gst/received_video.hpp"
#include "tarvo_video_next/ui/session/appsink_frames.hpp"
#include "tarvo_video_next/ui/session/canvas.hpp"

namespace {

using namespace tarvo;

constexpr int kStageBenchWidth = 1280;
constexpr int kStageBenchHeight = 800;

// One BGRx sample of the test pattern at `width` x `height`, pulled from an appsink; null when the pipeline
// gave none.
GstSample* pullStageBenchSample(int width, int height, std::string& why) {
  if (!gst::ensureInitialized(&why)) return nullptr;
  const std::string description = "videotestsrc num-buffers=1 pattern=smpte ! videoconvert ! video/x-raw,format=BGRx,width=" +
                                  std::to_string(width) + ",height=" + std::to_string(height) +
                                  " ! appsink name=sink sync=false";
  GError* error = nullptr;
  gst::Ref<GstElement> pipeline(gst_parse_launch(description.c_str(), &error));
  if (error != nullptr) {
    why = error->message;
    g_error_free(error);
    return nullptr;
  }
  gst::Ref<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink.get(), "pull-sample", &sample);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (sample == nullptr) why = "the appsink gave no sample";
  return sample;
}

// The sample's buffer mapped for reading, unmapped when the last holder lets go.
struct StageBenchMapping {
  GstVideoFrame frame{};
  bool mapped = false;
  ~StageBenchMapping() {
    if (mapped) gst_video_frame_unmap(&frame);
  }
};

std::shared_ptr<StageBenchMapping> mapStageBenchSample(GstSample* sample) {
  auto mapping = std::make_shared<StageBenchMapping>();
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return mapping;
  mapping->mapped = gst_video_frame_map(&mapping->frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ);
  return mapping;
}

// A received stream whose decoder has produced the same sample again whenever `decoded` is called.
class StageBenchStream : public gst::ReceivedVideo {
 public:
  explicit StageBenchStream(GstSample* sample) : sample_(sample) {}
  std::string id() const override { return "stage-bench"; }
  void decoded() { waiting_ = true; }
  std::optional<gst::DecodedFrame> takeFrame() override {
    if (!waiting_) return std::nullopt;
    waiting_ = false;
    auto mapping = mapStageBenchSample(sample_);
    if (!mapping->mapped) return std::nullopt;
    gst::DecodedFrame frame;
    frame.width = GST_VIDEO_FRAME_WIDTH(&mapping->frame);
    frame.height = GST_VIDEO_FRAME_HEIGHT(&mapping->frame);
    frame.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapping->frame, 0);
    frame.pixels = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapping->frame, 0));
    frame.hold = std::move(mapping);
    return frame;
  }
  gst::DecodeCounters counters() const override { return {}; }
  void setFrameListener(std::function<void()>) override {}

 private:
  GstSample* sample_;
  bool waiting_ = false;
};

void StageFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  if (const auto why = gst::gstMediaUnavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  std::string why;
  GstSample* sample = pullStageBenchSample(width, height, why);
  if (sample == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The stage's video box: the frame's aspect, as wide as fits, centred.
  const double aspect = static_cast<double>(width) / height;
  const double boxWidth = std::min(kStageBenchHeight * aspect, static_cast<double>(kStageBenchWidth));
  const QRectF box((kStageBenchWidth - boxWidth) / 2, (kStageBenchHeight - boxWidth / aspect) / 2, boxWidth,
                   boxWidth / aspect);
  const QRectF stage(0, 0, kStageBenchWidth, kStageBenchHeight);
  QImage target(kStageBenchWidth, kStageBenchHeight, QImage::Format_RGB32);
  target.fill(Qt::black);

  auto stream = std::make_shared<StageBenchStream>(sample);
  auto renderer = std::make_shared<gst::AppsinkRenderer>([](std::function<void()> fn) { fn(); });
  renderer->setSource(stream);
  ZoomableVideo canvas;
  canvas.setSource(appsinkFrames(renderer), [] {});

  const QRectF source(0, 0, width, height);
  const auto ours = [&] {
    stream->decoded();
    QPainter painter(&target);
    canvas.paint(painter, box, true, stage);
  };
  const auto raw = [&] {
    const auto mapping = mapStageBenchSample(sample);
    const QImage image(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&mapping->frame, 0)),
                       GST_VIDEO_FRAME_WIDTH(&mapping->frame), GST_VIDEO_FRAME_HEIGHT(&mapping->frame),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&mapping->frame, 0), QImage::Format_RGB32);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(box, image, source);
  };
  ours();
  if (canvas.current().isNull()) {
    state.SkipWithError("the canvas took no frame");
    gst_sample_unref(sample);
    return;
  }
  const bench::PairedTimes times = bench::timePaired(state, ours, raw);
  state.counters["ratio"] = times.raw > 0 ? times.ours / times.raw : 0;
  state.counters["limit"] = 1.3;
  canvas.setSource(nullptr, {});
  gst_sample_unref(sample);
}

}  // namespace

BENCHMARK(StageFrame)->Args({1280, 720})->Args({1920, 1080})->Name("StageFrame")->UseManualTime()->Unit(
    benchmark::kMicrosecond);
