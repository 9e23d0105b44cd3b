#pragma once

// The video send branch of one peer connection, built inside the peer's pipeline: a swappable source in
// front of convert, scale, rate, a caps filter, a short queue (leaky for live sources), the H.264 encoder
// (x264enc tuned for zero latency, or openh264enc), the parser, the RTP payloader and a caps setter that
// states the negotiated profile. Probes around the queue and the encoder count frames, bytes, drops and
// encode time for the statistics. All calls come from the app's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"

namespace tarvo::gst {

inline const std::vector<std::string> kH264Encoders = {"x264enc", "openh264enc"};

struct SendBranchOptions {
  std::vector<std::string> encoders = kH264Encoders;  // the first one installed is used
  std::string profileLevelId = "42e01f";
  int payloadType = 96;
};

// How the source is driven: live at its frame rate (screen sharing), or as fast as the branch takes it for a
// given number of frames (the benchmark).
struct SourceMode {
  bool live = true;
  int frames = -1;  // -1: no end
};

class SendBranch {
 public:
  // Adds the branch's elements to `bin`, linked from the swap point to the caps setter, both ends open.
  // Nothing when an element is missing; `why` says which ("H264 unavailable" without an encoder).
  static std::unique_ptr<SendBranch> create(GstBin* bin, const SendBranchOptions& options, std::string* why);
  ~SendBranch();
  SendBranch(const SendBranch&) = delete;
  SendBranch& operator=(const SendBranch&) = delete;

  // Where the source links in, and what goes to the transceiver.
  GstPad* sinkPad() const { return sinkPad_; }
  GstPad* srcPad() const { return srcPad_; }

  // Puts a source for `source` in front of the branch, in place of the one there; the branch keeps running.
  // False with the reason when the source cannot be built.
  bool setSource(const TrackSource& source, const SourceMode& mode, std::string* why);
  // Takes the source away: nothing is sent until the next one.
  void clearSource();
  bool hasSource() const { return source_ != nullptr; }

  // The frame-rate ceiling (nothing: 60), the down-scaling of the source's size, and whether frames pass.
  // The output height is the source's divided by the scale, rounded to an even number; the width follows.
  void apply(std::optional<double> maxFramerate, double scaleDownBy, bool active, int sourceWidth, int sourceHeight);

  const std::string& encoder() const { return encoderName_; }
  std::uint64_t framesEncoded() const { return counters_->frames.load(); }
  std::uint64_t bytesEncoded() const { return counters_->bytes.load(); }

  struct Stats {
    std::uint64_t framesEncoded = 0;
    std::uint64_t bytesEncoded = 0;
    double encodeSeconds = 0;        // time spent inside the encoder
    std::uint64_t framesDropped = 0;  // by the rate element and the queue
    std::uint64_t framesQueued = 0;   // waiting in the queue now
    int width = 0;                    // the encoder's negotiated input size
    int height = 0;
    // Counted only in branches built while `countIncomingFrames` is on (tests): frames the sources handed to
    // the branch, and of them those timed before a frame the branch already had.
    std::uint64_t framesIn = 0;
    std::uint64_t framesFromThePast = 0;
  };
  Stats stats() const;

  // Tests: branches built from now on count the frames their sources hand them (a probe on every frame,
  // which the shipped program goes without).
  static void countIncomingFrames(bool on);

  // Every element of the branch in order, for those who build the same branch another way.
  static std::string description(const std::string& encoder, const SendBranchOptions& options);

  struct Counters {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> active{true};
    std::atomic<std::uint64_t> queuedIn{0};
    std::atomic<std::uint64_t> queuedOut{0};
    std::atomic<std::int64_t> encodeStart{0};  // µs, monotonic
    std::atomic<std::int64_t> encodeMicros{0};
    std::atomic<std::uint64_t> framesIn{0};
    std::atomic<std::uint64_t> framesFromThePast{0};
    std::atomic<std::int64_t> newestRunningTime{-1};  // ns, of the newest frame in
  };

 private:
  SendBranch() = default;

  GstBin* bin_ = nullptr;
  GstElement* convert_ = nullptr;
  GstElement* rate_ = nullptr;
  GstElement* filter_ = nullptr;
  GstElement* queue_ = nullptr;
  GstElement* encoder_ = nullptr;
  GstElement* source_ = nullptr;
  GstPad* sinkPad_ = nullptr;
  GstPad* srcPad_ = nullptr;
  std::string encoderName_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace tarvo::gst
