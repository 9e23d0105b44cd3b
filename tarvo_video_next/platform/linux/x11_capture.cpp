#include "tarvo_video_next/platform/linux/x11_capture.hpp"

#include <algorithm>
#include <utility>

#include "tarvo_video_next/platform/linux/x11_ops.hpp"
#include "tarvo_video_next/platform/linux/x11_worker.hpp"

namespace tarvo {

namespace {

int evenSide(int side) { return std::max(2, side - side % 2); }

}  // namespace

X11CaptureProvider::X11CaptureProvider(std::shared_ptr<x11::X11Worker> worker, CaptureProviderOptions options)
    : CaptureProvider(options), worker_(std::move(worker)), frameRate_(options.frameRate) {}

Task<std::shared_ptr<CaptureStream>> X11CaptureProvider::getDisplayMedia(Json constraints) {
  const CaptureRequest request = readConstraints(constraints);
  const int number = ++requests_;
  std::function<x11::CaptureSource(x11::X11Link&)> job = [request](x11::X11Link& link) {
    return x11::captureSource(link, request.kind, request.targetId);
  };
  auto locating = x11::onX(worker_, std::move(job));
  const x11::CaptureSource found = co_await std::move(locating);

  TrackSource source;
  source.kind = found.window != 0 ? TrackSource::Kind::x11Window : TrackSource::Kind::x11Screen;
  source.display = worker_->displayName();
  source.window = found.window;
  source.grabber = [display = source.display, window = found.window,
                    shown = worker_->shownPicture()](CaptureSize picture) {
    return x11::makeGrabber(display, window, picture, shown);
  };
  source.width = evenSide(found.width);
  source.height = evenSide(found.height);
  source.frameRate = frameRate_;
  TrackSettings settings;
  settings.width = source.width;
  settings.height = source.height;
  settings.frameRate = frameRate_;
  settings.deviceId = request.targetId.empty() ? "display-main" : request.kind + ":" + request.targetId;
  std::vector<std::shared_ptr<MediaTrack>> tracks;
  tracks.push_back(std::make_shared<MediaTrack>("x11-track-" + std::to_string(number), settings, source));
  co_return std::make_shared<CaptureStream>("x11-capture-" + std::to_string(number), std::move(tracks));
}

}  // namespace tarvo
