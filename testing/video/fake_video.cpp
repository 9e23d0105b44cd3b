#include "testing/video/fake_video.hpp"

#include <cmath>

namespace tarvo::testing {

FakeVideoRenderer::~FakeVideoRenderer() {
  for (const TimerId id : pending_) timers_.cancel(id);
}

Task<void> FakeVideoRenderer::initialize() {
  ++initialized;
  co_return;
}

void FakeVideoRenderer::setSource(std::shared_ptr<RemoteStream> stream) {
  source = std::move(stream);
  sources.push_back(source ? source->id() : std::string());
  presented_ = false;
  if (source && autoPresent) pending_.push_back(timers_.singleShot(Duration{0}, [this] { presentFirstFrame(); }));
}

void FakeVideoRenderer::presentFirstFrame() {
  if (!source || presented_) return;
  presented_ = true;
  if (onFirstFrame_) onFirstFrame_();
}

FakeStatsSource::FakeStatsSource() {
  inbound = Json{{"framesReceived", 0}, {"framesDropped", 0}, {"bytesReceived", 0}, {"packetsReceived", 0},
                 {"packetsLost", 0}, {"jitterBufferEmittedCount", 0}, {"jitterBufferDelay", 0.0},
                 {"framesDecoded", 0}, {"frameWidth", 1920}, {"frameHeight", 1080}, {"framesPerSecond", 30}};
}

void FakeStatsSource::play(double seconds, double fps, std::int64_t bitsPerSecond) {
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * fps));
  const auto bytes = static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(bitsPerSecond) / 8));
  auto add = [this](const char* key, std::int64_t n) { inbound[key] = inbound.value(key, std::int64_t{0}) + n; };
  add("framesReceived", frames);
  add("framesDecoded", frames);
  add("bytesReceived", bytes);
  add("packetsReceived", bytes / 1200 + 1);
  add("jitterBufferEmittedCount", frames);
  inbound["jitterBufferDelay"] = inbound.value("jitterBufferDelay", 0.0) + static_cast<double>(frames) * 0.04;
}

Task<std::vector<Json>> FakeStatsSource::getStats() {
  ++calls;
  if (reports) co_return reports();
  std::vector<Json> out;
  if (withInbound) {
    Json in{{"id", "IT01V1"}, {"type", "inbound-rtp"}, {"kind", "video"}, {"ssrc", 1234}, {"codecId", "CIT01_102"}};
    for (const auto& [k, v] : inbound.items()) in[k] = v;
    out.push_back(std::move(in));
    out.push_back(Json{{"id", "CIT01_102"}, {"type", "codec"}, {"payloadType", 102}, {"mimeType", mimeType},
                       {"clockRate", 90000}});
  }
  if (withPair) {
    out.push_back(Json{{"id", "CP1"}, {"type", "candidate-pair"}, {"state", "succeeded"}, {"nominated", true},
                       {"localCandidateId", "ILC1"}, {"remoteCandidateId", "IRC1"},
                       {"currentRoundTripTime", roundTripSeconds}});
    out.push_back(Json{{"id", "ILC1"}, {"type", "local-candidate"}, {"candidateType", candidateType},
                       {"protocol", "udp"}});
  }
  co_return out;
}

}  // namespace tarvo::testing
