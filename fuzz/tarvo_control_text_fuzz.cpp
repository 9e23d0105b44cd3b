// What the watching side sends a publisher outside the envelopes: texts on the control channel (sorted into
// keepalive, plain message or envelope, with the plain messages' arguments read), and the JSON of signalling
// candidates and ICE server lists; and the runner's window list read into the target catalogue and its
// batches. Nothing crashes or throws anything but the readers' stated errors; a plain message is one of the
// seven types; ICE server addresses come out with their scheme and without blanks; every batch keeps within
// its limit, reads back, and the batches hold every entry that was not left out, in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/publisher/target_catalog.hpp"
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

void checkCatalog(const Json& value, std::size_t limit) {
  std::vector<Json> entries;
  try {
    entries = readTargetCatalog(value);
  } catch (const FormatException&) {
    return;
  } catch (const TypeError&) {
    return;
  }
  const TargetBatches batches = batchTargets(entries, limit);
  if (batches.messages.empty()) std::abort();
  std::size_t sent = 0;
  for (std::size_t i = 0; i < batches.messages.size(); ++i) {
    const std::string& text = batches.messages[i];
    if (text.size() > limit) std::abort();
    const Json message = parseJson(text);
    if (message["index"] != sent || message["more"] != (i + 1 < batches.messages.size())) std::abort();
    sent += message["batch"].size();
  }
  if (sent + batches.leftOut.size() != entries.size()) std::abort();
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
  checkCatalog(value, 160 + size % 4096);
  if (value.is_object()) {
    if (const Json* list = json::find(value, "ice_servers")) checkAddresses(*list);
  }
  return 0;
}
