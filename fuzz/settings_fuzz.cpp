// "config.toml" text: the reader must refuse bad files cleanly, and whatever it accepts must survive the
// writer: written out and read again, it is the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel-agent/settings/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = config::parse_toml(text);
  if (!parsed) return 0;
  auto written = config::to_toml(*parsed);
  if (!written) std::abort();  // what was read is valid UTF-8, so it can be written
  auto again = config::parse_toml(*written);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
