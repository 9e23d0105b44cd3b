#include "tarvo_video_next/rtc/gst/send_branch.hpp"

#include <algorithm>
#include <cmath>

#include "tarvo_video_next/rtc/gst/grab_source.hpp"

namespace tarvo::gst {

namespace {

constexpr int kDefaultMaxFramerate = 60;
constexpr int kKeyframeInterval = 60;
// Frames that may wait for the encoder; a live source's older frames are dropped beyond them.
constexpr int kQueueFrames = 3;
const std::string kQueueProperties =
    "max-size-buffers=" + std::to_string(kQueueFrames) + " max-size-bytes=0 max-size-time=0";

std::atomic<bool> countingIncoming{false};

bool isDisplayName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
           c == '_' || c == '-';
  });
}

void setCaps(GstElement* filter, const std::string& text) {
  CapsRef caps(gst_caps_from_string(text.c_str()));
  g_object_set(filter, "caps", caps.get(), nullptr);
}

std::string encoderProperties(const std::string& encoder) {
  if (encoder == "x264enc") {
    return "tune=zerolatency speed-preset=ultrafast key-int-max=" + std::to_string(kKeyframeInterval);
  }
  if (encoder == "openh264enc") return "gop-size=" + std::to_string(kKeyframeInterval);
  return {};
}

std::string payloaderCaps(const SendBranchOptions& options) {
  return "application/x-rtp,profile-level-id=(string)" + options.profileLevelId;
}

void deleteCounters(gpointer data) { delete static_cast<std::shared_ptr<SendBranch::Counters>*>(data); }

GstPadProbeReturn countEncoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& counters = *static_cast<std::shared_ptr<SendBranch::Counters>*>(data);
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    counters->frames.fetch_add(1, std::memory_order_relaxed);
    counters->bytes.fetch_add(gst_buffer_get_size(buffer), std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn intoQueue(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<SendBranch::Counters>*>(data))->queuedIn.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn outOfQueue(GstPad*, GstPadProbeInfo*, gpointer data) {
  const auto& counters = *static_cast<std::shared_ptr<SendBranch::Counters>*>(data);
  counters->queuedOut.fetch_add(1, std::memory_order_relaxed);
  counters->encodeStart.store(g_get_monotonic_time(), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// The encoders push each frame out while they take the next in (zero latency): the time since the last
// frame went in is encode time.
GstPadProbeReturn countEncodedTime(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const auto& counters = *static_cast<std::shared_ptr<SendBranch::Counters>*>(data);
  const std::int64_t start = counters->encodeStart.exchange(0, std::memory_order_relaxed);
  if (start > 0) counters->encodeMicros.fetch_add(g_get_monotonic_time() - start, std::memory_order_relaxed);
  return countEncoded(pad, info, data);
}

// Frames reaching the branch, and those whose running time lies before the newest one it had: a source that
// starts by making up frames for the time before it existed.
GstPadProbeReturn countIncoming(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const auto& counters = *static_cast<std::shared_ptr<SendBranch::Counters>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  counters->framesIn.fetch_add(1, std::memory_order_relaxed);
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (event == nullptr) return GST_PAD_PROBE_OK;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  const guint64 running = segment != nullptr && segment->format == GST_FORMAT_TIME
                              ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
                              : GST_CLOCK_TIME_NONE;
  gst_event_unref(event);
  if (!GST_CLOCK_TIME_IS_VALID(running)) return GST_PAD_PROBE_OK;
  const auto time = static_cast<std::int64_t>(running);
  if (time < counters->newestRunningTime.load(std::memory_order_relaxed)) {
    counters->framesFromThePast.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters->newestRunningTime.store(time, std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn gateFrames(GstPad*, GstPadProbeInfo*, gpointer data) {
  const auto& counters = *static_cast<std::shared_ptr<SendBranch::Counters>*>(data);
  return counters->active.load(std::memory_order_relaxed) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

}  // namespace

void SendBranch::countIncomingFrames(bool on) { countingIncoming.store(on); }

std::string SendBranch::description(const std::string& encoder, const SendBranchOptions& options) {
  return "videoconvert ! videoscale ! videorate drop-only=true max-rate=" + std::to_string(kDefaultMaxFramerate) +
         " ! capsfilter caps=video/x-raw,format=I420 ! queue " + kQueueProperties + " ! " + encoder + " " +
         encoderProperties(encoder) +
         " ! capsfilter caps=video/x-h264,profile=constrained-baseline ! h264parse ! rtph264pay config-interval=-1 "
         "aggregate-mode=zero-latency pt=" +
         std::to_string(options.payloadType) + " ! capssetter caps=\"" + payloaderCaps(options) + "\"";
}

std::unique_ptr<SendBranch> SendBranch::create(GstBin* bin, const SendBranchOptions& options, std::string* why) {
  const auto fail = [why](const std::string& text) {
    if (why != nullptr) *why = text;
    return std::unique_ptr<SendBranch>();
  };
  const std::string encoderName = firstAvailableFactory(options.encoders);
  if (encoderName.empty()) return fail("H264 unavailable");
  const char* names[] = {"videoconvert", "videoscale", "videorate",  "capsfilter", "queue",
                         nullptr,        "capsfilter", "h264parse", "rtph264pay", "capssetter"};
  std::vector<GstElement*> elements;
  for (const char* name : names) {
    const std::string factory = name != nullptr ? name : encoderName;
    GstElement* element = gst_element_factory_make(factory.c_str(), nullptr);
    if (element == nullptr) {
      for (GstElement* made : elements) gst_object_unref(made);
      return fail(factory + " is not installed");
    }
    elements.push_back(element);
  }
  GstElement* rate = elements[2];
  g_object_set(rate, "drop-only", TRUE, "max-rate", kDefaultMaxFramerate, nullptr);
  setCaps(elements[3], "video/x-raw,format=I420");
  GstElement* queue = elements[4];
  g_object_set(queue, "max-size-buffers", kQueueFrames, "max-size-bytes", 0, "max-size-time", G_GUINT64_CONSTANT(0),
               nullptr);
  GstElement* encoder = elements[5];
  if (encoderName == "x264enc") {
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
    g_object_set(encoder, "key-int-max", kKeyframeInterval, nullptr);
  } else if (encoderName == "openh264enc") {
    g_object_set(encoder, "gop-size", kKeyframeInterval, nullptr);
  }
  setCaps(elements[6], "video/x-h264,profile=constrained-baseline");
  GstElement* payloader = elements[8];
  g_object_set(payloader, "config-interval", -1, "pt", options.payloadType, nullptr);
  gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  setCaps(elements[9], payloaderCaps(options));

  for (GstElement* element : elements) gst_bin_add(bin, element);
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    if (!gst_element_link(elements[i], elements[i + 1])) return fail("the send branch does not link");
  }
  std::unique_ptr<SendBranch> branch(new SendBranch());
  branch->bin_ = bin;
  branch->convert_ = elements[0];
  branch->rate_ = rate;
  branch->filter_ = elements[3];
  branch->queue_ = queue;
  branch->encoder_ = encoder;
  branch->encoderName_ = encoderName;
  branch->sinkPad_ = gst_element_get_static_pad(elements[0], "sink");
  branch->srcPad_ = gst_element_get_static_pad(elements.back(), "src");
  if (countingIncoming.load()) {
    gst_pad_add_probe(branch->sinkPad_, GST_PAD_PROBE_TYPE_BUFFER, countIncoming,
                      new std::shared_ptr<Counters>(branch->counters_), deleteCounters);
  }
  Ref<GstPad> filtered(gst_element_get_static_pad(elements[3], "src"));
  gst_pad_add_probe(filtered.get(), GST_PAD_PROBE_TYPE_BUFFER, gateFrames,
                    new std::shared_ptr<Counters>(branch->counters_), deleteCounters);
  Ref<GstPad> queueIn(gst_element_get_static_pad(queue, "sink"));
  gst_pad_add_probe(queueIn.get(), GST_PAD_PROBE_TYPE_BUFFER, intoQueue,
                    new std::shared_ptr<Counters>(branch->counters_), deleteCounters);
  Ref<GstPad> queueOut(gst_element_get_static_pad(queue, "src"));
  gst_pad_add_probe(queueOut.get(), GST_PAD_PROBE_TYPE_BUFFER, outOfQueue,
                    new std::shared_ptr<Counters>(branch->counters_), deleteCounters);
  Ref<GstPad> encoded(gst_element_get_static_pad(encoder, "src"));
  gst_pad_add_probe(encoded.get(), GST_PAD_PROBE_TYPE_BUFFER, countEncodedTime,
                    new std::shared_ptr<Counters>(branch->counters_), deleteCounters);
  for (GstElement* element : elements) gst_element_sync_state_with_parent(element);
  return branch;
}

SendBranch::~SendBranch() {
  clearSource();
  if (sinkPad_ != nullptr) gst_object_unref(sinkPad_);
  if (srcPad_ != nullptr) gst_object_unref(srcPad_);
}

bool SendBranch::setSource(const TrackSource& source, const SourceMode& mode, std::string* why) {
  const auto fail = [why](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (source.width < 2 || source.height < 2 || source.width > 8192 || source.height > 8192 || source.frameRate < 1 ||
      source.frameRate > 240) {
    return fail("the source's size or rate is out of range");
  }
  const std::string size = "width=" + std::to_string(source.width) + ",height=" + std::to_string(source.height) +
                           ",framerate=" + std::to_string(source.frameRate) + "/1";
  // Whatever size the screen or window has when a frame is taken, the branch gets the source's size, the
  // picture scaled into it with its aspect kept (black bars where the aspects differ). The rate element
  // starts at the first picture taken: a source put in while the pipeline has long been running would
  // otherwise first make up every frame since the pipeline started.
  const std::string scaled = " ! videoconvert ! videoscale add-borders=true ! videorate skip-to-first=true ! "
                             "capsfilter caps=video/x-raw," + size + ",pixel-aspect-ratio=1/1";
  std::string description;
  const bool grabbed = source.kind == TrackSource::Kind::grabbed || static_cast<bool>(source.grabber);
  if (grabbed) {
    if (!source.grabber) return fail("the source has no picture grabber");
    description = std::string(grabSourceFactory()) + " name=grab" + scaled;
  } else if (source.kind == TrackSource::Kind::x11Screen || source.kind == TrackSource::Kind::x11Window) {
    if (!isDisplayName(source.display)) return fail("the X11 display name does not read");
    std::string window;
    if (source.kind == TrackSource::Kind::x11Window) {
      if (source.window == 0) return fail("the X11 window is missing");
      window = " xid=" + std::to_string(source.window);
    }
    description = "ximagesrc display-name=" + source.display + window + " use-damage=false show-pointer=true" + scaled;
  } else {
    description = "videotestsrc is-live=" + std::string(mode.live ? "true" : "false") +
                  " pattern=" + std::to_string(std::clamp(source.pattern, 0, 25)) +
                  " num-buffers=" + std::to_string(mode.frames) + " ! capsfilter caps=video/x-raw," + size;
  }
  // Building an X capture opens its display on this thread, under Xlib's global lock until the server answers;
  // a capture that streams meanwhile can hold the server grabbed while it waits for that lock, and neither
  // moves again. So the capture in place stops first, and starts again if the new one does not build.
  const bool x11 = grabbed || source.kind == TrackSource::Kind::x11Screen || source.kind == TrackSource::Kind::x11Window;
  if (x11 && source_ != nullptr) gst_element_set_state(source_, GST_STATE_NULL);
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (error != nullptr) {
    const std::string text = error->message;
    g_error_free(error);
    if (bin != nullptr) gst_object_unref(bin);
    if (x11 && source_ != nullptr) gst_element_sync_state_with_parent(source_);
    return fail("the source does not build: " + text);
  }
  if (grabbed) {
    Ref<GstElement> grab(gst_bin_get_by_name(GST_BIN(bin), "grab"));
    configureGrabSource(grab.get(), source.grabber, CaptureSize{source.width, source.height}, source.frameRate);
  }
  clearSource();
  // A live source never waits for the encoder: the oldest waiting frame goes.
  gst_util_set_object_arg(G_OBJECT(queue_), "leaky", mode.live ? "downstream" : "no");
  gst_bin_add(bin_, bin);
  Ref<GstPad> out(gst_element_get_static_pad(bin, "src"));
  if (!out || gst_pad_link(out.get(), sinkPad_) != GST_PAD_LINK_OK) {
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_bin_remove(bin_, bin);
    return fail("the source does not link");
  }
  source_ = bin;
  gst_element_sync_state_with_parent(bin);
  return true;
}

void SendBranch::clearSource() {
  if (source_ == nullptr) return;
  GstElement* old = source_;
  source_ = nullptr;
  gst_element_set_state(old, GST_STATE_NULL);
  if (Ref<GstPad> out{gst_element_get_static_pad(old, "src")}) gst_pad_unlink(out.get(), sinkPad_);
  gst_bin_remove(bin_, old);
}

void SendBranch::apply(std::optional<double> maxFramerate, double scaleDownBy, bool active, int sourceWidth,
                       int sourceHeight) {
  const int rate = maxFramerate ? std::clamp(static_cast<int>(std::lround(*maxFramerate)), 1, 240) : kDefaultMaxFramerate;
  g_object_set(rate_, "max-rate", rate, nullptr);
  std::string caps = "video/x-raw,format=I420";
  if (scaleDownBy > 1.0 && sourceWidth > 0 && sourceHeight > 0) {
    const int height = std::max(2, 2 * static_cast<int>(std::lround(sourceHeight / scaleDownBy / 2)));
    const int width = std::max(2, 2 * static_cast<int>(std::lround(static_cast<double>(sourceWidth) * height / sourceHeight / 2)));
    caps += ",width=" + std::to_string(width) + ",height=" + std::to_string(height);
  }
  setCaps(filter_, caps);
  counters_->active.store(active);
}

SendBranch::Stats SendBranch::stats() const {
  Stats out;
  out.framesEncoded = counters_->frames.load();
  out.bytesEncoded = counters_->bytes.load();
  out.encodeSeconds = static_cast<double>(counters_->encodeMicros.load()) / 1e6;
  guint64 rateDropped = 0;
  g_object_get(rate_, "drop", &rateDropped, nullptr);
  guint level = 0;
  g_object_get(queue_, "current-level-buffers", &level, nullptr);
  // What went into the queue and neither came out nor waits there was dropped.
  const std::uint64_t queuedIn = counters_->queuedIn.load();
  const std::uint64_t passed = counters_->queuedOut.load() + level;
  out.framesQueued = level;
  out.framesIn = counters_->framesIn.load();
  out.framesFromThePast = counters_->framesFromThePast.load();
  out.framesDropped = rateDropped + (queuedIn > passed ? queuedIn - passed : 0);
  Ref<GstPad> input(gst_element_get_static_pad(encoder_, "sink"));
  if (CapsRef caps{gst_pad_get_current_caps(input.get())}) {
    const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
    gst_structure_get_int(structure, "width", &out.width);
    gst_structure_get_int(structure, "height", &out.height);
  }
  return out;
}

}  // namespace tarvo::gst
