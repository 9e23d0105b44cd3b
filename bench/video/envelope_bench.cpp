// The control envelope codec against nlohmann's own parse and dump of the same text and object: decoding may
// cost at most 2.5x a raw parse (size check, strict reader with repeated keys refused, schema pass),
// encoding at most 3x a raw dump (schema pass again, size check).
#include <benchmark/benchmark.h>

#include <string>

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

void decode(benchmark::State& state, const WireEnvelope& e) {
  const std::string text = e.encode();
  for (auto _ : state) benchmark::DoNotOptimize(WireEnvelope::decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void rawParse(benchmark::State& state, const WireEnvelope& e) {
  const std::string text = e.encode();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void encode(benchmark::State& state, const WireEnvelope& e) {
  for (auto _ : state) benchmark::DoNotOptimize(e.encode());
}

void rawDump(benchmark::State& state, const WireEnvelope& e) {
  const Json object = asObject(e);
  for (auto _ : state) benchmark::DoNotOptimize(object.dump());
}

void EnvelopeDecodeInput(benchmark::State& s) { decode(s, typicalInput()); }
void EnvelopeRawParseInput(benchmark::State& s) { rawParse(s, typicalInput()); }
void EnvelopeDecodeError60K(benchmark::State& s) { decode(s, largeError()); }
void EnvelopeRawParseError60K(benchmark::State& s) { rawParse(s, largeError()); }
void EnvelopeEncodeInput(benchmark::State& s) { encode(s, typicalInput()); }
void EnvelopeRawDumpInput(benchmark::State& s) { rawDump(s, typicalInput()); }
void EnvelopeEncodeError60K(benchmark::State& s) { encode(s, largeError()); }
void EnvelopeRawDumpError60K(benchmark::State& s) { rawDump(s, largeError()); }

BENCHMARK(EnvelopeRawParseInput);
BENCHMARK(EnvelopeDecodeInput);
BENCHMARK(EnvelopeRawParseError60K);
BENCHMARK(EnvelopeDecodeError60K);
BENCHMARK(EnvelopeRawDumpInput);
BENCHMARK(EnvelopeEncodeInput);
BENCHMARK(EnvelopeRawDumpError60K);
BENCHMARK(EnvelopeEncodeError60K);

}  // namespace
