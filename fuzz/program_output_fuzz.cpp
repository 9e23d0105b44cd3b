// What the macOS programs print, as the window listing reads it: `ps` tables, window-script lines,
// AppleScript session lines, and window titles.

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel-agent/platform-macos/process_tool.hpp"
#include "korvel-agent/platform-macos/text.hpp"
#include "korvel-agent/platform-macos/window_list.hpp"
#include "korvel-agent/platform-macos/window_title.hpp"

using namespace korvel::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = decode_utf8_lossy({reinterpret_cast<const char*>(data), size});

  const ProcessTable table = ProcessTable::parse(text);
  for (std::uint32_t pid : {0u, 1u, 100u, 4294967295u}) (void)table.tool_under(pid);
  const auto sessions = parse_session_lines(text);
  for (const auto& s : sessions) (void)tools_for_tty(table, s.tty);

  for (std::string_view line : lines(text)) {
    if (auto w = parse_window_line(line)) {
      (void)is_browser_window(w->owner, w->bundle_id);
      (void)is_terminal_owner(w->owner, w->bundle_id);
      (void)display_title(w->name, w->owner, ToolFlags{true, false, false, false});
    }
    (void)title_has_claude(line);
    (void)title_has_codex(line);
    (void)title_has_grok(line);
    (void)title_has_agy(line);
    (void)session_tool_flags(line, sessions, table);
  }
  return 0;
}
