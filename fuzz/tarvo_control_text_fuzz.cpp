// What the watching side sends a publisher outside the envelopes: texts on the control channel (sorted into
// keepalive, plain message or envelope, with the plain messages' arguments read), and the JSON of signalling
// candidates and ICE server lists. Nothing crashes or throws anything but the readers' stated errors; a plain
// message is one of the seven types; ICE server addresses come out with their scheme and without blanks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/rtc/control_message.hpp"
#include "tarvo_video_next/rtc/ice_servers.hpp"

namespace {

using namespace tarvo;

bool printable(const std::string& s) {
  for (const unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void checkAddresses(const Json& value) {
  const auto servers = readIceServers(value);
  const auto addresses = iceServerAddresses(servers);
  if (addresses.stun && (addresses.stun->rfind("stun://", 0) != 0 || !printable(*addresses.stun))) std::abort();
  for (const auto& turn : addresses.turn) {
    if ((turn.rfind("turn://", 0) != 0 && turn.rfind("turns://", 0) != 0) || !printable(turn)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ControlText sorted = classifyControlText(text);
  if (sorted.kind == ControlTextKind::keepalive && text != kKeepaliveText) std::abort();
  if (sorted.kind == ControlTextKind::plain) {
    if (!sorted.message.is_object() || sorted.message["type"] != sorted.type) std::abort();
    readSwitchTarget(sorted.message);
    readQualityRequest(sorted.message);
  }

  Json value;
  try {
    value = parseJson(text);
  } catch (const FormatException&) {
    return 0;
  }
  try {
    const IceCandidate candidate = readSignalCandidate(value);
    const Json back = signalCandidate(candidate);
    if (!back.is_object()) std::abort();
  } catch (const TypeError&) {
  }
  try {
    actionKindOf(value);
  } catch (const FormatException&) {
  }
  checkAddresses(value);
  if (value.is_object()) {
    if (const Json* list = json::find(value, "ice_servers")) checkAddresses(*list);
  }
  return 0;
}
