#pragma once

// An X display of the test's own, for running a program as people do: an Xvfb server on a free display
// number, pointer clicks through the XTest extension (the input a person's mouse would make), and the screen
// read back as a picture. Nothing of X reaches the files that include this header.

#include <memory>
#include <optional>
#include <string>

#include <QImage>

namespace tarvo::testing {

class XvfbDisplay {
 public:
  // Starts Xvfb at `width`x`height`x24 without TCP; throws with Xvfb's words when it does not come up.
  XvfbDisplay(int width, int height);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":<number>", for DISPLAY.
  const std::string& name() const { return name_; }

  // Moves the pointer to (x, y) of the screen and presses and releases the left button there.
  void click(int x, int y);
  void movePointer(int x, int y);
  // The whole screen as it is shown now.
  QImage screen() const;

  // Why no Xvfb can be started here, or nothing.
  static std::optional<std::string> unavailable();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string name_;
};

}  // namespace tarvo::testing
