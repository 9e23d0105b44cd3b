#include "tarvo_video_next/rtc/gst/gst_stats.hpp"

#include <utility>

namespace tarvo::gst {

namespace {

constexpr const char* kSelectedLocalCandidateId = "selected-local-candidate";

std::string typeOfReport(const Json& report) {
  const Json* type = json::find(report, "type");
  return type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
}

// Copies webrtcbin's hyphenated key to its standard name when the value is a number.
void copyNumberKey(Json& report, const char* from, const char* to) {
  const Json* value = json::find(report, from);
  if (value != nullptr && value->is_number()) report[to] = *value;
}

void addSendFigures(Json& report, const SendFigures& send) {
  report["framesEncoded"] = send.framesEncoded;
  report["totalEncodeTime"] = send.encodeSeconds;
  report["framesDropped"] = send.framesDropped;
  report["framesQueued"] = send.framesQueued;
  if (send.width > 0 && send.height > 0) {
    report["frameWidth"] = send.width;
    report["frameHeight"] = send.height;
  }
}

void addReceiveFigures(Json& report, const std::optional<DecodeCounters>& counters,
                       const std::optional<std::int64_t>& lost) {
  copyNumberKey(report, "packets-received", "packetsReceived");
  copyNumberKey(report, "bytes-received", "bytesReceived");
  if (lost) report["packetsLost"] = *lost;
  if (!counters) return;
  const DecodeCounters& decode = *counters;
  report["framesReceived"] = decode.framesReceived;
  report["framesDecoded"] = decode.framesDecoded;
  report["framesDropped"] = decode.framesDropped;
  report["framesPerSecond"] = decode.framesPerSecond;
  // The size is known from the first decoded frame on; before it the keys stay absent.
  if (decode.width > 0 && decode.height > 0) {
    report["frameWidth"] = decode.width;
    report["frameHeight"] = decode.height;
  }
}

}  // namespace

void standardizeStats(std::vector<Json>& reports, const StatsFigures& figures) {
  std::optional<double> roundTrip;
  for (const auto& r : reports) {
    if (typeOfReport(r) == "remote-inbound-rtp") {
      const Json* rtt = json::find(r, "round-trip-time");
      if (rtt != nullptr && rtt->is_number()) roundTrip = rtt->get<double>();
    }
  }
  bool outbound = false;
  std::optional<std::size_t> inbound;
  bool pairMarked = false;
  std::string inboundCodecId;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    Json& r = reports[i];
    if (!r.is_object()) continue;
    const std::string type = typeOfReport(r);
    if (type == "outbound-rtp" && !outbound) {
      outbound = true;
      if (!r.contains("kind")) r["kind"] = "video";
      copyNumberKey(r, "bytes-sent", "bytesSent");
      if (figures.send) addSendFigures(r, *figures.send);
    } else if (type == "inbound-rtp" && !inbound && r.value("kind", Json("video")) == "video") {
      inbound = i;
      r["kind"] = "video";
      const Json* codec = json::find(r, "codec-id");
      if (codec != nullptr && codec->is_string()) {
        inboundCodecId = codec->get<std::string>();
        r["codecId"] = inboundCodecId;
      }
      addReceiveFigures(r, figures.decode, figures.packetsLost);
    } else if (type == "candidate-pair" && figures.connected && !pairMarked) {
      // webrtcbin lists only the pair its ICE agent selected.
      pairMarked = true;
      r["state"] = "succeeded";
      r["nominated"] = true;
      if (roundTrip) r["currentRoundTripTime"] = *roundTrip;
      if (figures.localCandidate) r["localCandidateId"] = kSelectedLocalCandidateId;
    }
  }
  if (!outbound && figures.send) {
    Json r = Json::object();
    r["type"] = "outbound-rtp";
    r["id"] = "outbound-video";
    r["kind"] = "video";
    r["bytesSent"] = figures.send->bytesEncoded;
    addSendFigures(r, *figures.send);
    reports.push_back(std::move(r));
  }
  if (inbound && !figures.receivedMimeType.empty()) {
    if (inboundCodecId.empty()) {
      inboundCodecId = "received-video-codec";
      reports[*inbound]["codecId"] = inboundCodecId;
    }
    bool found = false;
    for (auto& r : reports) {
      if (typeOfReport(r) == "codec" && r.value("id", Json()) == inboundCodecId) {
        r["mimeType"] = figures.receivedMimeType;
        found = true;
      }
    }
    if (!found) {
      Json codec = Json::object();
      codec["type"] = "codec";
      codec["id"] = inboundCodecId;
      codec["mimeType"] = figures.receivedMimeType;
      reports.push_back(std::move(codec));
    }
  }
  if (pairMarked && figures.localCandidate) {
    Json local = Json::object();
    local["type"] = "local-candidate";
    local["id"] = kSelectedLocalCandidateId;
    local["candidateType"] = figures.localCandidate->type;
    local["address"] = figures.localCandidate->address;
    local["port"] = figures.localCandidate->port;
    reports.push_back(std::move(local));
  }
}

GstStatsSource::GstStatsSource(std::function<Task<std::vector<Json>>()> raw, std::function<StatsFigures()> figures)
    : raw_(std::move(raw)), figures_(std::move(figures)) {}

Task<std::vector<Json>> GstStatsSource::getStats() {
  auto reading = raw_();
  std::vector<Json> reports = co_await std::move(reading);
  standardizeStats(reports, figures_());
  co_return reports;
}

}  // namespace tarvo::gst
