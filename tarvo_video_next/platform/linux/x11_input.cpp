// Input on the X display through XTest: pointer moves mapped from the target's pixels to the screen,
// buttons, wheel steps, keys by keysym and typed text. Every key and button pressed here is tracked until
// it is released, so that releasing all leaves nothing down.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/platform/linux/mac_keys.hpp"
#include "tarvo_video_next/platform/linux/x11_ops.hpp"
#include "tarvo_video_next/publisher/desktop_channel.hpp"

#include "tarvo_video_next/platform/linux/x11_link.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tarvo::x11 {

namespace {

constexpr std::size_t kMaxTextCodePoints = 1024;

[[noreturn]] void invalid(const std::string& why) { throw DesktopChannelError("invalid_input", why); }

std::int64_t integerField(const Json& action, const char* key, std::int64_t low, std::int64_t high) {
  const Json* value = json::find(action, key);
  if (value == nullptr || !value->is_number_integer()) invalid(std::string("\"") + key + "\" is not an integer");
  const std::int64_t number = value->get<std::int64_t>();
  if (number < low || number > high) invalid(std::string("\"") + key + "\" is out of range");
  return number;
}

bool boolField(const Json& action, const char* key) {
  const Json* value = json::find(action, key);
  if (value == nullptr || !value->is_boolean()) invalid(std::string("\"") + key + "\" is not a boolean");
  return value->get<bool>();
}

// The keyboard map as the server has it now.
class KeyMap {
 public:
  explicit KeyMap(X11Link& link) {
    XDisplayKeycodes(link.display, &min_, &max_);
    KeySym* syms = XGetKeyboardMapping(link.display, static_cast<KeyCode>(min_), max_ - min_ + 1, &perCode_);
    if (syms != nullptr) {
      syms_.assign(syms, syms + static_cast<std::size_t>(max_ - min_ + 1) * static_cast<std::size_t>(perCode_));
      XFree(syms);
    }
  }
  int perCode() const { return perCode_; }
  KeySym at(int keycode, int column) const {
    if (keycode < min_ || keycode > max_ || column >= perCode_) return NoSymbol;
    return syms_[static_cast<std::size_t>(keycode - min_) * static_cast<std::size_t>(perCode_) +
                 static_cast<std::size_t>(column)];
  }
  // The keycode whose first (or, with shift, second) symbol is `keysym`.
  std::optional<std::pair<KeyCode, bool>> find(KeySym keysym) const {
    for (int column = 0; column < std::min(perCode_, 2); ++column) {
      for (int keycode = min_; keycode <= max_; ++keycode) {
        if (at(keycode, column) == keysym) return std::make_pair(static_cast<KeyCode>(keycode), column == 1);
      }
    }
    return std::nullopt;
  }
  bool empty(int keycode) const {
    for (int column = 0; column < perCode_; ++column) {
      if (at(keycode, column) != NoSymbol) return false;
    }
    return true;
  }
  int min() const { return min_; }
  int max() const { return max_; }

 private:
  int min_ = 8;
  int max_ = 255;
  int perCode_ = 0;
  std::vector<KeySym> syms_;
};

void bindKeycode(X11Link& link, const KeyMap& map, KeyCode keycode, KeySym keysym) {
  std::vector<KeySym> syms(static_cast<std::size_t>(std::max(map.perCode(), 1)), keysym);
  XChangeKeyboardMapping(link.display, keycode, static_cast<int>(syms.size()), syms.data(), 1);
  XSync(link.display, False);
}

// A keycode that gives `keysym`, and whether Shift must be down for it. A keysym the map lacks borrows a
// keycode without symbols (the least recently used borrowed one when none is free).
std::pair<KeyCode, bool> keycodeFor(X11Link& link, const KeyMap& map, KeySym keysym) {
  if (const auto found = map.find(keysym)) {
    // A keycode borrowed for this keysym is in the map too: mark it used.
    const auto held = std::find_if(link.borrowed.begin(), link.borrowed.end(),
                                   [&](const auto& b) { return b.first == found->first; });
    if (held != link.borrowed.end()) std::rotate(held, held + 1, link.borrowed.end());
    return *found;
  }
  const auto isBorrowed = [&](int keycode) {
    return std::any_of(link.borrowed.begin(), link.borrowed.end(), [&](const auto& b) { return b.first == keycode; });
  };
  for (int keycode = map.max(); keycode >= map.min(); --keycode) {
    if (map.empty(keycode) && !isBorrowed(keycode)) {
      bindKeycode(link, map, static_cast<KeyCode>(keycode), keysym);
      link.borrowed.emplace_back(static_cast<KeyCode>(keycode), keysym);
      return {static_cast<KeyCode>(keycode), false};
    }
  }
  for (auto it = link.borrowed.begin(); it != link.borrowed.end(); ++it) {
    if (link.keyHolds.count(it->first) != 0) continue;  // a held key keeps its symbol
    const KeyCode keycode = it->first;
    link.borrowed.erase(it);
    bindKeycode(link, map, keycode, keysym);
    link.borrowed.emplace_back(keycode, keysym);
    return {keycode, false};
  }
  throw DesktopChannelError("key_unavailable", "the keyboard map has no room for this key");
}

void fakeKey(X11Link& link, KeyCode keycode, bool down) {
  XTestFakeKeyEvent(link.display, keycode, down ? True : False, CurrentTime);
}

void holdKey(X11Link& link, KeyCode keycode) {
  if (link.keyHolds[keycode]++ == 0) {
    link.keyOrder.push_back(keycode);
    fakeKey(link, keycode, true);
  }
}

void letGoKey(X11Link& link, KeyCode keycode) {
  const auto it = link.keyHolds.find(keycode);
  if (it == link.keyHolds.end()) return;
  if (--it->second > 0) return;
  link.keyHolds.erase(it);
  link.keyOrder.erase(std::remove(link.keyOrder.begin(), link.keyOrder.end(), keycode), link.keyOrder.end());
  fakeKey(link, keycode, false);
}

// The pixel of `to` pixels that a picture of `from` pixels scaled onto them shows at `value`: pixel centres
// meet, and a value beyond either end stays at that end.
int mapAxis(std::int64_t value, int from, int to) {
  if (to < 1) return 0;
  if (from < 1) return 0;
  const double mapped = std::floor((static_cast<double>(value) + 0.5) * to / from);
  return static_cast<int>(std::clamp<double>(mapped, 0, to - 1));
}

// The target window's place on the screen now: its origin and size. The screen for the root target.
struct Place {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

Place targetPlace(X11Link& link) {
  if (link.target.window == 0) {
    const auto [width, height] = rootSize(link);
    return Place{0, 0, width, height};
  }
  const auto attributes = attributesOf(link, link.target.window);
  if (!attributes) throw DesktopChannelError("window_closed", "the target window is gone");
  if (attributes->map_state != IsViewable || isIconic(link, link.target.window)) {
    throw DesktopChannelError("target_occluded", "the target window is not on the screen");
  }
  const auto origin = rootPosition(link, link.target.window);
  if (!origin) throw DesktopChannelError("window_closed", "the target window is gone");
  return Place{origin->first, origin->second, attributes->width, attributes->height};
}

// The size of the picture the watching side points into: the picture a capture of the target makes now, else
// the one the target's answer gave.
std::pair<int, int> pictureSize(X11Link& link) {
  {
    const std::lock_guard lock(link.shown->mutex);
    if (link.shown->owner != nullptr && link.shown->window == link.target.window && link.shown->width > 0 &&
        link.shown->height > 0) {
      return {link.shown->width, link.shown->height};
    }
  }
  return {link.target.width, link.target.height};
}

// A point of the picture lands where the picture shows it: the capture takes the target's part on the screen
// now (the screen, the window, or its part on the screen, at even sides) and scales it into the picture with
// its aspect kept (bars where the aspects differ); a point on a bar goes to the nearest edge.
void movePointer(X11Link& link, std::int64_t x, std::int64_t y) {
  const Place place = targetPlace(link);
  const auto shown = shownPart(link, {place.x, place.y}, place.width, place.height);
  if (!shown) throw DesktopChannelError("target_occluded", "the target window is off the screen");
  auto [pictureWidth, pictureHeight] = pictureSize(link);
  if (pictureWidth < 1 || pictureHeight < 1) {
    pictureWidth = shown->width;
    pictureHeight = shown->height;
  }
  const CaptureArea content = fitInside(shown->width, shown->height, pictureWidth, pictureHeight);
  const auto [rootWidth, rootHeight] = rootSize(link);
  const int rootX = std::clamp(place.x + shown->x + mapAxis(x - content.x, content.width, shown->width), 0,
                               std::max(0, rootWidth - 1));
  const int rootY = std::clamp(place.y + shown->y + mapAxis(y - content.y, content.height, shown->height), 0,
                               std::max(0, rootHeight - 1));
  XTestFakeMotionEvent(link.display, link.screen, rootX, rootY, CurrentTime);
}

void pressButton(X11Link& link, unsigned button, bool pressed) {
  const auto held = std::find(link.buttons.begin(), link.buttons.end(), button);
  if (pressed == (held != link.buttons.end())) return;  // already so
  if (pressed) {
    link.buttons.push_back(button);
  } else {
    link.buttons.erase(held);
  }
  XTestFakeButtonEvent(link.display, button, pressed ? True : False, CurrentTime);
}

void clickButton(X11Link& link, unsigned button, int times) {
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(link.display, button, True, CurrentTime);
    XTestFakeButtonEvent(link.display, button, False, CurrentTime);
  }
}

void scroll(X11Link& link, std::int64_t dx, std::int64_t dy) {
  // Positive amounts move towards the end of the content: down and right.
  const int vertical = wheelSteps(static_cast<int>(dy), link.scrollY);
  const int horizontal = wheelSteps(static_cast<int>(dx), link.scrollX);
  clickButton(link, vertical > 0 ? 5 : 4, std::abs(vertical));
  clickButton(link, horizontal > 0 ? 7 : 6, std::abs(horizontal));
}

void key(X11Link& link, int code, bool pressed) {
  const auto keysym = keysymForMacKey(code);
  if (!keysym) invalid("no key has the code " + std::to_string(code));
  if (*keysym == 0) return;
  if (!pressed) {
    const auto it = link.keysByCode.find(code);
    if (it == link.keysByCode.end()) return;  // not held
    const KeyCode keycode = it->second;
    link.keysByCode.erase(it);
    letGoKey(link, keycode);
    return;
  }
  if (const auto it = link.keysByCode.find(code); it != link.keysByCode.end()) {
    fakeKey(link, it->second, true);  // held already: the key repeats
    return;
  }
  const KeyMap map(link);
  const KeyCode keycode = keycodeFor(link, map, *keysym).first;
  link.keysByCode[code] = keycode;
  holdKey(link, keycode);
}

void type(X11Link& link, const std::string& text) {
  std::vector<char32_t> characters;
  for (std::size_t pos = 0; pos < text.size();) characters.push_back(korvel::common::next_code_point(text, pos));
  if (characters.empty() || characters.size() > kMaxTextCodePoints) invalid("the text must have 1 to 1024 characters");
  const KeyMap map(link);
  std::optional<KeyCode> shift;
  char32_t previous = 0;
  for (const char32_t cp : characters) {
    const bool crlf = previous == U'\r' && cp == U'\n';
    previous = cp;
    if (crlf) continue;
    const std::uint32_t keysym = keysymForCharacter(cp);
    if (keysym == 0) continue;
    const auto [keycode, shifted] = keycodeFor(link, map, keysym);
    if (shifted && !shift) shift = keycodeFor(link, map, XK_Shift_L).first;
    const bool pressShift = shifted && link.keyHolds.count(*shift) == 0;
    if (pressShift) fakeKey(link, *shift, true);
    fakeKey(link, keycode, true);
    fakeKey(link, keycode, false);
    if (pressShift) fakeKey(link, *shift, false);
  }
}

}  // namespace

void inject(X11Link& link, const Json& action) {
  ErrorTrap trap(link);
  if (!action.is_object()) invalid("the action is not a map");
  const Json* kindValue = json::find(action, "kind");
  if (kindValue == nullptr || !kindValue->is_string()) invalid("the action has no kind");
  const std::string kind = kindValue->get<std::string>();
  if (kind == "release_all") {
    releaseAll(link);
    return;
  }
  if (!link.xtest) throw DesktopChannelError("accessibility", "the X server has no XTest extension");
  if (kind == "pointer_move") {
    const std::int64_t x = integerField(action, "x", INT32_MIN, INT32_MAX);
    const std::int64_t y = integerField(action, "y", INT32_MIN, INT32_MAX);
    movePointer(link, x, y);
  } else if (kind == "button") {
    const Json* name = json::find(action, "button");
    const std::string button = name != nullptr && name->is_string() ? name->get<std::string>() : "";
    const unsigned number = button == "left" ? 1 : button == "middle" ? 2 : button == "right" ? 3 : 0;
    if (number == 0) invalid("unknown mouse button");
    const bool pressed = boolField(action, "pressed");
    targetPlace(link);
    pressButton(link, number, pressed);
  } else if (kind == "scroll") {
    const std::int64_t dx = integerField(action, "dx", -2000, 2000);
    const std::int64_t dy = integerField(action, "dy", -2000, 2000);
    targetPlace(link);
    scroll(link, dx, dy);
  } else if (kind == "key") {
    const int code = static_cast<int>(integerField(action, "code", 0, 127));
    const bool pressed = boolField(action, "pressed");
    if (pressed) targetPlace(link);
    key(link, code, pressed);
  } else if (kind == "text") {
    const Json* text = json::find(action, "text");
    if (text == nullptr || !text->is_string()) invalid("the text is not a text");
    targetPlace(link);
    type(link, text->get<std::string>());
  } else {
    invalid("unknown input action");
  }
  if (trap.failedAfterSync()) throw DesktopChannelError("input_failed", "the X server refused the input");
}

void releaseAll(X11Link& link) {
  if (!link.xtest) return;
  ErrorTrap trap(link);
  for (auto it = link.keyOrder.rbegin(); it != link.keyOrder.rend(); ++it) fakeKey(link, *it, false);
  for (auto it = link.buttons.rbegin(); it != link.buttons.rend(); ++it) {
    XTestFakeButtonEvent(link.display, *it, False, CurrentTime);
  }
  link.keyOrder.clear();
  link.keyHolds.clear();
  link.keysByCode.clear();
  link.buttons.clear();
  link.scrollX = 0;
  link.scrollY = 0;
  trap.failedAfterSync();
}

void returnBorrowedKeys(X11Link& link) {
  if (link.borrowed.empty()) return;
  const KeyMap map(link);
  for (const auto& [keycode, keysym] : link.borrowed) {
    // Only a keycode that still has the symbol this link gave it.
    if (map.at(keycode, 0) == keysym) bindKeycode(link, map, keycode, NoSymbol);
  }
  link.borrowed.clear();
}

}  // namespace tarvo::x11
