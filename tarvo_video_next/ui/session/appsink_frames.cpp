#include "tarvo_video_next/ui/session/appsink_frames.hpp"

#include "tarvo_video_next/rtc/gst/appsink_renderer.hpp"

namespace tarvo {

namespace {

class AppsinkFrameSource : public VideoFrameSource {
 public:
  explicit AppsinkFrameSource(std::shared_ptr<gst::AppsinkRenderer> renderer) : renderer_(std::move(renderer)) {}
  ~AppsinkFrameSource() override { renderer_->setFrameReadyHandler({}); }

  void setFrameReadyHandler(std::function<void()> handler) override {
    renderer_->setFrameReadyHandler(std::move(handler));
  }
  QImage takeFrame() override { return renderer_->takeFrame(); }
  void framePainted() override { renderer_->framePainted(); }

 private:
  std::shared_ptr<gst::AppsinkRenderer> renderer_;
};

}  // namespace

std::shared_ptr<VideoFrameSource> appsinkFrames(const std::shared_ptr<VideoRenderer>& renderer) {
  auto appsink = std::dynamic_pointer_cast<gst::AppsinkRenderer>(renderer);
  if (!appsink) return nullptr;
  return std::make_shared<AppsinkFrameSource>(std::move(appsink));
}

}  // namespace tarvo
