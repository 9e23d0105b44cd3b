// The native bridge's output as the gate reads it: bytes in pieces, split into lines, each decoded as an
// envelope. The first input byte picks where the rest is cut into pieces. Whatever the cuts, the same lines
// and faults come out, every line is UTF-8 without a line ending and within the limit, and decoding a line
// yields an envelope or a FormatException, never anything else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/protocol/wire.hpp"
#include "tarvo_video_next/publisher/bridge_lines.hpp"

namespace {

constexpr std::size_t kLimit = 4096;

std::vector<std::string> read(std::string_view bytes, std::size_t step) {
  std::vector<std::string> out;
  tarvo::BridgeLineReader reader([&out](std::string line) { out.push_back("L" + line); },
                                 [&out](const std::string& why) { out.push_back("F" + why); }, kLimit);
  for (std::size_t i = 0; i < bytes.size(); i += step) reader.feed(bytes.substr(i, step));
  reader.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = read(bytes, bytes.size() + 1);
  if (read(bytes, step) != whole) std::abort();
  for (const auto& entry : whole) {
    if (entry[0] != 'L') continue;
    const std::string_view line = std::string_view(entry).substr(1);
    if (line.size() > kLimit || line.find_first_of("\r\n") != std::string_view::npos ||
        !tarvo::text::isValidUtf8(line)) {
      std::abort();
    }
    try {
      (void)tarvo::WireEnvelope::decode(line);
    } catch (const tarvo::FormatException&) {
    }
  }
  return 0;
}
