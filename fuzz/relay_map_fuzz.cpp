// The management service's relay map: any text is either refused or read, without a crash, and the same text
// always gives the same answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel-agent/tunnel/relay_load_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::core;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto load = tunnel::parse_relay_map(body);
  if (!load) return 0;
  if (tunnel::parse_relay_map(body) != load) std::abort();
  return 0;
}
