// Input: the frame's type byte, then the payload.
#include <cstddef>
#include <cstdint>

#include "korvel-agent/wire/client_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto msg = korvel::core::ClientMessage::decode(data[0], {data + 1, size - 1});
  if (msg) {
    // A decoded message always matches the header's type byte.
    if (msg->type_byte() != data[0]) __builtin_trap();
    (void)msg->diagnostic();
  } else if (msg.error().to_string().empty()) {
    __builtin_trap();
  }
  return 0;
}
