#include <cstddef>
#include <cstdint>

#include "korvel-agent/wire/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto envelope = korvel::core::envelope_decode({data, size});
  if (envelope) {
    // Whatever decodes encodes back to the same bytes.
    const auto again = korvel::core::envelope_encode(envelope->message_number, envelope->message);
    if (again != korvel::core::Bytes(data, data + size)) __builtin_trap();
  } else {
    (void)envelope.error().message();
  }
  return 0;
}
