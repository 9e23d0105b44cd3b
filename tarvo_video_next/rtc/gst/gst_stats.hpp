#pragma once

// The statistics of a peer on webrtcbin in the standard report shapes the publisher and the viewer read.
// webrtcbin names its keys with hyphens ("bytes-received", "codec-id") and leaves out what its own elements do
// not count; the reports are completed from what the peer knows itself: the send branch's counters, the
// decode chain's counters, the codec of the received stream, the ICE transport's selected pair and the jitter
// buffer's losses. webrtcbin's own keys stay as they are. Nothing of GStreamer in this header.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/rtc/gst/received_video.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"

namespace tarvo::gst {

struct SendFigures {
  std::uint64_t framesEncoded = 0;
  std::uint64_t bytesEncoded = 0;
  double encodeSeconds = 0;
  std::uint64_t framesDropped = 0;
  std::uint64_t framesQueued = 0;
  int width = 0;
  int height = 0;
};

struct SelectedCandidate {
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string address;
  std::uint32_t port = 0;
};

struct StatsFigures {
  bool connected = false;
  std::optional<SendFigures> send;
  std::optional<DecodeCounters> decode;
  std::string receivedMimeType;                 // "video/H264"; empty when no video came in
  std::optional<SelectedCandidate> localCandidate;  // of the pair the ICE transport selected
  std::optional<std::int64_t> packetsLost;      // packets the jitter buffer gave up on
};

// Adds the standard keys to webrtcbin's reports: "outbound-rtp" ("kind", "bytesSent", the send branch's
// frame counters and size), "inbound-rtp" of the received video ("kind", "codecId", "packetsReceived",
// "bytesReceived", "packetsLost", "framesReceived", "framesDecoded", "framesDropped", "framesPerSecond",
// and "frameWidth"/"frameHeight" once a frame was decoded), the codec of the received video ("mimeType"),
// and, while connected, the candidate pair as the selected one ("state" "succeeded", "nominated",
// "localCandidateId" naming a "local-candidate" report of the ICE transport's choice, and
// "currentRoundTripTime" where the far side's reports give one). No jitter-buffer delay: webrtcbin does not
// measure it.
void standardizeStats(std::vector<Json>& reports, const StatsFigures& figures);

// The peer's statistics source: webrtcbin's reports, then the figures read on the app's thread once they
// arrived, shaped by `standardizeStats`.
class GstStatsSource : public StatsSource {
 public:
  GstStatsSource(std::function<Task<std::vector<Json>>()> raw, std::function<StatsFigures()> figures);
  Task<std::vector<Json>> getStats() override;

 private:
  std::function<Task<std::vector<Json>>()> raw_;
  std::function<StatsFigures()> figures_;
};

}  // namespace tarvo::gst
