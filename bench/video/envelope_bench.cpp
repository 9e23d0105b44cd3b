// The control envelope codec against nlohmann's own parse and dump of the same text and object: decoding may
// cost at most 2.5x a raw parse (size check, strict reader with repeated keys refused, schema pass),
// encoding at most 3x a raw dump (schema pass again, size check).
//
// Each benchmark runs our call and the raw one alternately in every iteration. Its time is ours; the counter
// `ratio` is our total time over the raw one's, `limit` the most it may be.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/video/paired.hpp"
#include "tarvo_video_next/protocol/wire.hpp"

namespace {

using tarvo::Json;
using tarvo::WireEnvelope;

// A pointer move, as the viewer sends dozens a second.
WireEnvelope typicalInput() {
  return WireEnvelope("input-1042", "input",
                      Json{{"session_id", "sess-7f3a9c"},
                           {"generation", 3},
                           {"route_epoch", 2},
                           {"owner_epoch", 5},
                           {"target_id", "display-1"},
                           {"stream_epoch", 1},
                           {"geometry_version", 1},
                           {"seq", 1042},
                           {"action", Json{{"kind", "pointer_move"}, {"x", 812}, {"y", 455}}}});
}

// An error whose message fills the envelope to about 60 KiB: log-like text with punctuation and some
// non-ASCII, as a bridge's diagnostic dump would be.
WireEnvelope largeError() {
  const std::string line = "capture target display-1 lost: stream 7 stalled at frame 1042 (\u00e9tat=paus\u00e9); ";
  std::string message;
  while (message.size() + line.size() < 60 * 1024) message += line;
  return WireEnvelope("err-9", "error", Json{{"code", "resource_limit"}, {"message", message}});
}

// The envelope as a plain JSON object, keys in wire order.
Json asObject(const WireEnvelope& e) {
  Json j;
  j["protocol"] = "tarvo.video";
  j["version"] = 2;
  j["request_id"] = e.requestId();
  j["message"] = Json{{"type", e.type()}, {"body", e.body()}};
  return j;
}

void report(benchmark::State& state, const tarvo::bench::PairedTimes& times, double limit) {
  state.counters["ratio"] = times.raw > 0 ? times.ours / times.raw : 0;
  state.counters["limit"] = limit;
}

// WireEnvelope::decode against ordered_json::parse of the same text.
void decode(benchmark::State& state, const WireEnvelope& e) {
  const std::string text = e.encode();
  const auto times = tarvo::bench::timePaired(
      state, [&] { benchmark::DoNotOptimize(WireEnvelope::decode(text)); },
      [&] { benchmark::DoNotOptimize(Json::parse(text)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  report(state, times, 2.5);
}

// WireEnvelope::encode against dump of the same JSON object.
void encode(benchmark::State& state, const WireEnvelope& e) {
  const Json object = asObject(e);
  if (object.dump() != e.encode()) state.SkipWithError("the raw object is not the envelope's text");
  const auto times = tarvo::bench::timePaired(
      state, [&] { benchmark::DoNotOptimize(e.encode()); }, [&] { benchmark::DoNotOptimize(object.dump()); });
  report(state, times, 3.0);
}

void EnvelopeDecodeInput(benchmark::State& s) { decode(s, typicalInput()); }
void EnvelopeDecodeError60K(benchmark::State& s) { decode(s, largeError()); }
void EnvelopeEncodeInput(benchmark::State& s) { encode(s, typicalInput()); }
void EnvelopeEncodeError60K(benchmark::State& s) { encode(s, largeError()); }

BENCHMARK(EnvelopeDecodeInput)->UseManualTime();
BENCHMARK(EnvelopeDecodeError60K)->UseManualTime();
BENCHMARK(EnvelopeEncodeInput)->UseManualTime();
BENCHMARK(EnvelopeEncodeError60K)->UseManualTime();

}  // namespace
