#pragma once

// An X display for one test: an Xvfb started by the test on a free display number (a random high one, which
// the server confirms with -displayfd), stopped with it; and a small X client of the test's own that stands in
// for a desktop application. The client makes plain windows whose backgrounds the server paints, records the
// pointer and key events they receive, keeps the root's client list as a window manager would, and reads the
// server's key and button state. It is used from the test's thread only; `pump` reads what the server sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of `width` x `height` at 24 bits. `unavailable()` says why when it could not.
  XvfbServer(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::optional<std::string>& unavailable() const { return unavailable_; }
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
  std::optional<std::string> unavailable_;
};

struct XWindowOptions {
  int x = 0;
  int y = 0;
  int width = 200;
  int height = 100;
  std::uint32_t colour = 0x808080;   // 0xRRGGBB, painted by the server
  std::optional<std::string> title;  // _NET_WM_NAME, UTF-8 (any bytes)
  std::optional<std::string> name;   // WM_NAME, Latin-1
  std::string instance;              // WM_CLASS (both empty: none)
  std::string className;
  std::optional<long> pid;           // _NET_WM_PID
  // A child window painted in another colour over the top-left corner.
  std::optional<std::uint32_t> cornerColour;
  int cornerWidth = 0;
  int cornerHeight = 0;
};

struct XInputEvent {
  enum class Type { motion, buttonPress, buttonRelease, keyPress, keyRelease };
  Type type = Type::motion;
  unsigned long window = 0;  // the top-level window of the test that received it
  int x = 0;                 // in that window
  int y = 0;
  int rootX = 0;
  int rootY = 0;
  unsigned button = 0;
  unsigned state = 0;        // modifier and button mask before the event
  unsigned long keysym = 0;  // as the client's keyboard map reads it, with Shift
};

class TestXClient {
 public:
  explicit TestXClient(const std::string& display);
  ~TestXClient();
  TestXClient(const TestXClient&) = delete;
  TestXClient& operator=(const TestXClient&) = delete;

  // A top-level window, mapped and on the screen when this returns.
  unsigned long createWindow(const XWindowOptions& options);
  void map(unsigned long window);
  void unmap(unsigned long window);
  // Unmapped with WM_STATE Iconic, as a window manager minimises a window.
  void iconify(unsigned long window);
  void destroy(unsigned long window);
  void resize(unsigned long window, int width, int height);
  // Paints the window (not its corner child) in another colour.
  void paint(unsigned long window, std::uint32_t colour);
  // Moves the window's top-left corner to (x, y) of the root, also off the screen.
  void move(unsigned long window, int x, int y);
  void focus(unsigned long window);
  // Asks the program of `window` to close it, as a window manager's close button does (WM_DELETE_WINDOW).
  void askToClose(unsigned long window);
  void setRawTitle(unsigned long window, const std::string& bytes);
  // _NET_CLIENT_LIST on the root, as a window manager keeps it.
  void setClientList(const std::vector<unsigned long>& windows);
  // A window of any program at the top of the tree (a child of the root) whose title (_NET_WM_NAME or
  // WM_NAME) is `title`; 0 when there is none.
  unsigned long topLevelTitled(const std::string& title);

  // Reads every event the server has sent.
  void pump();
  const std::vector<XInputEvent>& events() const { return events_; }
  std::vector<XInputEvent> eventsOf(XInputEvent::Type type) const;
  void clearEvents() { events_.clear(); }
  // The text the key presses typed (from their keysyms; Return as a line break).
  std::string typedText() const;

  // The keycodes down and the pointer's button mask, as the server has them now.
  std::vector<int> keysDown();
  unsigned pointerButtons();
  // The keysyms a keycode has now (to see borrowed keycodes given back).
  std::vector<unsigned long> keysymsOf(int keycode);
  int unusedKeycodes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<XInputEvent> events_;
};

}  // namespace tarvo::testing
