// Control envelopes from a peer or the native bridge: decoding either yields an envelope or fails with a
// FormatException, never anything else; a decoded envelope encodes (within 64 KiB) to text that decodes to
// the same envelope and encodes to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/protocol/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<WireEnvelope> envelope;
  try {
    envelope = WireEnvelope::decode(text);
  } catch (const FormatException&) {
    return 0;
  }
  const std::string once = envelope->encode();
  if (once.size() > kMaxEnvelopeBytes) std::abort();
  const WireEnvelope again = WireEnvelope::decode(once);
  if (again.requestId() != envelope->requestId() || again.type() != envelope->type() ||
      again.body() != envelope->body() || again.encode() != once) {
    std::abort();
  }
  return 0;
}
