#include "tarvo_video_next/rtc/gst/appsink_renderer.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "tarvo_video_next/rtc/gst/received_video.hpp"

namespace tarvo::gst {

namespace {

void releaseDecodedFrame(void* hold) { delete static_cast<std::shared_ptr<const void>*>(hold); }

}  // namespace

AppsinkRenderer::AppsinkRenderer(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {
  if (!post_) {
    post_ = [](std::function<void()> fn) {
      if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
      }
    };
  }
}

AppsinkRenderer::~AppsinkRenderer() {
  *alive_ = false;
  if (source_) source_->setFrameListener({});
}

Task<void> AppsinkRenderer::initialize() {
  if (const auto why = gstMediaUnavailable()) throw StateError(*why);
  co_return;
}

void AppsinkRenderer::setSource(std::shared_ptr<RemoteStream> stream) {
  if (source_) source_->setFrameListener({});
  source_ = std::dynamic_pointer_cast<ReceivedVideo>(stream);
  ++generation_;
  firstPainted_ = false;
  listen();
}

void AppsinkRenderer::setFrameReadyHandler(std::function<void()> handler) {
  onFrameReady_ = std::move(handler);
  listen();
}

void AppsinkRenderer::listen() {
  if (!source_) return;
  if (!onFrameReady_) {
    source_->setFrameListener({});
    return;
  }
  source_->setFrameListener([this, alive = std::weak_ptr<bool>(alive_), generation = generation_] {
    if (alive.expired() || generation != generation_) return;
    if (onFrameReady_) onFrameReady_();
  });
  // A frame may already wait.
  post_([this, alive = std::weak_ptr<bool>(alive_), generation = generation_] {
    if (alive.expired() || generation != generation_) return;
    if (onFrameReady_) onFrameReady_();
  });
}

int AppsinkRenderer::videoWidth() const { return source_ ? source_->counters().width : 0; }
int AppsinkRenderer::videoHeight() const { return source_ ? source_->counters().height : 0; }

QImage AppsinkRenderer::takeFrame() {
  if (!source_) return {};
  auto frame = source_->takeFrame();
  if (!frame) return {};
  takenGeneration_ = generation_;
  // The image points into the decoded buffer, which stays mapped until the image and its copies are gone.
  return QImage(frame->pixels, frame->width, frame->height, frame->stride, QImage::Format_RGB32, releaseDecodedFrame,
                new std::shared_ptr<const void>(std::move(frame->hold)));
}

void AppsinkRenderer::framePainted() {
  if (!source_ || firstPainted_ || takenGeneration_ != generation_) return;
  firstPainted_ = true;
  post_([this, alive = std::weak_ptr<bool>(alive_), generation = generation_] {
    if (alive.expired() || generation != generation_) return;
    if (onFirstFrame_) onFirstFrame_();
  });
}

OffscreenVideoPainter::OffscreenVideoPainter(AppsinkRenderer& renderer) : renderer_(renderer) {
  renderer_.setFrameReadyHandler([this] { paint(); });
}

OffscreenVideoPainter::~OffscreenVideoPainter() { renderer_.setFrameReadyHandler({}); }

void OffscreenVideoPainter::paint() {
  const QImage frame = renderer_.takeFrame();
  if (frame.isNull()) return;
  if (image_.size() != frame.size()) image_ = QImage(frame.size(), QImage::Format_RGB32);
  QPainter painter(&image_);
  painter.drawImage(0, 0, frame);
  painter.end();
  ++painted_;
  renderer_.framePainted();
}

}  // namespace tarvo::gst
