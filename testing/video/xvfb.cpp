#include "testing/video/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace tarvo::testing {

namespace {

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= all.size()) {
    const std::size_t end = all.find(':', start);
    const std::string folder = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Starts Xvfb on `display` and waits until it listens. Its pid and nothing when it did not start there (the
// display is taken); `failure` says why it could not start at all.
std::optional<pid_t> startXvfb(const std::string& program, int display, const std::string& screen, std::string* failure) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *failure = "no pipe for Xvfb";
    return std::nullopt;
  }
  // The server writes its display number to fd 3 once it listens.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
  std::vector<std::string> args = {program, ":" + std::to_string(display), "-displayfd", "3", "-screen", "0", screen,
                                   "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    *failure = "Xvfb does not start: " + std::string(std::strerror(spawned));
    return std::nullopt;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{pipeFds[0], POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;  // it ended without listening
    number.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  if (number.find('\n') != std::string::npos) return pid;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace

// High display numbers, picked at random: the low ones are where people and scripts start their own servers.
XvfbServer::XvfbServer(int width, int height) {
  const auto program = findProgram("Xvfb");
  if (!program) {
    unavailable_ = "Xvfb is not installed";
    return;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::mt19937 random(std::random_device{}());
  std::string failure;
  for (int attempt = 0; attempt < 12 && failure.empty(); ++attempt) {
    const int display = 300 + static_cast<int>(random() % 3000);
    if (const auto pid = startXvfb(*program, display, screen, &failure)) {
      pid_ = *pid;
      display_ = ":" + std::to_string(display);
      return;
    }
  }
  unavailable_ = failure.empty() ? "Xvfb found no free display" : failure;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// ---- the client ----

struct TestXClient::Impl {
  Display* display = nullptr;
  Window root = 0;
  Atom clientList = 0;
  Atom netWmName = 0;
  Atom utf8 = 0;
  Atom netWmPid = 0;
  Atom wmState = 0;
  std::vector<Window> windows;  // the top-level windows made here

  unsigned long pixel(std::uint32_t rgb) const {
    XColor colour;
    colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
    colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
    colour.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
    return colour.pixel;
  }
  Window topLevel(Window window) const {
    for (;;) {
      if (std::find(windows.begin(), windows.end(), window) != windows.end()) return window;
      Window rootReturn = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display, window, &rootReturn, &parent, &children, &count) == 0) return window;
      if (children != nullptr) XFree(children);
      if (parent == 0 || parent == root) return window;
      window = parent;
    }
  }
  void waitMapped(Window window) {
    for (int i = 0; i < 500; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the test window did not map");
  }
};

TestXClient::TestXClient(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
  if (impl_->display == nullptr) throw std::runtime_error("the test client cannot open " + display);
  impl_->root = DefaultRootWindow(impl_->display);
  impl_->clientList = XInternAtom(impl_->display, "_NET_CLIENT_LIST", False);
  impl_->netWmName = XInternAtom(impl_->display, "_NET_WM_NAME", False);
  impl_->utf8 = XInternAtom(impl_->display, "UTF8_STRING", False);
  impl_->netWmPid = XInternAtom(impl_->display, "_NET_WM_PID", False);
  impl_->wmState = XInternAtom(impl_->display, "WM_STATE", False);
}

TestXClient::~TestXClient() { XCloseDisplay(impl_->display); }

unsigned long TestXClient::createWindow(const XWindowOptions& options) {
  Display* d = impl_->display;
  XSetWindowAttributes attributes;
  attributes.background_pixel = impl_->pixel(options.colour);
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask;
  attributes.override_redirect = False;
  const Window window = XCreateWindow(d, impl_->root, options.x, options.y, static_cast<unsigned>(options.width),
                                      static_cast<unsigned>(options.height), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes);
  impl_->windows.push_back(window);
  if (options.title) {
    XChangeProperty(d, window, impl_->netWmName, impl_->utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options.title->data()), static_cast<int>(options.title->size()));
  }
  if (options.name) XStoreName(d, window, options.name->c_str());
  if (!options.instance.empty() || !options.className.empty()) {
    XClassHint hint;
    std::string instance = options.instance;
    std::string className = options.className;
    hint.res_name = instance.data();
    hint.res_class = className.data();
    XSetClassHint(d, window, &hint);
  }
  if (options.pid) {
    const long pid = *options.pid;
    XChangeProperty(d, window, impl_->netWmPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (options.cornerColour) {
    XSetWindowAttributes corner;
    corner.background_pixel = impl_->pixel(*options.cornerColour);
    corner.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    const Window child =
        XCreateWindow(d, window, 0, 0, static_cast<unsigned>(options.cornerWidth), static_cast<unsigned>(options.cornerHeight),
                      0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &corner);
    XMapWindow(d, child);
  }
  // Where the test put it: no window manager moves it.
  XSizeHints hints;
  hints.flags = USPosition | USSize;
  hints.x = options.x;
  hints.y = options.y;
  hints.width = options.width;
  hints.height = options.height;
  XSetWMNormalHints(d, window, &hints);
  XMapWindow(d, window);
  XSync(d, False);
  impl_->waitMapped(window);
  return window;
}

void TestXClient::map(unsigned long window) {
  XDeleteProperty(impl_->display, window, impl_->wmState);
  XMapWindow(impl_->display, window);
  XSync(impl_->display, False);
  impl_->waitMapped(window);
}

void TestXClient::unmap(unsigned long window) {
  XUnmapWindow(impl_->display, window);
  XSync(impl_->display, False);
}

void TestXClient::iconify(unsigned long window) {
  const long state[2] = {IconicState, 0};
  XChangeProperty(impl_->display, window, impl_->wmState, impl_->wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  unmap(window);
}

void TestXClient::destroy(unsigned long window) {
  XDestroyWindow(impl_->display, window);
  XSync(impl_->display, False);
  auto& all = impl_->windows;
  all.erase(std::remove(all.begin(), all.end(), window), all.end());
}

void TestXClient::resize(unsigned long window, int width, int height) {
  XResizeWindow(impl_->display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(impl_->display, False);
}

void TestXClient::paint(unsigned long window, std::uint32_t colour) {
  XSetWindowBackground(impl_->display, window, impl_->pixel(colour));
  XClearWindow(impl_->display, window);
  XSync(impl_->display, False);
}

void TestXClient::move(unsigned long window, int x, int y) {
  XMoveWindow(impl_->display, window, x, y);
  XSync(impl_->display, False);
}

void TestXClient::focus(unsigned long window) {
  XSetInputFocus(impl_->display, window, RevertToParent, CurrentTime);
  XSync(impl_->display, False);
}

void TestXClient::setRawTitle(unsigned long window, const std::string& bytes) {
  XChangeProperty(impl_->display, window, impl_->netWmName, impl_->utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  XSync(impl_->display, False);
}

void TestXClient::askToClose(unsigned long window) {
  Display* d = impl_->display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XSync(d, False);
}

void TestXClient::setClientList(const std::vector<unsigned long>& windows) {
  XChangeProperty(impl_->display, impl_->root, impl_->clientList, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(windows.data()), static_cast<int>(windows.size()));
  XSync(impl_->display, False);
}

unsigned long TestXClient::topLevelTitled(const std::string& title) {
  Display* d = impl_->display;
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, impl_->root, &rootReturn, &parent, &children, &count) == 0) return 0;
  unsigned long found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    std::string name;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], impl_->netWmName, 0, 1024, False, impl_->utf8, &type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr) {
      name.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    char* plain = nullptr;
    if (name.empty() && XFetchName(d, children[i], &plain) != 0 && plain != nullptr) name = plain;
    if (plain != nullptr) XFree(plain);
    if (name == title) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

void TestXClient::pump() {
  Display* d = impl_->display;
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      continue;
    }
    XInputEvent recorded;
    switch (event.type) {
      case MotionNotify:
        recorded.type = XInputEvent::Type::motion;
        recorded.window = impl_->topLevel(event.xmotion.window);
        recorded.rootX = event.xmotion.x_root;
        recorded.rootY = event.xmotion.y_root;
        recorded.state = event.xmotion.state;
        break;
      case ButtonPress:
      case ButtonRelease:
        recorded.type = event.type == ButtonPress ? XInputEvent::Type::buttonPress : XInputEvent::Type::buttonRelease;
        recorded.window = impl_->topLevel(event.xbutton.window);
        recorded.rootX = event.xbutton.x_root;
        recorded.rootY = event.xbutton.y_root;
        recorded.button = event.xbutton.button;
        recorded.state = event.xbutton.state;
        break;
      case KeyPress:
      case KeyRelease: {
        recorded.type = event.type == KeyPress ? XInputEvent::Type::keyPress : XInputEvent::Type::keyRelease;
        recorded.window = impl_->topLevel(event.xkey.window);
        recorded.rootX = event.xkey.x_root;
        recorded.rootY = event.xkey.y_root;
        recorded.state = event.xkey.state;
        char text[16];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        recorded.keysym = keysym;
        break;
      }
      default:
        continue;
    }
    // Window coordinates from the root's, so that a child's events read as the top-level's.
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(d, impl_->root, recorded.window, recorded.rootX, recorded.rootY, &x, &y, &child);
    recorded.x = x;
    recorded.y = y;
    events_.push_back(recorded);
  }
}

std::vector<XInputEvent> TestXClient::eventsOf(XInputEvent::Type type) const {
  std::vector<XInputEvent> out;
  for (const auto& e : events_) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

std::string TestXClient::typedText() const {
  std::string out;
  const auto append = [&out](char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  };
  for (const auto& e : events_) {
    if (e.type != XInputEvent::Type::keyPress) continue;
    const unsigned long k = e.keysym;
    if (k == XK_Return) {
      append(U'\n');
    } else if (k == XK_Tab) {
      append(U'\t');
    } else if ((k >= 0x20 && k <= 0x7e) || (k >= 0xa0 && k <= 0xff)) {
      append(static_cast<char32_t>(k));
    } else if ((k & 0xff000000UL) == 0x01000000UL) {
      append(static_cast<char32_t>(k & 0x00ffffffUL));
    }
  }
  return out;
}

std::vector<int> TestXClient::keysDown() {
  char keys[32];
  XQueryKeymap(impl_->display, keys);
  std::vector<int> out;
  for (int i = 0; i < 256; ++i) {
    if ((keys[i / 8] >> (i % 8)) & 1) out.push_back(i);
  }
  return out;
}

unsigned TestXClient::pointerButtons() {
  Window rootReturn = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  XQueryPointer(impl_->display, impl_->root, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

std::vector<unsigned long> TestXClient::keysymsOf(int keycode) {
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(impl_->display, static_cast<KeyCode>(keycode), 1, &per);
  std::vector<unsigned long> out(syms, syms + per);
  XFree(syms);
  return out;
}

int TestXClient::unusedKeycodes() {
  int min = 0;
  int max = 0;
  XDisplayKeycodes(impl_->display, &min, &max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(impl_->display, static_cast<KeyCode>(min), max - min + 1, &per);
  int unused = 0;
  for (int k = 0; k <= max - min; ++k) {
    bool any = false;
    for (int c = 0; c < per; ++c) any = any || syms[k * per + c] != NoSymbol;
    unused += any ? 0 : 1;
  }
  XFree(syms);
  return unused;
}

}  // namespace tarvo::testing
