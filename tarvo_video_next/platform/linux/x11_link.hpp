#pragma once

// The X connection's state on its own thread, and the helpers the Xlib files share. Include this only in
// .cpp files, after every Qt header: Xlib's macros (None, Bool, Status, KeyPress, ...) clash with Qt's names.
// Those files stay out of the unity build for the same reason.

#include "tarvo_video_next/platform/linux/x11_ops.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::x11 {

struct Atoms {
  Atom clientList = 0;     // _NET_CLIENT_LIST
  Atom netWmName = 0;      // _NET_WM_NAME
  Atom utf8String = 0;     // UTF8_STRING
  Atom netWmPid = 0;       // _NET_WM_PID
  Atom wmState = 0;        // WM_STATE
  Atom activeWindow = 0;   // _NET_ACTIVE_WINDOW
};

// Where input goes: the root window, or one window, with the size the target's answer gave (the size of
// the picture the watching side points into, until a capture of the target says otherwise).
struct InputTarget {
  Window window = 0;  // 0: the root window
  int width = 0;
  int height = 0;
};

struct X11Link {
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
  bool xtest = false;
  Atoms atoms;
  InputTarget target;
  // The picture a capture of this display makes now (x11_ops.hpp).
  std::shared_ptr<ShownPicture> shown = std::make_shared<ShownPicture>();

  // Keys that input holds down: the keycode each pressed key code went to, and how many held key codes
  // share one keycode (two key codes may name the same key), in the order they went down.
  std::map<int, KeyCode> keysByCode;
  std::map<KeyCode, int> keyHolds;
  std::vector<KeyCode> keyOrder;
  std::vector<unsigned> buttons;
  // Keycodes without symbols that input borrowed for keysyms the keyboard map lacks, least recently used
  // first; given back when the connection closes.
  std::vector<std::pair<KeyCode, KeySym>> borrowed;
  // Wheel amounts below one step, kept for the next scroll.
  int scrollX = 0;
  int scrollY = 0;
};

// Catches the X errors of the requests this thread makes on the link's connection while it lives (the
// process-wide handler never ends the process).
class ErrorTrap {
 public:
  explicit ErrorTrap(X11Link& link);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request so far; whether any of them failed.
  bool failedAfterSync();
  bool failed() const { return errorCode_ != 0; }
  int errorCode() const { return errorCode_; }

 private:
  friend int onXError(Display*, XErrorEvent*);
  X11Link& link_;
  ErrorTrap* outer_ = nullptr;
  int errorCode_ = 0;
};

// Installs the process-wide X error handler once.
void installErrorHandler();

// ---- shared by the Xlib files (x11_windows.cpp) ----

// A window id as the desktop methods write it (decimal), or nothing.
std::optional<Window> parseWindowId(const std::string& text);
std::optional<XWindowAttributes> attributesOf(X11Link& link, Window window);
// The root's size now.
std::pair<int, int> rootSize(X11Link& link);
// The window's top-left corner on the root.
std::optional<std::pair<int, int>> rootPosition(X11Link& link, Window window);
// What of a window `width` x `height` at `origin` on the root can be captured, in its own pixels, at even
// sides from its top left: all of it when it lies on the screen, else its part on the screen (`part` set).
// Nothing when less than 2 x 2 pixels of it are on the screen.
struct ShownPart {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool part = false;
};
std::optional<ShownPart> shownPart(X11Link& link, std::pair<int, int> origin, int width, int height);
bool isIconic(X11Link& link, Window window);
// The window manager's client list; `present` tells whether the root has one at all.
std::vector<Window> clientList(X11Link& link, bool* present = nullptr);

// ---- x11_input.cpp ----

// Gives back the keycodes input borrowed (when the connection closes).
void returnBorrowedKeys(X11Link& link);

// One colour channel of an image's pixel under its mask, as 0..255.
inline std::uint8_t channelOf(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / (mask >> shift));
}

}  // namespace tarvo::x11
