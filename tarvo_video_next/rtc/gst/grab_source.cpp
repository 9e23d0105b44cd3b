#include "tarvo_video_next/rtc/gst/grab_source.hpp"

#include <gst/base/gstpushsrc.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace tarvo::gst {

namespace {

struct GrabState {
  PictureGrabberFactory factory;
  CaptureSize picture;
  int frameRate = 15;
  std::unique_ptr<PictureGrabber> grabber;
  // Under the element's object lock: the clock wait in progress, and whether the element is flushing.
  GstClockID waiting = nullptr;
  bool flushing = false;
  // The streaming thread's own.
  std::int64_t lastFrame = -1;
  int capsWidth = 0;
  int capsHeight = 0;
  bool capsBlueFirst = true;
  GstBuffer* last = nullptr;
};

struct TarvoGrabSrc {
  GstPushSrc parent;
  GrabState* state;
};

struct TarvoGrabSrcClass {
  GstPushSrcClass parentClass;
};

G_DEFINE_TYPE(TarvoGrabSrc, tarvo_grab_src, GST_TYPE_PUSH_SRC)

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { BGRx, xRGB }, width = (int) [ 1, 8192 ], "
                    "height = (int) [ 1, 8192 ], framerate = (fraction) [ 1/1, 240/1 ], "
                    "pixel-aspect-ratio = (fraction) 1/1"));

GrabState& stateOf(gpointer element) { return *reinterpret_cast<TarvoGrabSrc*>(element)->state; }

void finalizeGrabSource(GObject* object) {
  GrabState* state = reinterpret_cast<TarvoGrabSrc*>(object)->state;
  if (state->last != nullptr) gst_buffer_unref(state->last);
  delete state;
  G_OBJECT_CLASS(tarvo_grab_src_parent_class)->finalize(object);
}

gboolean startGrabbing(GstBaseSrc* source) {
  GrabState& state = stateOf(source);
  state.lastFrame = -1;
  state.capsWidth = 0;
  state.capsHeight = 0;
  if (!state.factory) {
    GST_ELEMENT_ERROR(source, RESOURCE, OPEN_READ, ("no picture grabber"), (nullptr));
    return FALSE;
  }
  try {
    state.grabber = state.factory(state.picture);
  } catch (const std::exception& e) {
    GST_ELEMENT_ERROR(source, RESOURCE, OPEN_READ, ("%s", e.what()), (nullptr));
    return FALSE;
  }
  return state.grabber != nullptr;
}

gboolean stopGrabbing(GstBaseSrc* source) {
  GrabState& state = stateOf(source);
  state.grabber.reset();
  if (state.last != nullptr) gst_buffer_unref(state.last);
  state.last = nullptr;
  return TRUE;
}

gboolean unlockGrabbing(GstBaseSrc* source) {
  GrabState& state = stateOf(source);
  GST_OBJECT_LOCK(source);
  state.flushing = true;
  if (state.waiting != nullptr) gst_clock_id_unschedule(state.waiting);
  GST_OBJECT_UNLOCK(source);
  return TRUE;
}

gboolean unlockStopGrabbing(GstBaseSrc* source) {
  GST_OBJECT_LOCK(source);
  stateOf(source).flushing = false;
  GST_OBJECT_UNLOCK(source);
  return TRUE;
}

// The caps follow the pictures (`create` sets them); asked again, the element keeps the ones it has.
gboolean negotiateGrabbing(GstBaseSrc* source) {
  CapsRef caps(gst_pad_get_current_caps(GST_BASE_SRC_PAD(source)));
  return caps ? gst_base_src_set_caps(source, caps.get()) : TRUE;
}

// A frame's time on the pipeline: its number at the frame rate, and when it is taken.
struct FrameTime {
  std::int64_t number = 0;
  GstClockTime at = 0;  // running time
};

// Waits for the next frame's time on the pipeline's clock: the start of the next frame's span when this one's
// was taken already, else now. Nothing when flushing (or, with `noClock` set, when the element has no clock).
// A frame is never timed ahead of the moment it is taken, so a source put in after another never times its
// first frame before the last one of the other.
std::optional<FrameTime> nextFrame(GstBaseSrc* source, bool* noClock) {
  GrabState& state = stateOf(source);
  GST_OBJECT_LOCK(source);
  GstClock* clock = GST_ELEMENT_CLOCK(source);
  if (state.flushing || clock == nullptr) {
    *noClock = !state.flushing;
    GST_OBJECT_UNLOCK(source);
    return std::nullopt;
  }
  gst_object_ref(clock);
  const GstClockTime base = GST_ELEMENT_CAST(source)->base_time;
  const GstClockTime now = gst_clock_get_time(clock);
  FrameTime frame;
  frame.at = now > base ? now - base : 0;
  frame.number = static_cast<std::int64_t>(gst_util_uint64_scale(frame.at, state.frameRate, GST_SECOND));
  bool flushing = false;
  if (frame.number <= state.lastFrame) {
    frame.number = state.lastFrame + 1;
    frame.at = gst_util_uint64_scale(static_cast<guint64>(frame.number), GST_SECOND, state.frameRate);
    GstClockID id = gst_clock_new_single_shot_id(clock, base + frame.at);
    state.waiting = id;
    GST_OBJECT_UNLOCK(source);
    const GstClockReturn waited = gst_clock_id_wait(id, nullptr);
    GST_OBJECT_LOCK(source);
    state.waiting = nullptr;
    gst_clock_id_unref(id);
    flushing = waited == GST_CLOCK_UNSCHEDULED || state.flushing;
  }
  GST_OBJECT_UNLOCK(source);
  gst_object_unref(clock);
  if (flushing) return std::nullopt;
  state.lastFrame = frame.number;
  return frame;
}

bool flushing(GstBaseSrc* source) {
  GST_OBJECT_LOCK(source);
  const bool stopping = stateOf(source).flushing;
  GST_OBJECT_UNLOCK(source);
  return stopping || GST_PAD_IS_FLUSHING(GST_BASE_SRC_PAD(source));
}

// The picture now as a buffer, its caps set when its size changed; the last one again when none can be
// taken; nothing before the first. `failed` (with the element's error posted) when the grabber cannot go on
// or the new caps are refused.
GstBuffer* takePicture(GstBaseSrc* source, bool* failed) {
  GrabState& state = stateOf(source);
  GrabbedPicture picture;
  bool grabbed = false;
  try {
    grabbed = state.grabber && state.grabber->grab(picture);
  } catch (const std::exception& e) {
    GST_ELEMENT_ERROR(source, RESOURCE, READ, ("%s", e.what()), (nullptr));
    *failed = true;
    return nullptr;
  }
  grabbed = grabbed && picture.pixels != nullptr && picture.width > 0 && picture.height > 0 && picture.width <= 8192 &&
            picture.height <= 8192 && picture.stride >= picture.width * 4;
  if (!grabbed) return state.last != nullptr ? gst_buffer_copy(state.last) : nullptr;
  if (picture.width != state.capsWidth || picture.height != state.capsHeight || picture.blueFirst != state.capsBlueFirst) {
    CapsRef caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, picture.blueFirst ? "BGRx" : "xRGB",
                                     "width", G_TYPE_INT, picture.width, "height", G_TYPE_INT, picture.height,
                                     "framerate", GST_TYPE_FRACTION, state.frameRate, 1, "pixel-aspect-ratio",
                                     GST_TYPE_FRACTION, 1, 1, nullptr));
    if (!gst_base_src_set_caps(source, caps.get())) {
      // A source stopped as it starts (put in and replaced at once) refuses them while it flushes: no error.
      if (!flushing(source)) GST_ELEMENT_ERROR(source, CORE, NEGOTIATION, ("the picture's size is not taken"), (nullptr));
      *failed = true;
      return nullptr;
    }
    state.capsWidth = picture.width;
    state.capsHeight = picture.height;
    state.capsBlueFirst = picture.blueFirst;
  }
  const gsize line = static_cast<gsize>(picture.width) * 4;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, line * static_cast<gsize>(picture.height), nullptr);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    if (buffer != nullptr) gst_buffer_unref(buffer);
    return state.last != nullptr ? gst_buffer_copy(state.last) : nullptr;
  }
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(map.data + line * static_cast<gsize>(y), picture.pixels + static_cast<std::ptrdiff_t>(y) * picture.stride,
                line);
  }
  gst_buffer_unmap(buffer, &map);
  gst_buffer_replace(&state.last, buffer);
  return buffer;
}

GstFlowReturn createPicture(GstPushSrc* push, GstBuffer** out) {
  auto* source = GST_BASE_SRC(push);
  GrabState& state = stateOf(source);
  for (;;) {
    bool noClock = false;
    const auto frame = nextFrame(source, &noClock);
    if (!frame) {
      if (noClock) {
        GST_ELEMENT_ERROR(source, RESOURCE, FAILED, ("no clock to take pictures by"), (nullptr));
        return GST_FLOW_ERROR;
      }
      return GST_FLOW_FLUSHING;
    }
    bool failed = false;
    GstBuffer* buffer = takePicture(source, &failed);
    if (failed) return flushing(source) ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
    if (buffer == nullptr) continue;
    // Until the next frame's span starts.
    const GstClockTime next = gst_util_uint64_scale(static_cast<guint64>(frame->number + 1), GST_SECOND, state.frameRate);
    GST_BUFFER_PTS(buffer) = frame->at;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = next > frame->at ? next - frame->at : 0;
    *out = buffer;
    return GST_FLOW_OK;
  }
}

void tarvo_grab_src_class_init(TarvoGrabSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalizeGrabSource;
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element, "Grabbed picture source", "Source/Video",
                                        "Pictures a grabber takes, at a frame rate", "tarvo");
  gst_element_class_add_static_pad_template(element, &srcTemplate);
  auto* base = GST_BASE_SRC_CLASS(klass);
  base->start = startGrabbing;
  base->stop = stopGrabbing;
  base->unlock = unlockGrabbing;
  base->unlock_stop = unlockStopGrabbing;
  base->negotiate = negotiateGrabbing;
  GST_PUSH_SRC_CLASS(klass)->create = createPicture;
}

void tarvo_grab_src_init(TarvoGrabSrc* self) {
  self->state = new GrabState();
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

}  // namespace

const char* grabSourceFactory() {
  static const bool registered = gst_element_register(nullptr, "tarvograbsrc", GST_RANK_NONE, tarvo_grab_src_get_type());
  (void)registered;
  return "tarvograbsrc";
}

bool configureGrabSource(GstElement* element, PictureGrabberFactory grabber, CaptureSize picture, int frameRate) {
  if (element == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(element, tarvo_grab_src_get_type())) return false;
  GrabState& state = stateOf(element);
  state.factory = std::move(grabber);
  state.picture = picture;
  state.frameRate = frameRate;
  return true;
}

}  // namespace tarvo::gst
