#pragma once

// What shows the incoming video: a source stream, one first-frame notice per new source, and the size of the
// video it currently draws. The app's renderer sits on the WebRTC stack; tests use a scripted fake.

#include <functional>
#include <memory>

#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

class RemoteStream;

class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  virtual Task<void> initialize() = 0;
  // Shows `stream`; nothing shows nothing.
  virtual void setSource(std::shared_ptr<RemoteStream> stream) = 0;
  // Runs once after the first frame of each new source is drawn (on the event loop). Empty: detaches.
  virtual void setFirstFrameHandler(std::function<void()> handler) = 0;
  virtual int videoWidth() const = 0;
  virtual int videoHeight() const = 0;
};

}  // namespace tarvo
