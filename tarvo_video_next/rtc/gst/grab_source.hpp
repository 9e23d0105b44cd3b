#pragma once

// A live picture source element that takes its pictures from a `PictureGrabber` (rtc/capture.hpp) at a
// frame rate: each frame is timed at the pipeline's running time when it was taken, and its caps follow the
// grabbed size (a window that changes size), which the scaler behind it fits into the stream's size. When a
// grab fails the last picture goes out again. Only files in this folder include it.

#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"

namespace tarvo::gst {

// The element factory's name, registered with the first call.
const char* grabSourceFactory();

// Gives a grab source element (made from `grabSourceFactory()`, not yet started) its grabber, the stream's
// picture size the grabber is made for, and its frame rate. False when `element` is no grab source.
bool configureGrabSource(GstElement* element, PictureGrabberFactory grabber, CaptureSize picture, int frameRate);

}  // namespace tarvo::gst
