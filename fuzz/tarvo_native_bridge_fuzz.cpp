// The native bridge program's requests: the input cut into lines, each answered in turn by one bridge. An
// answer is nothing or one envelope that decodes and carries the request id of its line; no line throws, and
// the stream epochs of the `stream_configured` answers only rise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarvo_video_next/platform/linux/bridge/native_bridge.hpp"
#include "tarvo_video_next/protocol/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  bridge::BridgeSession session;
  session.peerId = "phone-1";
  session.targetId = "display-0";
  session.width = 1280;
  session.height = 800;
  session.sessionId = "sess-1";
  session.generation = 1;
  session.routeEpoch = 1;
  bridge::NativeBridge bridge(session, "boot-fuzz");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int64_t lastEpoch = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::optional<std::string> answer = bridge.answer(line);
    if (!answer) continue;
    const WireEnvelope reply = WireEnvelope::decode(*answer);  // a FormatException here is a fault
    const Json request = parseJson(line);
    if (reply.requestId() != request.at("request_id").get<std::string>()) std::abort();
    if (reply.type() == "stream_configured") {
      const std::int64_t epoch = reply.body().at("stream").at("stream_epoch").get<std::int64_t>();
      if (epoch <= lastEpoch) std::abort();
      lastEpoch = epoch;
    }
  }
  return 0;
}
