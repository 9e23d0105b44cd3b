#pragma once

// The app's video renderer on the WebRTC stack. Its source is a stream this stack received (the remote stream
// of a track event); its consumer (the session screen's canvas, or an offscreen painter) takes the newest
// decoded frame as a QImage that keeps the decoded buffer until the image is gone, paints it, and says so.
// Only the newest unpainted frame waits: a newer one replaces it. When the consumer has painted the first
// frame of a new source, the first-frame handler runs once, on the event loop. The video size is that of the
// newest decoded frame. Everything runs on the app's thread. Nothing of GStreamer in this header.

#include <cstdint>
#include <functional>
#include <memory>

#include <QImage>

#include "tarvo_video_next/rtc/video_renderer.hpp"

namespace tarvo::gst {

class ReceivedVideo;

class AppsinkRenderer : public VideoRenderer {
 public:
  // `post` runs a function on the event loop later; empty: Qt's event loop of the application.
  explicit AppsinkRenderer(std::function<void(std::function<void()>)> post = {});
  ~AppsinkRenderer() override;
  AppsinkRenderer(const AppsinkRenderer&) = delete;
  AppsinkRenderer& operator=(const AppsinkRenderer&) = delete;

  // Starts the media framework; StateError when it cannot start.
  Task<void> initialize() override;
  // A stream of another stack shows nothing.
  void setSource(std::shared_ptr<RemoteStream> stream) override;
  void setFirstFrameHandler(std::function<void()> handler) override { onFirstFrame_ = std::move(handler); }
  int videoWidth() const override;
  int videoHeight() const override;

  // ---- the consumer ----
  // Runs (on the event loop) whenever a new frame waits to be painted. Empty: detaches.
  // Without a consumer no frame counts as dropped.
  void setFrameReadyHandler(std::function<void()> handler);
  // The newest frame not yet painted, or a null image when none waits.
  QImage takeFrame();
  // The consumer painted the frame it took last.
  void framePainted();
  bool hasSource() const { return static_cast<bool>(source_); }

 private:
  void listen();
  std::function<void(std::function<void()>)> post_;
  std::shared_ptr<ReceivedVideo> source_;
  std::uint64_t generation_ = 0;       // counts the sources set
  std::uint64_t takenGeneration_ = 0;  // of the frame taken last
  bool firstPainted_ = false;
  std::function<void()> onFirstFrame_;
  std::function<void()> onFrameReady_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A consumer that paints each ready frame into an image of its own: the demo's and the tests' stand-in for
// the session screen.
class OffscreenVideoPainter {
 public:
  explicit OffscreenVideoPainter(AppsinkRenderer& renderer);
  ~OffscreenVideoPainter();
  OffscreenVideoPainter(const OffscreenVideoPainter&) = delete;
  OffscreenVideoPainter& operator=(const OffscreenVideoPainter&) = delete;

  // The last frame painted (null before the first).
  const QImage& image() const { return image_; }
  std::int64_t framesPainted() const { return painted_; }

 private:
  void paint();
  AppsinkRenderer& renderer_;
  QImage image_;
  std::int64_t painted_ = 0;
};

}  // namespace tarvo::gst
