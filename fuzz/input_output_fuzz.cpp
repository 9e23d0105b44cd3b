// What the macOS programs print, as the input handler reads it: tab lists, window bounds, bundle ids, the lid
// state and on-screen terminal lines; and AppleScript string literals, as the simulated Mac reads them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel-agent/macos-sim/programs.hpp"
#include "korvel-agent/platform-macos/input.hpp"
#include "korvel-agent/platform-macos/text.hpp"

using namespace korvel::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = decode_utf8_lossy(raw);

  for (const auto& tab : input::parse_tab_lines(text)) {
    if (tab.title.empty()) __builtin_trap();
  }
  (void)input::parse_bounds_reply(text);
  (void)input::parse_bundle_id_reply(text);
  (void)input::parse_lid_state(text);
  for (std::string_view line : lines(text)) {
    const auto fields = split(line, '\t');
    if (fields.size() >= 2) (void)input::terminal_app_from_mac_identity(fields[0], fields[1]);
  }
  // Whatever the text, escaping makes it one literal that reads back as itself.
  const auto back = korvel::sim::applescript_literal(input::applescript_escape(raw));
  if (!back || *back != raw) __builtin_trap();
  (void)korvel::sim::applescript_literal(raw);
  return 0;
}
