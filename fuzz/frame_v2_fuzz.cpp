#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvel-agent/wire/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frame = korvel::core::FrameV2::decode({data, size});
  if (frame) {
    // Whatever decodes encodes back to the same bytes.
    const auto again = frame->encode();
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  }
  return 0;
}
