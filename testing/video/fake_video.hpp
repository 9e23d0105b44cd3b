#pragma once

// The watching side's media fakes: a video renderer that "draws" a source's first frame on the next turn of
// the timer source (or when the test says so), a remote stream, and statistics in the W3C report shapes
// ("inbound-rtp", "codec", "candidate-pair", "local-candidate") whose counters the test moves.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"
#include "tarvo_video_next/rtc/video_renderer.hpp"

namespace tarvo::testing {

class FakeRemoteStream : public RemoteStream {
 public:
  explicit FakeRemoteStream(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }

 private:
  std::string id_;
};

class FakeVideoRenderer : public VideoRenderer {
 public:
  explicit FakeVideoRenderer(TimerSource& timers) : timers_(timers) {}
  ~FakeVideoRenderer() override;

  Task<void> initialize() override;
  void setSource(std::shared_ptr<RemoteStream> stream) override;
  void setFirstFrameHandler(std::function<void()> handler) override { onFirstFrame_ = std::move(handler); }
  int videoWidth() const override { return width; }
  int videoHeight() const override { return height; }

  // Draws the current source's first frame now (once per source).
  void presentFirstFrame();

  bool autoPresent = true;  // the first frame follows a new source on the next turn
  int width = 0;
  int height = 0;
  int initialized = 0;
  std::vector<std::string> sources;  // every source set, "" for none
  std::shared_ptr<RemoteStream> source;

 private:
  TimerSource& timers_;
  std::function<void()> onFirstFrame_;
  bool presented_ = false;
  std::vector<TimerId> pending_;
};

// Statistics of one received H.264 stream in the standard report shapes.
class FakeStatsSource : public StatsSource {
 public:
  Task<std::vector<Json>> getStats() override;

  // Moves the counters as `seconds` of video at `fps` and `bitsPerSecond` would.
  void play(double seconds, double fps, std::int64_t bitsPerSecond);

  Json inbound = Json::object();  // the "inbound-rtp" keys (counters, frame size, framesPerSecond)
  std::string mimeType = "video/H264";
  std::string candidateType = "host";
  double roundTripSeconds = 0.012;
  bool withPair = true;
  bool withInbound = true;
  // Replaces the whole answer when set.
  std::function<std::vector<Json>()> reports;
  int calls = 0;

  FakeStatsSource();
};

}  // namespace tarvo::testing
