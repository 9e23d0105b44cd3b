#pragma once

// Pictures for the session stage without a WebRTC stack: a test pattern (colour bars, a grid, a frame
// counter) in the decoder's four-byte pixel layout, handed out the way the real renderer does.

#include <functional>
#include <memory>

#include <QImage>

#include "tarvo_video_next/ui/session/canvas.hpp"

namespace tarvo::testing {

// The pattern at `width` x `height`, numbered `frame`.
QImage testPatternFrame(int width, int height, int frame);

class SyntheticFrameSource : public VideoFrameSource {
 public:
  SyntheticFrameSource(int width, int height) : width_(width), height_(height) {}

  // Makes the next picture wait and tells the consumer.
  void push();
  // Makes `image` wait and tells the consumer.
  void push(QImage image);

  void setFrameReadyHandler(std::function<void()> handler) override { ready_ = std::move(handler); }
  QImage takeFrame() override;
  void framePainted() override { ++painted_; }

  int framesTaken() const { return taken_; }
  int framesPainted() const { return painted_; }
  bool hasConsumer() const { return static_cast<bool>(ready_); }

 private:
  int width_, height_;
  int next_ = 0;
  QImage waiting_;
  std::function<void()> ready_;
  int taken_ = 0;
  int painted_ = 0;
};

}  // namespace tarvo::testing
