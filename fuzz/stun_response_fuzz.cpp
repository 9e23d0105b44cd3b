// The STUN Binding response reader, fed datagrams as a server (or anyone) might send them; with and
// without an expected transaction id.

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvel-agent/p2p/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto any = korvel::p2p::stun::parse_binding_response(bytes, std::nullopt);
  if (size >= 20) {
    korvel::p2p::stun::TransactionId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = data[8 + i];
    const auto same = korvel::p2p::stun::parse_binding_response(bytes, id);
    // The message's own id changes nothing.
    if (any.has_value() != same.has_value() || (any && !(*any == *same))) __builtin_trap();
  }
  return 0;
}
