// The direct path's signal reader, fed relay texts. Every signal it accepts writes back to a text that
// reads as the same signal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel-agent/p2p/p2p_signaling.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = korvel::p2p::P2pSignal::from_json(text);
  if (!read || !*read) return 0;
  const auto written = (*read)->to_json();
  if (!written) return 0;  // a text that is not UTF-8 is refused by the writer
  const auto again = korvel::p2p::P2pSignal::from_json(*written);
  if (!again || !*again || **again != **read) __builtin_trap();
  return 0;
}
