#pragma once

// The session stage's pictures from the app's WebRTC renderer: the newest decoded frame as a QImage that
// keeps its buffer mapped, and the renderer told when the canvas painted it.

#include <memory>

#include "tarvo_video_next/ui/session/canvas.hpp"

namespace tarvo {

class VideoRenderer;

// The frames of `renderer` when it is the appsink renderer; nothing for any other.
std::shared_ptr<VideoFrameSource> appsinkFrames(const std::shared_ptr<VideoRenderer>& renderer);

}  // namespace tarvo
