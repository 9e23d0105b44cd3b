#include "korvel-agent/macos-sim/scene.hpp"

namespace korvel::sim {

// Front to back: a Ghostty window with a dev server, WezTerm running agy, Terminal running Codex under a
// generic title, a browser whose title mentions Claude, iTerm2 running Claude in its first tab, an untitled
// Alacritty window running Grok, an iTerm2 hotkey panel above the normal layer, a tiny kitty window, Finder,
// Terminal's settings window and the Dock.
std::string_view default_scene_json() {
  return R"scene({
  "display": {"width": 1920, "height": 1080},
  "permissions": {"screen_recording": true, "accessibility": true, "automation": true},
  "login_password": "correct horse",
  "applications": [
    {"name": "Dock", "bundle_id": "com.apple.dock", "pid": 320,
     "command": "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock"},
    {"name": "Finder", "bundle_id": "com.apple.finder", "pid": 410,
     "command": "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"},
    {"name": "iTerm2", "bundle_id": "com.googlecode.iterm2", "pid": 510,
     "command": "/Applications/iTerm.app/Contents/MacOS/iTerm2"},
    {"name": "Terminal", "bundle_id": "com.apple.Terminal", "pid": 520,
     "command": "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal"},
    {"name": "Ghostty", "bundle_id": "com.mitchellh.ghostty", "pid": 530,
     "command": "/Applications/Ghostty.app/Contents/MacOS/ghostty"},
    {"name": "Alacritty", "bundle_id": "io.alacritty", "pid": 540,
     "command": "/Applications/Alacritty.app/Contents/MacOS/alacritty"},
    {"name": "WezTerm", "bundle_id": "com.github.wez.wezterm", "pid": 550,
     "command": "/Applications/WezTerm.app/Contents/MacOS/wezterm-gui"},
    {"name": "kitty", "bundle_id": "net.kovidgoyal.kitty", "pid": 560,
     "command": "/Applications/kitty.app/Contents/MacOS/kitty"},
    {"name": "Google Chrome", "bundle_id": "com.google.Chrome", "pid": 570,
     "command": "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}
  ],
  "processes": [
    {"pid": 1, "ppid": 0, "command": "/sbin/launchd"},
    {"pid": 611, "ppid": 510, "tty": "ttys001", "command": "/usr/bin/login -fpl dev /Applications/iTerm.app/Contents/MacOS/ShellLauncher --launch_shell"},
    {"pid": 612, "ppid": 611, "tty": "ttys001", "command": "-zsh"},
    {"pid": 613, "ppid": 612, "tty": "ttys001", "command": "node /usr/local/bin/claude"},
    {"pid": 621, "ppid": 510, "tty": "ttys002", "command": "/usr/bin/login -fpl dev /Applications/iTerm.app/Contents/MacOS/ShellLauncher --launch_shell"},
    {"pid": 622, "ppid": 621, "tty": "ttys002", "command": "-zsh"},
    {"pid": 631, "ppid": 520, "tty": "ttys003", "command": "login -pf dev"},
    {"pid": 632, "ppid": 631, "tty": "ttys003", "command": "-zsh"},
    {"pid": 633, "ppid": 632, "tty": "ttys003", "command": "/opt/homebrew/bin/codex"},
    {"pid": 641, "ppid": 530, "tty": "ttys004", "command": "/usr/bin/login -flp dev /bin/zsh"},
    {"pid": 642, "ppid": 641, "tty": "ttys004", "command": "-zsh"},
    {"pid": 643, "ppid": 642, "tty": "ttys004", "command": "npm run dev"},
    {"pid": 651, "ppid": 540, "tty": "ttys005", "command": "/usr/bin/login -flp dev /bin/zsh"},
    {"pid": 652, "ppid": 651, "tty": "ttys005", "command": "-zsh"},
    {"pid": 653, "ppid": 652, "tty": "ttys005", "command": "/Users/dev/.local/bin/grok"},
    {"pid": 661, "ppid": 550, "tty": "ttys006", "command": "-zsh"},
    {"pid": 662, "ppid": 661, "tty": "ttys006", "command": "/opt/homebrew/bin/agy"},
    {"pid": 671, "ppid": 560, "tty": "ttys007", "command": "-zsh"}
  ],
  "windows": [
    {"id": 3001, "owner": "Ghostty", "title": "~/projects/web", "bounds": [40, 60, 900, 560],
     "tabs": [{"title": "~/projects/web", "tty": "ttys004", "lines": [
       "dev@mac web % npm run dev",
       "",
       "> web@1.0.0 dev",
       "> vite",
       "",
       "  VITE v5.0.0  ready in 312 ms",
       "  Local:   http://localhost:5173/"]}]},
    {"id": 3002, "owner": "WezTerm", "title": "agy - ~/work", "bounds": [120, 90, 820, 520],
     "tabs": [{"title": "agy - ~/work", "tty": "ttys006", "lines": [
       "dev@mac work % agy",
       "agy: planning the next change..."]}]},
    {"id": 3003, "owner": "Terminal", "title": "Terminal", "bounds": [200, 120, 800, 500],
     "tabs": [{"title": "codex", "tty": "ttys003", "lines": [
       "dev@mac ~ % codex",
       ">_ Codex",
       "",
       "> explain this repository"]}]},
    {"id": 3004, "owner": "Google Chrome", "title": "Claude - Google Chrome", "bounds": [0, 25, 1280, 800],
     "colors": {"background": [255, 255, 255], "foreground": [20, 20, 20]},
     "lines": ["claude.ai"]},
    {"id": 3005, "owner": "iTerm2", "title": "zsh", "bounds": [260, 140, 960, 600],
     "tabs": [
       {"title": "zsh", "session": "zsh (node)", "tty": "ttys001", "lines": [
         "dev@mac api % claude",
         "",
         "* Welcome to Claude Code!",
         "",
         "> Refactor the session parser"]},
       {"title": "build", "session": "build", "tty": "ttys002", "lines": [
         "dev@mac api % make",
         "ok"]}]},
    {"id": 3006, "owner": "Alacritty", "title": "", "bounds": [320, 180, 760, 480],
     "tabs": [{"title": "", "tty": "ttys005", "lines": [
       "dev@mac ~ % grok",
       "Grok CLI ready."]}]},
    {"id": 3007, "owner": "iTerm2", "title": "Hotkey Window", "bounds": [0, 25, 1920, 300], "layer": 3},
    {"id": 3008, "owner": "kitty", "title": "tiny", "bounds": [1800, 900, 40, 300],
     "tabs": [{"title": "tiny", "tty": "ttys007", "lines": ["%"]}]},
    {"id": 3009, "owner": "Finder", "title": "Documents", "bounds": [500, 200, 900, 600],
     "colors": {"background": [246, 246, 246], "foreground": [30, 30, 30]},
     "lines": ["notes.txt", "plans.md"]},
    {"id": 3010, "owner": "Terminal", "title": "Preferences", "bounds": [600, 240, 640, 420]},
    {"id": 3011, "owner": "Dock", "title": "Dock", "bounds": [0, 1010, 1920, 70], "layer": 20}
  ]
})scene";
}

}  // namespace korvel::sim
