#pragma once

// The video an answering peer receives, as its decode chain (valve, decodebin, videoconvert, appsink in
// BGRx) delivers it: the newest decoded picture not yet taken, the counters of the chain, and a notice on
// the app's event loop whenever a new picture waits. It is the remote stream a track event carries and a
// renderer takes as its source. Nothing of GStreamer in this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tarvo_video_next/rtc/peer_connection.hpp"

namespace tarvo::gst {

// One decoded picture: `height` rows of `stride` bytes, four bytes a pixel in the order B, G, R, unused.
// `hold` keeps the decoded buffer mapped; the pixels stay valid while a copy of it lives.
struct DecodedFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  const std::uint8_t* pixels = nullptr;
  std::shared_ptr<const void> hold;
};

struct DecodeCounters {
  std::int64_t framesReceived = 0;  // complete frames handed to the decoder
  std::int64_t framesDecoded = 0;
  std::int64_t framesDropped = 0;   // decoded frames replaced before a renderer took them
  int width = 0;                    // of the newest decoded frame
  int height = 0;
  double framesPerSecond = 0;       // decoded over the last whole second
  bool decoding = false;            // a decoder was found for the stream
};

class ReceivedVideo : public RemoteStream {
 public:
  // The newest decoded picture that nobody took yet; nothing when none waits.
  virtual std::optional<DecodedFrame> takeFrame() = 0;
  virtual DecodeCounters counters() const = 0;
  // Called on the app's event loop when a new picture waits (several pictures may give one call). While a
  // listener is set, a picture replaced before it was taken counts as dropped. Empty: detaches.
  virtual void setFrameListener(std::function<void()> listener) = 0;
};

}  // namespace tarvo::gst
