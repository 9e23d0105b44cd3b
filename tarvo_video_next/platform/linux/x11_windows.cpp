// Targets, window states and the window list of the X display: the root window, and the window manager's
// client list (_NET_CLIENT_LIST) with names, owners, pids, sizes and thumbnails.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/text.hpp"
#include "tarvo_video_next/platform/linux/x11_ops.hpp"
#include "tarvo_video_next/publisher/desktop_channel.hpp"
#include "tarvo_video_next/foundation/errors.hpp"

#include "tarvo_video_next/platform/linux/x11_link.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace tarvo::x11 {

namespace {

constexpr int kThumbWidth = 256;
constexpr int kThumbHeight = 160;
constexpr int kThumbQuality = 70;
constexpr std::size_t kNameCodePoints = 256;
constexpr long kMaxClients = 4096;    // entries of the client list read
constexpr long kMaxTextLongs = 1024;  // 4 KiB of a text property
constexpr const char* kOffScreen = "the window lies outside the screen: nothing of it can be captured";

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

struct ImageDeleter {
  void operator()(XImage* image) const {
    if (image != nullptr) XDestroyImage(image);
  }
};

// A property's items, or nothing when the window or the property is not there (or has another type).
struct Property {
  std::unique_ptr<unsigned char, XFreeDeleter> data;
  unsigned long items = 0;
  int format = 0;
};

std::optional<Property> readProperty(X11Link& link, Window window, Atom name, Atom type, long maxLongs) {
  ErrorTrap trap(link);
  Atom actualType = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(link.display, window, name, 0, maxLongs, False, type, &actualType, &format,
                                        &items, &after, &data);
  Property property;
  property.data.reset(data);
  if (status != Success || trap.failed() || data == nullptr || actualType != type) return std::nullopt;
  property.items = items;
  property.format = format;
  return property;
}

std::string latin1ToUtf8(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) korvel::common::append_utf8(out, bytes[i]);
  return out;
}

// Outside text made safe for JSON and short enough for a card.
std::string cleanName(const std::string& bytes) {
  const std::string text = korvel::common::decode_utf8_lossy(bytes);
  std::string out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < kNameCodePoints) {
    const char32_t cp = korvel::common::next_code_point(text, pos);
    if (cp < 0x20 || cp == 0x7f) continue;
    korvel::common::append_utf8(out, cp);
    ++count;
  }
  return out;
}

std::string windowTitle(X11Link& link, Window window) {
  if (const auto utf8 = readProperty(link, window, link.atoms.netWmName, link.atoms.utf8String, kMaxTextLongs);
      utf8 && utf8->format == 8) {
    return cleanName(std::string(reinterpret_cast<const char*>(utf8->data.get()), utf8->items));
  }
  if (const auto latin = readProperty(link, window, XA_WM_NAME, XA_STRING, kMaxTextLongs); latin && latin->format == 8) {
    return cleanName(latin1ToUtf8(latin->data.get(), latin->items));
  }
  if (const auto utf8 = readProperty(link, window, XA_WM_NAME, link.atoms.utf8String, kMaxTextLongs);
      utf8 && utf8->format == 8) {
    return cleanName(std::string(reinterpret_cast<const char*>(utf8->data.get()), utf8->items));
  }
  return {};
}

// WM_CLASS: the instance name and the class name, two texts one after the other.
std::pair<std::string, std::string> windowClass(X11Link& link, Window window) {
  const auto property = readProperty(link, window, XA_WM_CLASS, XA_STRING, kMaxTextLongs);
  if (!property || property->format != 8) return {};
  const char* bytes = reinterpret_cast<const char*>(property->data.get());
  const std::string all(bytes, property->items);
  const std::size_t split = all.find('\0');
  const std::string instance = all.substr(0, split);
  std::string className;
  if (split != std::string::npos) {
    className = all.substr(split + 1);
    if (const auto end = className.find('\0'); end != std::string::npos) className.resize(end);
  }
  return {cleanName(latin1ToUtf8(reinterpret_cast<const unsigned char*>(instance.data()), instance.size())),
          cleanName(latin1ToUtf8(reinterpret_cast<const unsigned char*>(className.data()), className.size()))};
}

std::optional<long> windowPid(X11Link& link, Window window) {
  const auto property = readProperty(link, window, link.atoms.netWmPid, XA_CARDINAL, 1);
  if (!property || property->format != 32 || property->items < 1) return std::nullopt;
  // Format 32 properties come as longs.
  const long pid = reinterpret_cast<const long*>(property->data.get())[0];
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return pid;
}

QImage toQImage(XImage* image) {
  const int width = image->width;
  const int height = image->height;
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
      image->green_mask == 0xff00 && image->blue_mask == 0xff) {
    const QImage view(reinterpret_cast<const uchar*>(image->data), width, height, image->bytes_per_line,
                      QImage::Format_RGB32);
    return view.copy();
  }
  QImage out(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      line[x] = qRgb(channelOf(pixel, image->red_mask), channelOf(pixel, image->green_mask),
                     channelOf(pixel, image->blue_mask));
    }
  }
  return out;
}

// The part of a window at `origin` (root coordinates) of `width` x `height` that lies on the screen, in the
// window's own pixels: from (x0, y0) to before (x1, y1); empty where x1 <= x0 or y1 <= y0.
struct OnScreen {
  int x0, y0, x1, y1;
};

OnScreen onScreen(X11Link& link, std::pair<int, int> origin, int width, int height) {
  const auto [rootWidth, rootHeight] = rootSize(link);
  return OnScreen{std::max(0, -origin.first), std::max(0, -origin.second), std::min(width, rootWidth - origin.first),
                  std::min(height, rootHeight - origin.second)};
}

// A thumbnail of the part of `window` that lies on the screen, as base64 JPEG; empty when there is none.
std::string thumbnail(X11Link& link, Window window, int width, int height, std::pair<int, int> origin) {
  const auto [x0, y0, x1, y1] = onScreen(link, origin, width, height);
  if (x1 - x0 < 1 || y1 - y0 < 1) return {};
  std::unique_ptr<XImage, ImageDeleter> image;
  {
    ErrorTrap trap(link);
    image.reset(XGetImage(link.display, window, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                          AllPlanes, ZPixmap));
    if (trap.failed() || !image) return {};
  }
  const QImage picture =
      toQImage(image.get()).scaled(kThumbWidth, kThumbHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, "JPEG", kThumbQuality)) return {};
  return bytes.toBase64().toStdString();
}

std::string screenId(const X11Link& link) { return std::to_string(link.screen); }

bool listed(const std::vector<Window>& clients, Window window) {
  return std::find(clients.begin(), clients.end(), window) != clients.end();
}

}  // namespace

// ---- shared helpers ----

std::optional<Window> parseWindowId(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 0xffffffffULL) {
    return std::nullopt;
  }
  return static_cast<Window>(value);
}

std::optional<XWindowAttributes> attributesOf(X11Link& link, Window window) {
  ErrorTrap trap(link);
  XWindowAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  if (XGetWindowAttributes(link.display, window, &attributes) == 0 || trap.failed()) return std::nullopt;
  return attributes;
}

std::pair<int, int> rootSize(X11Link& link) {
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (XGetGeometry(link.display, link.root, &root, &x, &y, &width, &height, &border, &depth) == 0) {
    return {DisplayWidth(link.display, link.screen), DisplayHeight(link.display, link.screen)};
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

std::optional<std::pair<int, int>> rootPosition(X11Link& link, Window window) {
  ErrorTrap trap(link);
  int x = 0;
  int y = 0;
  Window child = 0;
  if (XTranslateCoordinates(link.display, window, link.root, 0, 0, &x, &y, &child) == 0 || trap.failed()) {
    return std::nullopt;
  }
  return std::make_pair(x, y);
}

std::optional<ShownPart> shownPart(X11Link& link, std::pair<int, int> origin, int width, int height) {
  const auto [x0, y0, x1, y1] = onScreen(link, origin, width, height);
  if (x1 - x0 < 2 || y1 - y0 < 2) return std::nullopt;
  const bool whole = x0 == 0 && y0 == 0 && x1 == width && y1 == height;
  const int shownWidth = x1 - x0;
  const int shownHeight = y1 - y0;
  return ShownPart{x0, y0, shownWidth - shownWidth % 2, shownHeight - shownHeight % 2, !whole};
}

bool isIconic(X11Link& link, Window window) {
  const auto property = readProperty(link, window, link.atoms.wmState, link.atoms.wmState, 2);
  if (!property || property->format != 32 || property->items < 1) return false;
  return reinterpret_cast<const long*>(property->data.get())[0] == IconicState;
}

std::vector<Window> clientList(X11Link& link, bool* present) {
  const auto property = readProperty(link, link.root, link.atoms.clientList, XA_WINDOW, kMaxClients);
  if (present != nullptr) *present = property && property->format == 32;
  std::vector<Window> out;
  if (!property || property->format != 32) return out;
  const auto* ids = reinterpret_cast<const unsigned long*>(property->data.get());
  out.assign(ids, ids + property->items);
  return out;
}

// ---- the desktop methods ----

Json rootTarget(X11Link& link) {
  // The size of the picture its capture makes: even sides.
  auto [width, height] = rootSize(link);
  width = std::max(2, width - width % 2);
  height = std::max(2, height - height % 2);
  link.target = InputTarget{0, width, height};
  Json target = Json::object();
  target["id"] = "display-" + screenId(link);
  target["kind"] = "screen";
  target["width"] = width;
  target["height"] = height;
  return target;
}

Json selectTarget(X11Link& link, const Json& selection) {
  if (!selection.is_object()) throw DesktopChannelError("invalid_target", "the selection is not a map");
  const Json* kind = json::find(selection, "kind");
  const Json* id = json::find(selection, "id");
  if (kind == nullptr || !kind->is_string()) throw DesktopChannelError("invalid_target", "the selection has no kind");
  if (id != nullptr && !id->is_null() && !id->is_string()) {
    throw DesktopChannelError("invalid_target", "the selection's id is not a text");
  }
  const std::string idText = id != nullptr && id->is_string() ? id->get<std::string>() : "";
  if (kind->get<std::string>() == "screen") {
    if (!idText.empty() && idText != screenId(link) && idText != "display-" + screenId(link)) {
      throw DesktopChannelError("target_missing", "no such screen");
    }
    return rootTarget(link);
  }
  if (kind->get<std::string>() != "window") throw DesktopChannelError("invalid_target", "unknown target kind");
  const auto window = parseWindowId(idText);
  if (!window) throw DesktopChannelError("invalid_target", "the window id does not read");
  bool managed = false;
  const auto clients = clientList(link, &managed);
  if (!managed || !listed(clients, *window)) throw DesktopChannelError("target_missing", "the window is not listed");
  const auto attributes = attributesOf(link, *window);
  if (!attributes) throw DesktopChannelError("target_missing", "the window is gone");
  if (attributes->map_state != IsViewable || isIconic(link, *window)) {
    throw DesktopChannelError("window_hidden", "the window is not on the screen");
  }
  if (const Json* pid = json::find(selection, "expected_pid"); pid != nullptr && pid->is_number_integer()) {
    if (const auto actual = windowPid(link, *window); actual && *actual != pid->get<long>()) {
      throw DesktopChannelError("window_changed", "the window belongs to another process now");
    }
  }
  if (const Json* bundle = json::find(selection, "expected_bundle_id");
      bundle != nullptr && bundle->is_string() && !bundle->get<std::string>().empty()) {
    if (windowClass(link, *window).first != bundle->get<std::string>()) {
      throw DesktopChannelError("window_changed", "the window belongs to another application now");
    }
  }
  const auto origin = rootPosition(link, *window);
  if (!origin) throw DesktopChannelError("target_missing", "the window is gone");
  const auto shown = shownPart(link, *origin, attributes->width, attributes->height);
  if (!shown) throw DesktopChannelError("window_offscreen", kOffScreen);
  // Raised and focused, so that keys reach it: through the window manager, and directly for a desktop
  // without one.
  {
    ErrorTrap trap(link);
    XEvent activate;
    std::memset(&activate, 0, sizeof activate);
    activate.xclient.type = ClientMessage;
    activate.xclient.window = *window;
    activate.xclient.message_type = link.atoms.activeWindow;
    activate.xclient.format = 32;
    activate.xclient.data.l[0] = 2;  // from a pager-like tool
    activate.xclient.data.l[1] = CurrentTime;
    XSendEvent(link.display, link.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &activate);
    XRaiseWindow(link.display, *window);
    XSetInputFocus(link.display, *window, RevertToParent, CurrentTime);
    trap.failedAfterSync();
  }
  // The size of the picture its capture makes: the window, or its part on the screen, at even sides.
  link.target = InputTarget{*window, shown->width, shown->height};
  Json target = Json::object();
  target["id"] = idText;
  target["kind"] = "window";
  target["name"] = windowTitle(link, *window);
  target["width"] = shown->width;
  target["height"] = shown->height;
  return target;
}

std::string windowState(X11Link& link, const std::string& rawId) {
  const auto window = parseWindowId(rawId);
  if (!window) return "closed";
  const auto attributes = attributesOf(link, *window);
  if (!attributes) return "closed";
  bool managed = false;
  const auto clients = clientList(link, &managed);
  // A window its application withdrew is off the window manager's list: it is gone for the user.
  if (managed && !listed(clients, *window)) return "closed";
  if (attributes->map_state != IsViewable || isIconic(link, *window)) return "hidden";
  // Moved off the screen: nothing of it can be shown.
  const auto origin = rootPosition(link, *window);
  if (!origin) return "closed";
  if (!shownPart(link, *origin, attributes->width, attributes->height)) return "hidden";
  return "ok";
}

std::string mainDisplayId(X11Link& link) { return screenId(link); }

Json windowsList(X11Link& link) {
  const auto [width, height] = rootSize(link);
  Json screen = Json::object();
  screen["id"] = screenId(link);
  screen["name"] = std::string("桌面 ") + DisplayString(link.display);
  screen["is_main"] = true;
  screen["width"] = width;
  screen["height"] = height;
  if (std::string thumb = thumbnail(link, link.root, width, height, {0, 0}); !thumb.empty()) screen["thumb"] = std::move(thumb);

  Json windows = Json::array();
  for (const Window window : clientList(link)) {
    const auto attributes = attributesOf(link, window);
    if (!attributes) continue;  // gone since the list was read
    const auto [instance, className] = windowClass(link, window);
    std::string title = windowTitle(link, window);
    Json entry = Json::object();
    entry["id"] = std::to_string(window);
    entry["name_is_fallback"] = title.empty();
    if (title.empty()) title = className.empty() ? instance : className;
    if (!title.empty()) entry["name"] = std::move(title);
    entry["owner"] = className.empty() ? instance : className;
    if (const auto pid = windowPid(link, window)) entry["pid"] = *pid;
    entry["bundle_id"] = instance;
    entry["width"] = attributes->width;
    entry["height"] = attributes->height;
    const bool visible = attributes->map_state == IsViewable && !isIconic(link, window);
    entry["visible"] = visible;
    if (visible) {
      if (const auto origin = rootPosition(link, window)) {
        entry["x"] = origin->first;
        entry["y"] = origin->second;
        if (std::string thumb = thumbnail(link, window, attributes->width, attributes->height, *origin); !thumb.empty()) {
          entry["thumb"] = std::move(thumb);
        }
      }
    }
    windows.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer["screens"] = Json::array({std::move(screen)});
  answer["windows"] = std::move(windows);
  return answer;
}

CaptureSource captureSource(X11Link& link, const std::string& kind, const std::string& id) {
  if (id.empty() || kind == "screen") {
    const auto [width, height] = rootSize(link);
    return CaptureSource{0, std::max(2, width - width % 2), std::max(2, height - height % 2)};
  }
  const auto window = parseWindowId(id);
  if (!window) throw ArgumentError("id", id, "the window id does not read");
  const auto attributes = attributesOf(link, *window);
  if (!attributes) throw TransportException("the window to capture is gone");
  if (attributes->map_state != IsViewable) throw TransportException("the window to capture is not on the screen");
  const auto origin = rootPosition(link, *window);
  if (!origin) throw TransportException("the window to capture is gone");
  const auto shown = shownPart(link, *origin, attributes->width, attributes->height);
  if (!shown) throw TransportException(kOffScreen);
  return CaptureSource{*window, shown->width, shown->height, shown->part, shown->x, shown->y};
}

}  // namespace tarvo::x11
