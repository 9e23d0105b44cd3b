#include "tarvo_video_next/rtc/capture.hpp"

#include <cstdint>
#include <utility>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"

namespace tarvo {

namespace {

// A test pattern per target, so that a switch shows another picture: the main display gets the colour bars.
int patternFor(const std::string& targetId) {
  if (targetId.empty()) return 0;
  unsigned sum = 0;
  for (const unsigned char c : targetId) sum = sum * 31 + c;
  constexpr int kPatterns[] = {0, 18, 13, 24, 1};
  return kPatterns[sum % (sizeof(kPatterns) / sizeof(kPatterns[0]))];
}

Task<void> never() {
  Completion<void> forever;
  co_await forever;
}

}  // namespace

MediaTrack::MediaTrack(std::string id, TrackSettings settings, TrackSource source)
    : id_(std::move(id)), settings_(std::move(settings)), source_(std::move(source)) {}

void MediaTrack::setPictureSize(int width, int height) {
  settings_.width = width;
  settings_.height = height;
  source_.width = width;
  source_.height = height;
}

CaptureArea fitInside(int fromWidth, int fromHeight, int toWidth, int toHeight) {
  if (fromWidth < 1 || fromHeight < 1 || toWidth < 1 || toHeight < 1) return CaptureArea{0, 0, toWidth, toHeight};
  const auto from = static_cast<std::int64_t>(fromWidth);
  const auto fromH = static_cast<std::int64_t>(fromHeight);
  // The full height at the full width's scale, rounded down; when it does not fit, the full width at the
  // full height's scale. The bars share the rest, the odd pixel going after the picture.
  const auto height = static_cast<int>(toWidth * fromH / from);
  if (height <= toHeight) return CaptureArea{0, (toHeight - height) / 2, toWidth, height};
  const auto width = static_cast<int>(toHeight * from / fromH);
  return CaptureArea{(toWidth - width) / 2, 0, width, toHeight};
}

CaptureStream::CaptureStream(std::string id, std::vector<std::shared_ptr<MediaTrack>> tracks)
    : id_(std::move(id)), tracks_(std::move(tracks)) {}

CaptureProvider::CaptureProvider(CaptureProviderOptions options) : options_(std::move(options)) {
  if (options_.timers != nullptr) {
    timers_ = options_.timers;
  } else {
    ownTimers_ = std::make_unique<QtTimerSource>();
    timers_ = ownTimers_.get();
  }
}

CaptureProvider::~CaptureProvider() = default;

int CaptureProvider::liveTracks() const {
  int live = 0;
  for (const auto& stream : streams_) {
    for (const auto& track : stream->tracks()) live += track->stopped() ? 0 : 1;
  }
  return live;
}

namespace {

Task<void> playStop(CaptureStopScript script, TimerSource& timers) {
  if (script.hang) {
    auto waiting = never();
    co_await std::move(waiting);
  }
  if (script.delay.count() > 0) co_await sleepFor(timers, script.delay);
  if (script.failure) throw TransportException(*script.failure);
}

}  // namespace

CaptureStopScript CaptureProvider::nextStop() {
  CaptureStopScript script;
  if (!stops_.empty()) {
    script = std::move(stops_.front());
    stops_.pop_front();
  }
  return script;
}

Task<void> CaptureProvider::stopTrack(std::shared_ptr<MediaTrack> track) {
  auto playing = playStop(nextStop(), *timers_);
  co_await std::move(playing);
  if (track) track->stop();
}

Task<void> CaptureProvider::disposeStream(std::shared_ptr<CaptureStream> stream) {
  auto playing = playStop(nextStop(), *timers_);
  co_await std::move(playing);
  if (stream) stream->dispose();
}

CaptureRequest CaptureProvider::readConstraints(const Json& constraints) {
  const Json* video = constraints.is_object() ? json::find(constraints, "video") : nullptr;
  if (video == nullptr || !video->is_object()) throw ArgumentError("constraints", "", "Display media needs video constraints");
  CaptureRequest request;
  if (const Json* device = json::find(*video, "deviceId")) {
    if (!device->is_object()) throw ArgumentError("deviceId", "", "Invalid device constraint");
    request.targetId = json::textOrAbsent(*device, "exact").value_or("");
    request.kind = json::textOrAbsent(*device, "kind").value_or("screen");
  }
  return request;
}

Task<std::shared_ptr<CaptureStream>> CaptureProvider::getDisplayMedia(Json constraints) {
  CaptureRequest asked = readConstraints(constraints);
  const std::string targetId = std::move(asked.targetId);
  const std::string kind = std::move(asked.kind);
  const int request = ++requests_;
  CaptureScript answer = default_;
  if (!next_.empty()) {
    answer = std::move(next_.front());
    next_.pop_front();
  }
  if (answer.hang) {
    auto waiting = never();
    co_await std::move(waiting);
  }
  if (answer.startDelay.count() > 0) co_await sleepFor(*timers_, answer.startDelay);
  if (answer.failure) throw TransportException(*answer.failure);

  const auto sized = options_.sizes.find(targetId);
  const CaptureSize size = sized != options_.sizes.end() ? sized->second : options_.defaultSize;
  TrackSource source;
  source.width = size.width;
  source.height = size.height;
  source.frameRate = options_.frameRate;
  if (options_.x11Display) {
    source.kind = TrackSource::Kind::x11Screen;
    source.display = *options_.x11Display;
  } else {
    source.pattern = patternFor(targetId);
  }
  TrackSettings settings;
  settings.width = size.width;
  settings.height = size.height;
  settings.frameRate = options_.frameRate;
  settings.deviceId = targetId.empty() ? "display-main" : kind + ":" + targetId;
  std::vector<std::shared_ptr<MediaTrack>> tracks;
  for (int i = 0; i < answer.trackCount; ++i) {
    tracks.push_back(std::make_shared<MediaTrack>("track-" + std::to_string(request) + "-" + std::to_string(i + 1),
                                                  settings, source));
  }
  auto stream = std::make_shared<CaptureStream>("capture-" + std::to_string(request), std::move(tracks));
  streams_.push_back(stream);
  co_return stream;
}

}  // namespace tarvo
