#pragma once

// Screen capture as the publisher asks for it: display media for a default or an explicit target, a stream
// of video tracks, each with its settings and the source the WebRTC stack draws its pictures from.
//
// `CaptureProvider` is this machine's stand-in for the runner's capture: a test pattern sized per target id,
// or the X11 screen of a display for a live demo. Its answers can be scripted (a start delay, a failure, a
// request that never answers, how many tracks a stream holds) to show how the publisher copes. The X display's
// own capture (platform/linux) derives from it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

struct CaptureSize {
  int width = 0;
  int height = 0;
};

// A rectangle of a picture.
struct CaptureArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where a picture of `fromWidth` x `fromHeight` shows when it is scaled into one of `toWidth` x `toHeight`
// with its aspect kept: as large as fits, centred, the rest black (bars above and below, or beside). The
// send branch's scaler places it so, to the pixel; input maps the watching side's points back through it.
CaptureArea fitInside(int fromWidth, int fromHeight, int toWidth, int toHeight);

// One picture a grabber took: 32-bit pixels, `blueFirst` (blue, green, red, unused in memory) or the other
// way round (unused, red, green, blue). The pixels belong to the grabber and hold until its next grab.
struct GrabbedPicture {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one line to the next
  bool blueFirst = true;
  const std::uint8_t* pixels = nullptr;
};

// Takes the pictures of a source that follows its target itself (a window as it moves and changes size).
// Made when the sender starts the source and dropped when it stops it; `grab` runs on the sender's own
// thread at the frame rate.
class PictureGrabber {
 public:
  virtual ~PictureGrabber() = default;
  // The picture now; false when none can be taken now (the sender then shows the last one again). Throws
  // when no picture can ever be taken (the source then fails, as a capture that breaks down does).
  virtual bool grab(GrabbedPicture& out) = 0;
};

// Makes the grabber of one running source, whose pictures the sender scales into `picture` (the stream's
// size) with their aspect kept.
using PictureGrabberFactory = std::function<std::unique_ptr<PictureGrabber>(CaptureSize picture)>;

// Where a track's pictures come from.
struct TrackSource {
  // grabbed: from `grabber` alone. x11Screen, x11Window: the X display's screen or one window, through
  // `grabber` where one is given (which follows the window), else the display's screen as it is.
  enum class Kind { testPattern, x11Screen, x11Window, grabbed };
  Kind kind = Kind::testPattern;
  int pattern = 0;           // the test pattern's number
  std::string display;       // the X11 display, as ":99"
  std::uint64_t window = 0;  // x11Window: the window's XID
  PictureGrabberFactory grabber;
  // The picture's size: whatever the source takes is scaled into it, its aspect kept.
  int width = 0;
  int height = 0;
  int frameRate = 15;
};

struct TrackSettings {
  int width = 0;
  int height = 0;
  double frameRate = 0;
  std::string deviceId;
};

class MediaTrack {
 public:
  MediaTrack(std::string id, TrackSettings settings, TrackSource source);

  const std::string& id() const { return id_; }
  const char* kind() const { return "video"; }
  const TrackSettings& settings() const { return settings_; }
  const TrackSource& source() const { return source_; }
  // The size of the pictures the track gives from now on (the stream's as it was configured): what the
  // source takes is scaled into it, its aspect kept. A sender carrying the track takes it when the track
  // is put in again.
  void setPictureSize(int width, int height);
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  std::string id_;
  TrackSettings settings_;
  TrackSource source_;
  bool stopped_ = false;
};

class CaptureStream {
 public:
  CaptureStream(std::string id, std::vector<std::shared_ptr<MediaTrack>> tracks);

  const std::string& id() const { return id_; }
  const std::vector<std::shared_ptr<MediaTrack>>& tracks() const { return tracks_; }
  void dispose() { disposed_ = true; }
  bool disposed() const { return disposed_; }

 private:
  std::string id_;
  std::vector<std::shared_ptr<MediaTrack>> tracks_;
  bool disposed_ = false;
};

struct CaptureProviderOptions {
  TimerSource* timers = nullptr;  // for start delays; none: timers on the Qt event loop
  // The size of each target's picture by target id; others get `defaultSize`.
  std::map<std::string, CaptureSize> sizes;
  CaptureSize defaultSize{320, 240};
  int frameRate = 15;
  // Captures this X11 display in place of a test pattern.
  std::optional<std::string> x11Display;
};

// How one display-media request answers.
struct CaptureScript {
  Duration startDelay{0};
  std::optional<std::string> failure;  // fails with TransportException(failure)
  bool hang = false;                   // never answers
  int trackCount = 1;
};

// How stopping a track or disposing of a stream answers.
struct CaptureStopScript {
  Duration delay{0};
  std::optional<std::string> failure;  // fails with TransportException(failure), leaving the track running
  bool hang = false;                   // never answers
};

// The target a display-media request names: the main display when `targetId` is empty.
struct CaptureRequest {
  std::string targetId;
  std::string kind = "screen";
};

class CaptureProvider {
 public:
  // Reads the constraints of `getDisplayMedia`; ArgumentError for constraints that are not of its form.
  static CaptureRequest readConstraints(const Json& constraints);

  explicit CaptureProvider(CaptureProviderOptions options = {});
  virtual ~CaptureProvider();
  CaptureProvider(const CaptureProvider&) = delete;
  CaptureProvider& operator=(const CaptureProvider&) = delete;

  // {"audio": false, "video": {"mandatory": {"frameRate": ...}, "deviceId": {"exact": id, "kind": kind}?}}:
  // a stream of the explicit target, else of the main display. ArgumentError for constraints that are not
  // of this form.
  virtual Task<std::shared_ptr<CaptureStream>> getDisplayMedia(Json constraints);

  // Stops one track, and disposes of a stream (its tracks stay as they are).
  virtual Task<void> stopTrack(std::shared_ptr<MediaTrack> track);
  virtual Task<void> disposeStream(std::shared_ptr<CaptureStream> stream);
  // How the next `times` stops and disposals answer (then at once again).
  void scriptStops(CaptureStopScript script, int times = 1) { stops_.assign(static_cast<std::size_t>(times), script); }

  // How requests answer from now on; `scriptNext` queues one answer that goes before it.
  void script(CaptureScript script) { default_ = std::move(script); }
  void scriptNext(CaptureScript script) { next_.push_back(std::move(script)); }

  // Requests so far, and the streams handed out.
  int requests() const { return requests_; }
  const std::vector<std::shared_ptr<CaptureStream>>& streams() const { return streams_; }
  // Tracks handed out and not yet stopped.
  int liveTracks() const;

 private:
  CaptureStopScript nextStop();

  CaptureProviderOptions options_;
  std::unique_ptr<TimerSource> ownTimers_;
  TimerSource* timers_ = nullptr;
  CaptureScript default_;
  std::deque<CaptureScript> next_;
  std::deque<CaptureStopScript> stops_;
  int requests_ = 0;
  std::vector<std::shared_ptr<CaptureStream>> streams_;
};

}  // namespace tarvo
