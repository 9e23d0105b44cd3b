// The capture's pictures of the X display: the screen, or a window's part on the screen taken anew with each
// picture (its place and size read just before), so that the picture follows the window as it moves, goes
// partly off the screen and changes size. Each grabber has its own connection, opened on the media thread
// that takes the pictures, and shared memory with the server where it has MIT-SHM. Its requests' errors (a
// window that moved or went away between reading its place and taking its pixels) are its own: that picture
// is skipped. It never grabs the server.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_video_next/platform/linux/x11_link.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace tarvo::x11 {

namespace {

int evenSide(int side) { return std::max(2, side - side % 2); }

class X11Grabber final : public PictureGrabber {
 public:
  X11Grabber(std::string display, std::uint64_t window, CaptureSize picture, std::shared_ptr<ShownPicture> shown)
      : name_(std::move(display)), window_(static_cast<Window>(window)), shown_(std::move(shown)) {
    const std::lock_guard lock(shown_->mutex);
    shown_->owner = this;
    shown_->window = window;
    shown_->width = picture.width;
    shown_->height = picture.height;
  }

  ~X11Grabber() override {
    {
      const std::lock_guard lock(shown_->mutex);
      if (shown_->owner == this) shown_->owner = nullptr;
    }
    if (link_.display == nullptr) return;
    dropImage();
    if (attached_) {
      ErrorTrap trap(link_);
      XShmDetach(link_.display, &segment_);
      trap.failedAfterSync();
    }
    if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
    XCloseDisplay(link_.display);
  }

  X11Grabber(const X11Grabber&) = delete;
  X11Grabber& operator=(const X11Grabber&) = delete;

  bool grab(GrabbedPicture& out) override {
    open();
    // What to take: the screen, or the window's part on the screen now, in the drawable's own pixels.
    Drawable from = link_.root;
    std::pair<int, int> origin{0, 0};
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int depth = DefaultDepth(link_.display, link_.screen);
    Visual* visual = DefaultVisual(link_.display, link_.screen);
    if (window_ == 0) {
      const auto [rootWidth, rootHeight] = rootSize(link_);
      width = evenSide(rootWidth);
      height = evenSide(rootHeight);
    } else {
      const auto attributes = attributesOf(link_, window_);
      if (!attributes || attributes->map_state != IsViewable) return false;
      const auto place = rootPosition(link_, window_);
      if (!place) return false;
      const auto part = shownPart(link_, *place, attributes->width, attributes->height);
      if (!part) return false;
      from = window_;
      origin = *place;
      x = part->x;
      y = part->y;
      width = part->width;
      height = part->height;
      depth = attributes->depth;
      visual = attributes->visual;
    }
    XImage* image = take(from, x, y, width, height, depth, visual);
    if (image == nullptr) return false;
    if (!toPicture(image, out)) return false;
    drawPointer(out, origin.first + x, origin.second + y);
    return true;
  }

 private:
  // Opens the display with the first grab; throws when it does not open.
  void open() {
    if (link_.display != nullptr) return;
    installErrorHandler();
    link_.display = XOpenDisplay(name_.c_str());
    if (link_.display == nullptr) throw std::runtime_error("cannot open the X display \"" + name_ + "\" to capture");
    link_.screen = DefaultScreen(link_.display);
    link_.root = RootWindow(link_.display, link_.screen);
    int eventBase = 0;
    int errorBase = 0;
    fixes_ = XFixesQueryExtension(link_.display, &eventBase, &errorBase) != False;
    useShm_ = XShmQueryExtension(link_.display) != False;
  }

  void dropImage() {
    if (image_ == nullptr) return;
    if (imageShared_) image_->data = nullptr;  // the segment's memory, not the image's own
    XDestroyImage(image_);
    image_ = nullptr;
  }

  // Shared memory of at least `bytes`, attached by the server; false when the server cannot attach it (a
  // display on another machine), after which pictures come through the connection.
  bool ensureSegment(std::size_t bytes) {
    if (attached_ && capacity_ >= bytes) return true;
    dropImage();
    if (attached_) {
      ErrorTrap trap(link_);
      XShmDetach(link_.display, &segment_);
      trap.failedAfterSync();
      attached_ = false;
    }
    if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
    segment_ = XShmSegmentInfo{};
    capacity_ = 0;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    segment_.shmid = id;
    segment_.shmaddr = static_cast<char*>(memory);
    segment_.readOnly = False;
    bool refused = false;
    {
      ErrorTrap trap(link_);
      refused = XShmAttach(link_.display, &segment_) == False;
      refused = trap.failedAfterSync() || refused;
    }
    // Gone with the last detach (the server's and ours).
    shmctl(id, IPC_RMID, nullptr);
    if (refused) {
      shmdt(segment_.shmaddr);
      segment_ = XShmSegmentInfo{};
      return false;
    }
    attached_ = true;
    capacity_ = bytes;
    return true;
  }

  XImage* take(Drawable from, int x, int y, int width, int height, int depth, Visual* visual) {
    if (useShm_ && (image_ == nullptr || !imageShared_ || image_->width != width || image_->height != height ||
                    image_->depth != depth || imageVisual_ != visual)) {
      dropImage();
      // Room for the whole screen, so that a window changing size rarely needs a new segment.
      const auto [rootWidth, rootHeight] = rootSize(link_);
      const std::size_t bytes = static_cast<std::size_t>(std::max(rootWidth, width)) *
                                static_cast<std::size_t>(std::max(rootHeight, height)) * 4;
      if (ensureSegment(bytes)) {
        image_ = XShmCreateImage(link_.display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment_,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image_ == nullptr) return nullptr;
        image_->data = segment_.shmaddr;
        imageShared_ = true;
        imageVisual_ = visual;
      } else {
        useShm_ = false;
      }
    }
    if (useShm_) {
      ErrorTrap trap(link_);
      const Status taken = XShmGetImage(link_.display, from, image_, x, y, AllPlanes);
      if (taken == 0 || trap.failed()) return nullptr;
      return image_;
    }
    dropImage();
    ErrorTrap trap(link_);
    XImage* image = XGetImage(link_.display, from, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (trap.failed() || image == nullptr) {
      if (image != nullptr) XDestroyImage(image);
      return nullptr;
    }
    image_ = image;
    imageShared_ = false;
    return image_;
  }

  // The image as 32-bit pixels: itself where it has them, else converted.
  bool toPicture(XImage* image, GrabbedPicture& out) {
    out.width = image->width;
    out.height = image->height;
    const bool rgb = image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
    if (image->bits_per_pixel == 32 && rgb) {
      out.stride = image->bytes_per_line;
      out.blueFirst = image->byte_order == LSBFirst;
      out.pixels = reinterpret_cast<const std::uint8_t*>(image->data);
      return true;
    }
    converted_.resize(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4);
    for (int row = 0; row < image->height; ++row) {
      std::uint8_t* line = converted_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(image->width) * 4;
      for (int column = 0; column < image->width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, row);
        line[column * 4] = channelOf(pixel, image->blue_mask);
        line[column * 4 + 1] = channelOf(pixel, image->green_mask);
        line[column * 4 + 2] = channelOf(pixel, image->red_mask);
        line[column * 4 + 3] = 0xff;
      }
    }
    out.stride = image->width * 4;
    out.blueFirst = true;
    out.pixels = converted_.data();
    return true;
  }

  // The pointer, where it lies over the picture taken from (`left`, `top`) of the screen.
  void drawPointer(GrabbedPicture& picture, int left, int top) {
    if (!fixes_) return;
    XFixesCursorImage* cursor = nullptr;
    {
      ErrorTrap trap(link_);
      cursor = XFixesGetCursorImage(link_.display);
      if (trap.failed() || cursor == nullptr) {
        if (cursor != nullptr) XFree(cursor);
        return;
      }
    }
    auto* pixels = const_cast<std::uint8_t*>(picture.pixels);
    const int cursorLeft = cursor->x - cursor->xhot - left;
    const int cursorTop = cursor->y - cursor->yhot - top;
    const int blue = picture.blueFirst ? 0 : 3;
    const int green = picture.blueFirst ? 1 : 2;
    const int red = picture.blueFirst ? 2 : 1;
    for (int row = 0; row < cursor->height; ++row) {
      const int y = cursorTop + row;
      if (y < 0 || y >= picture.height) continue;
      for (int column = 0; column < cursor->width; ++column) {
        const int x = cursorLeft + column;
        if (x < 0 || x >= picture.width) continue;
        // Premultiplied ARGB.
        const auto argb = static_cast<std::uint32_t>(cursor->pixels[row * cursor->width + column]);
        const unsigned alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* at = pixels + static_cast<std::ptrdiff_t>(y) * picture.stride + x * 4;
        const auto blend = [alpha](std::uint8_t under, unsigned over) {
          return static_cast<std::uint8_t>(std::min(255u, over + under * (255 - alpha) / 255));
        };
        at[blue] = blend(at[blue], argb & 0xff);
        at[green] = blend(at[green], argb >> 8 & 0xff);
        at[red] = blend(at[red], argb >> 16 & 0xff);
      }
    }
    XFree(cursor);
  }

  std::string name_;
  Window window_;
  std::shared_ptr<ShownPicture> shown_;
  X11Link link_;
  bool fixes_ = false;
  bool useShm_ = false;
  XShmSegmentInfo segment_{};
  std::size_t capacity_ = 0;
  bool attached_ = false;
  XImage* image_ = nullptr;
  bool imageShared_ = false;
  Visual* imageVisual_ = nullptr;
  std::vector<std::uint8_t> converted_;
};

}  // namespace

std::unique_ptr<PictureGrabber> makeGrabber(const std::string& display, std::uint64_t window, CaptureSize picture,
                                            std::shared_ptr<ShownPicture> shown) {
  return std::make_unique<X11Grabber>(display, window, picture, std::move(shown));
}

}  // namespace tarvo::x11
