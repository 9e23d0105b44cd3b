#pragma once

// Scenes of the simulated Mac: its applications, processes, windows and settings, read from JSON.
//
//   {
//     "display": {"width": 1920, "height": 1080},
//     "permissions": {"screen_recording": true, "accessibility": true, "automation": true},
//     "locked": false, "login_password": "...", "lid_closed": false, "clipboard": "",
//     "applications": [{"name": "iTerm2", "bundle_id": "com.googlecode.iterm2", "pid": 510,
//                       "command": "/Applications/iTerm.app/Contents/MacOS/iTerm2", "background_only": false}],
//     "processes": [{"pid": 612, "ppid": 611, "tty": "ttys001", "command": "-zsh"}],
//     "windows": [{"id": 3005, "owner": "iTerm2", "title": "zsh", "bounds": [x, y, width, height],
//                  "layer": 0, "minimized": false, "hidden": false, "no_name": false,
//                  "colors": {"background": [24, 24, 28], "foreground": [220, 220, 220]},
//                  "lines": ["text of a window without tabs"],
//                  "tabs": [{"title": "zsh", "session": "zsh (node)", "tty": "ttys001", "lines": ["$ claude"]}],
//                  "active_tab": 0}],
//     "faults": {"programs": [{"program": "swift", "mode": "missing" | "exit" | "hang" | "delay",
//                              "match": "...", "exit_code": 1, "stderr": "...", "delay_ms": 0, "times": 1}],
//                "images": [{"window": 3005, "mode": "null" | "empty" | "context"}]}
//   }
//
// Windows are listed front to back. A window without "title" takes its active tab's title.

#include <filesystem>
#include <string_view>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/macos-sim/sim_mac.hpp"

namespace korvel::sim {

// The environment variable that names a scene file for the agent program.
inline constexpr const char* kSceneEnvVar = "KORVEL_SIM_SCENE";

core::Expected<MacState> parse_scene(std::string_view json_text);
core::Expected<MacState> load_scene_file(const std::filesystem::path& path);
// The built-in scene: terminal windows of several applications, AI coding tools in some of them, a browser,
// a Finder window, a tiny window, panels above the normal layer.
MacState default_scene();
std::string_view default_scene_json();
// The scene named by KORVEL_SIM_SCENE, else the built-in one.
core::Expected<MacState> scene_from_environment();

}  // namespace korvel::sim
