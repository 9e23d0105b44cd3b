#include "testing/video/x_display.hpp"

#include <QStandardPaths>

#include <stdexcept>

#include "testing/video/xvfb.hpp"

// After Qt: X's headers define words (None, Bool, Status) that Qt's would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tarvo::testing {

struct XvfbDisplay::Impl {
  Impl(int w, int h) : server(w, h), width(w), height(h) {}
  XvfbServer server;
  ::Display* display = nullptr;
  int width = 0;
  int height = 0;
};

std::optional<std::string> XvfbDisplay::unavailable() {
  if (QStandardPaths::findExecutable("Xvfb").isEmpty()) return std::string("Xvfb is not installed");
  return std::nullopt;
}

XvfbDisplay::XvfbDisplay(int width, int height) : impl_(std::make_unique<Impl>(width, height)) {
  if (const auto& why = impl_->server.unavailable()) throw std::runtime_error("Xvfb did not start: " + *why);
  name_ = impl_->server.display();
  impl_->display = XOpenDisplay(name_.c_str());
  int event = 0, error = 0, major = 0, minor = 0;
  if (impl_->display == nullptr || !XTestQueryExtension(impl_->display, &event, &error, &major, &minor)) {
    throw std::runtime_error("Xvfb " + name_ + " cannot be driven through XTest");
  }
}

XvfbDisplay::~XvfbDisplay() {
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

void XvfbDisplay::movePointer(int x, int y) {
  XTestFakeMotionEvent(impl_->display, DefaultScreen(impl_->display), x, y, CurrentTime);
  XSync(impl_->display, False);
}

void XvfbDisplay::click(int x, int y) {
  XTestFakeMotionEvent(impl_->display, DefaultScreen(impl_->display), x, y, CurrentTime);
  XTestFakeButtonEvent(impl_->display, 1, True, CurrentTime);
  XTestFakeButtonEvent(impl_->display, 1, False, CurrentTime);
  XSync(impl_->display, False);
}

QImage XvfbDisplay::screen() const {
  ::Display* d = impl_->display;
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(impl_->width),
                            static_cast<unsigned>(impl_->height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  QImage out(impl_->width, impl_->height, QImage::Format_RGB32);
  for (int y = 0; y < impl_->height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < impl_->width; ++x) line[x] = 0xFF000000u | static_cast<QRgb>(XGetPixel(image, x, y) & 0xFFFFFFu);
  }
  XDestroyImage(image);
  return out;
}

}  // namespace tarvo::testing
