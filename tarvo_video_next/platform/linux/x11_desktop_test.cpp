// The desktop methods on a real X display: an Xvfb started by the test, and a small X client of the test's
// own standing in for the desktop's applications (its windows record what reaches them; the test keeps the
// root's client list as a window manager would). Without a display: the scripted runner.

#include <unistd.h>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "tarvo_video_next/platform/linux/linux_desktop.hpp"
#include "tarvo_video_next/platform/linux/mac_keys.hpp"
#include "tarvo_video_next/platform/linux/scripted_desktop_channel.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/json_literal.hpp"
#include "testing/video/qt_log_lines.hpp"
#include "testing/video/xvfb.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::J;
using testing::XInputEvent;
using testing::XWindowOptions;
using Type = XInputEvent::Type;

constexpr unsigned long kShiftMask = 1;    // ShiftMask
constexpr unsigned long kControlMask = 4;  // ControlMask
constexpr unsigned long kAltMask = 8;      // Mod1Mask

template <typename T>
std::string failureCode(Task<T> task) {
  try {
    await(std::move(task));
  } catch (const DesktopChannelError& e) {
    return e.code();
  }
  return "none";
}

QImage imageOf(const GrabbedPicture& picture) {
  const QImage view(picture.pixels, picture.width, picture.height, picture.stride, QImage::Format_RGB32);
  return view.copy();
}

QImage thumbOf(const Json& entry) {
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(entry.at("thumb").get<std::string>()));
  return QImage::fromData(bytes);
}

void expectColour(const QImage& image, int x, int y, QRgb expected, int tolerance = 24) {
  const QRgb seen = image.pixel(x, y);
  EXPECT_NEAR(qRed(seen), qRed(expected), tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(qGreen(seen), qGreen(expected), tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(qBlue(seen), qBlue(expected), tolerance) << "at " << x << "," << y;
}

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = xvfb.unavailable()) GTEST_SKIP() << *why;
    client = std::make_unique<testing::TestXClient>(xvfb.display());
    LinuxDesktopOptions options;
    options.display = xvfb.display();
    platform = makeLinuxDesktop(options);
    ASSERT_TRUE(platform.x11) << platform.why;
    desktop = platform.desktop;
  }

  // The application's window at (100, 50), 300 x 200, listed by the "window manager".
  unsigned long application() {
    XWindowOptions look;
    look.x = 100;
    look.y = 50;
    look.width = 300;
    look.height = 200;
    look.colour = 0xd02040;
    look.title = "终端 ✓ probe";
    look.instance = "probe";
    look.className = "TarvoProbe";
    look.pid = ::getpid();
    const unsigned long window = client->createWindow(look);
    listed.push_back(window);
    client->setClientList(listed);
    return window;
  }
  Json targetWindow(unsigned long window) {
    Json selection = Json::object();
    selection["id"] = std::to_string(window);
    selection["kind"] = "window";
    return await(desktop->target(selection));
  }
  void input(const std::string& action) { await(desktop->input(J(action))); }
  // Waits for the client's record of `count` events of `type`.
  std::vector<XInputEvent> awaitEvents(Type type, std::size_t count) {
    testing::spinUntil([&] {
      client->pump();
      return client->eventsOf(type).size() >= count;
    }, 10s);
    return client->eventsOf(type);
  }

  testing::XvfbServer xvfb{800, 600};
  std::unique_ptr<testing::TestXClient> client;
  LinuxDesktop platform;
  std::shared_ptr<DesktopChannel> desktop;
  std::vector<unsigned long> listed;
};

TEST_F(X11DesktopTest, TheScreenIsTheRootWindowAtItsSize) {
  EXPECT_EQ(await(desktop->permissions()), J(R"({"screen":true,"input":true})"));
  const Json screen = J(R"({"id":"display-0","kind":"screen","width":800,"height":600})");
  EXPECT_EQ(await(desktop->defaultTarget()), screen);
  EXPECT_EQ(await(desktop->mainDisplayId()), "0");
  EXPECT_EQ(await(desktop->target(J(R"({"kind":"screen"})"))), screen);
  EXPECT_EQ(await(desktop->target(J(R"({"id":"0","kind":"screen"})"))), screen);
  EXPECT_EQ(failureCode(desktop->target(J(R"({"id":"3","kind":"screen"})"))), "target_missing");

  application();
  const Json list = await(desktop->windowsList());
  ASSERT_EQ(list["screens"].size(), 1u);
  const Json& entry = list["screens"][0];
  EXPECT_EQ(entry["id"], "0");
  EXPECT_EQ(entry["is_main"], true);
  EXPECT_EQ(entry["width"], 800);
  EXPECT_EQ(entry["height"], 600);
  // The thumbnail is the screen scaled down: the window shows at its place.
  const QImage thumb = thumbOf(entry);
  ASSERT_FALSE(thumb.isNull());
  EXPECT_EQ(thumb.size(), QSize(213, 160));
  expectColour(thumb, (100 + 150) * 213 / 800, (50 + 100) * 160 / 600, qRgb(0xd0, 0x20, 0x40));
}

TEST_F(X11DesktopTest, TheWindowListShowsTheWindowManagersClients) {
  const unsigned long app = application();
  XWindowOptions latin;
  latin.x = 500;
  latin.y = 300;
  latin.width = 120;
  latin.height = 90;
  latin.name = "caf\xe9";
  const unsigned long plain = client->createWindow(latin);
  XWindowOptions broken;
  broken.instance = "broken";
  broken.className = "Broken";
  const unsigned long garbled = client->createWindow(broken);
  client->setRawTitle(garbled, std::string("ab\xff\xfe\x01") + std::string(2000, 'x'));
  XWindowOptions nameless;
  nameless.instance = "helper";
  nameless.className = "Helper";
  const unsigned long hidden = client->createWindow(nameless);
  client->unmap(hidden);
  const unsigned long gone = client->createWindow(XWindowOptions{});
  client->destroy(gone);
  const unsigned long unlisted = client->createWindow(XWindowOptions{});
  client->setClientList({app, plain, garbled, gone, hidden});

  const Json windows = await(desktop->windowsList())["windows"];
  ASSERT_EQ(windows.size(), 4u) << windows.dump();
  const Json& a = windows[0];
  EXPECT_EQ(a["id"], std::to_string(app));
  EXPECT_EQ(a["name"], "终端 ✓ probe");
  EXPECT_EQ(a["name_is_fallback"], false);
  EXPECT_EQ(a["owner"], "TarvoProbe");
  EXPECT_EQ(a["bundle_id"], "probe");
  EXPECT_EQ(a["pid"], ::getpid());
  EXPECT_EQ(a["x"], 100);
  EXPECT_EQ(a["y"], 50);
  EXPECT_EQ(a["width"], 300);
  EXPECT_EQ(a["height"], 200);
  const QImage thumb = thumbOf(a);
  ASSERT_FALSE(thumb.isNull());
  EXPECT_EQ(thumb.size(), QSize(240, 160));
  expectColour(thumb, 120, 80, qRgb(0xd0, 0x20, 0x40));

  EXPECT_EQ(windows[1]["name"], "café");
  EXPECT_FALSE(windows[1].contains("pid"));
  EXPECT_EQ(windows[1]["owner"], "");
  // A title that is not UTF-8 is mended and cut, never refused.
  const std::string title = windows[2]["name"];
  EXPECT_EQ(title.substr(0, 8), "ab\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(title.size(), 8u + 252u);
  EXPECT_NO_THROW(dumpJson(windows));
  // Without a title the application's class names it.
  EXPECT_EQ(windows[3]["name"], "Helper");
  EXPECT_EQ(windows[3]["name_is_fallback"], true);
  EXPECT_EQ(windows[3]["visible"], false);
  EXPECT_FALSE(windows[3].contains("thumb"));
  for (const auto& w : windows) EXPECT_NE(w["id"], std::to_string(unlisted));
}

TEST_F(X11DesktopTest, AWindowsStateFollowsTheWindow) {
  const unsigned long app = application();
  const std::string id = std::to_string(app);
  const auto state = [&] { return await(desktop->windowState(id)); };
  EXPECT_EQ(state(), "ok");
  client->unmap(app);
  EXPECT_EQ(state(), "hidden");
  client->map(app);
  EXPECT_EQ(state(), "ok");
  client->iconify(app);
  EXPECT_EQ(state(), "hidden");
  client->map(app);
  // Withdrawn: off the window manager's list.
  client->setClientList({});
  EXPECT_EQ(state(), "closed");
  client->setClientList({app});
  EXPECT_EQ(state(), "ok");
  client->destroy(app);
  EXPECT_EQ(state(), "closed");
  for (const char* bad : {"", "abc", "0", "-1", "0x10", "99999999999", "12 "}) {
    EXPECT_EQ(await(desktop->windowState(bad)), "closed") << bad;
  }
}

// A pointer position in the target's pixels lands on the same pixel of the window, also after the window
// changed size since the target was chosen (it then scales), and stays inside the target.
TEST_F(X11DesktopTest, AClickLandsAtTheMappedPixel) {
  const unsigned long app = application();
  EXPECT_EQ(targetWindow(app), J(R"({"id":")" + std::to_string(app) +
                                 R"(","kind":"window","name":"终端 ✓ probe","width":300,"height":200})"));
  struct Case {
    int x, y;
    int expectX, expectY;
  };
  const Case onTarget[] = {{0, 0, 0, 0}, {299, 199, 299, 199}, {150, 100, 150, 100}, {-50, 5000, 0, 199}};
  std::size_t presses = 0;
  for (const auto& c : onTarget) {
    input(R"({"kind":"pointer_move","x":)" + std::to_string(c.x) + R"(,"y":)" + std::to_string(c.y) + "}");
    input(R"({"kind":"button","button":"left","pressed":true})");
    input(R"({"kind":"button","button":"left","pressed":false})");
    const auto seen = awaitEvents(Type::buttonPress, ++presses);
    ASSERT_EQ(seen.size(), presses);
    EXPECT_EQ(seen.back().window, app);
    EXPECT_EQ(seen.back().x, c.expectX) << c.x << "," << c.y;
    EXPECT_EQ(seen.back().y, c.expectY) << c.x << "," << c.y;
  }
  client->resize(app, 600, 400);
  input(R"({"kind":"pointer_move","x":299,"y":199})");
  input(R"({"kind":"button","button":"right","pressed":true})");
  input(R"({"kind":"button","button":"right","pressed":false})");
  auto seen = awaitEvents(Type::buttonPress, ++presses);
  EXPECT_EQ(seen.back().button, 3u);
  EXPECT_EQ(seen.back().x, 599);
  EXPECT_EQ(seen.back().y, 399);

  // On the screen target, the same pixel of the screen.
  await(desktop->defaultTarget());
  input(R"({"kind":"pointer_move","x":110,"y":70})");
  for (int i = 0; i < 2; ++i) {  // a double click: two clicks at one place
    input(R"({"kind":"button","button":"left","pressed":true})");
    input(R"({"kind":"button","button":"left","pressed":false})");
  }
  presses += 2;
  seen = awaitEvents(Type::buttonPress, presses);
  ASSERT_EQ(seen.size(), presses);
  for (std::size_t i = presses - 2; i < presses; ++i) {
    EXPECT_EQ(seen[i].rootX, 110);
    EXPECT_EQ(seen[i].rootY, 70);
    EXPECT_EQ(seen[i].x, 10);
    EXPECT_EQ(seen[i].y, 20);
  }
  EXPECT_EQ(awaitEvents(Type::buttonRelease, presses).size(), presses);
}

// Wheel amounts come as steps of 120 (a notch); what is left over counts towards the next scroll.
TEST_F(X11DesktopTest, AScrollTurnsTheWheelInNotches) {
  const unsigned long app = application();
  targetWindow(app);
  input(R"({"kind":"pointer_move","x":150,"y":100})");
  struct Case {
    const char* action;
    std::vector<unsigned> buttons;
  };
  const Case cases[] = {
      {R"({"kind":"scroll","dx":0,"dy":120})", {5}},
      {R"({"kind":"scroll","dx":0,"dy":-240})", {4, 4}},
      {R"({"kind":"scroll","dx":60,"dy":0})", {}},
      {R"({"kind":"scroll","dx":60,"dy":0})", {7}},
      {R"({"kind":"scroll","dx":-2000,"dy":0})", std::vector<unsigned>(16, 6)},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    input(c.action);
    total += c.buttons.size();
    const auto seen = awaitEvents(Type::buttonPress, total);
    ASSERT_EQ(seen.size(), total) << c.action;
    std::vector<unsigned> last;
    for (std::size_t i = total - c.buttons.size(); i < total; ++i) last.push_back(seen[i].button);
    EXPECT_EQ(last, c.buttons) << c.action;
  }
}

TEST_F(X11DesktopTest, TypedTextAndShortcutsArrive) {
  const unsigned long app = application();
  const int unusedBefore = client->unusedKeycodes();
  targetWindow(app);  // gives it the focus
  const std::string line = "Hello, wörld ✓ 你好 €\tA:B\n";
  Json text = Json::object();
  text["kind"] = "text";
  text["text"] = line;
  await(desktop->input(text));
  testing::spinUntil([&] {
    client->pump();
    return client->typedText().size() >= line.size();
  }, 10s);
  EXPECT_EQ(client->typedText(), line);

  // Command+C is Control+C here; Option+Shift+A is Alt+Shift+A.
  client->clearEvents();
  for (const char* step : {R"({"kind":"key","code":55,"pressed":true})", R"({"kind":"key","code":8,"pressed":true})",
                           R"({"kind":"key","code":8,"pressed":false})", R"({"kind":"key","code":55,"pressed":false})",
                           R"({"kind":"key","code":58,"pressed":true})", R"({"kind":"key","code":56,"pressed":true})",
                           R"({"kind":"key","code":0,"pressed":true})", R"({"kind":"key","code":0,"pressed":false})",
                           R"({"kind":"key","code":56,"pressed":false})", R"({"kind":"key","code":58,"pressed":false})"}) {
    input(step);
  }
  const auto presses = awaitEvents(Type::keyPress, 5);
  ASSERT_EQ(presses.size(), 5u);
  EXPECT_EQ(presses[1].keysym, static_cast<unsigned long>('c'));
  EXPECT_EQ(presses[1].state & (kControlMask | kShiftMask | kAltMask), kControlMask);
  EXPECT_EQ(presses[4].keysym, static_cast<unsigned long>('A'));
  EXPECT_EQ(presses[4].state & (kControlMask | kShiftMask | kAltMask), kShiftMask | kAltMask);
  EXPECT_EQ(awaitEvents(Type::keyRelease, 5).size(), 5u);
  for (const auto& e : client->events()) EXPECT_EQ(e.window, app);

  // The keycodes borrowed for characters the keyboard lacks are given back with the connection.
  EXPECT_LT(client->unusedKeycodes(), unusedBefore);
  platform = {};
  desktop.reset();
  EXPECT_EQ(client->unusedKeycodes(), unusedBefore);
}

TEST_F(X11DesktopTest, ReleasingAllLeavesNoKeyOrButtonDown) {
  const unsigned long app = application();
  targetWindow(app);
  input(R"({"kind":"pointer_move","x":10,"y":10})");
  // Command and Control are one key here: it stays down while either holds it.
  input(R"({"kind":"key","code":59,"pressed":true})");
  input(R"({"kind":"key","code":55,"pressed":true})");
  const auto downWithControl = client->keysDown();
  input(R"({"kind":"key","code":59,"pressed":false})");
  EXPECT_EQ(client->keysDown(), downWithControl);
  ASSERT_EQ(downWithControl.size(), 1u);
  for (const char* press : {R"({"kind":"key","code":56,"pressed":true})", R"({"kind":"key","code":105,"pressed":true})",
                            R"({"kind":"button","button":"left","pressed":true})",
                            R"({"kind":"button","button":"middle","pressed":true})"}) {
    input(press);
  }
  EXPECT_EQ(client->keysDown().size(), 3u);
  EXPECT_NE(client->pointerButtons(), 0u);
  await(desktop->releaseAll());
  EXPECT_TRUE(client->keysDown().empty());
  EXPECT_EQ(client->pointerButtons(), 0u);
  EXPECT_EQ(awaitEvents(Type::buttonRelease, 2).size(), 2u);

  // The watching side's own release does the same.
  input(R"({"kind":"key","code":58,"pressed":true})");
  input(R"({"kind":"button","button":"right","pressed":true})");
  input(R"({"kind":"release_all"})");
  EXPECT_TRUE(client->keysDown().empty());
  EXPECT_EQ(client->pointerButtons(), 0u);
}

// Outside input that does not read is refused with a code and presses nothing.
TEST_F(X11DesktopTest, InputThatDoesNotReadIsRefusedAndChangesNothing) {
  const unsigned long app = application();
  const unsigned long unlisted = client->createWindow(XWindowOptions{});
  targetWindow(app);
  const std::string tooLong(1025, 'x');
  const std::vector<std::string> actions = {
      R"([])", R"({})", R"({"kind":7})", R"({"kind":"wiggle"})", R"({"kind":"pointer_move","x":"1","y":2})",
      R"({"kind":"pointer_move","x":1.5,"y":2})", R"({"kind":"pointer_move","x":1})",
      R"({"kind":"button","button":"side","pressed":true})", R"({"kind":"button","button":"left"})",
      R"({"kind":"key","code":128,"pressed":true})", R"({"kind":"key","code":52,"pressed":true})",
      R"({"kind":"key","code":12,"pressed":"yes"})", R"({"kind":"text","text":""})",
      R"({"kind":"text","text":")" + tooLong + R"("})", R"({"kind":"text","text":5})",
      R"({"kind":"scroll","dx":0,"dy":2001})"};
  for (const auto& action : actions) {
    EXPECT_EQ(failureCode(desktop->input(J(action))), "invalid_input") << action;
  }
  const std::vector<std::pair<std::string, std::string>> selections = {
      {R"([])", "invalid_target"},
      {R"({"id":"1"})", "invalid_target"},
      {R"({"id":"1","kind":"panel"})", "invalid_target"},
      {R"({"id":7,"kind":"window"})", "invalid_target"},
      {R"({"id":"abc","kind":"window"})", "invalid_target"},
      {R"({"id":")" + std::to_string(unlisted) + R"(","kind":"window"})", "target_missing"},
      {R"({"id":")" + std::to_string(app) + R"(","kind":"window","expected_pid":1})", "window_changed"},
      {R"({"id":")" + std::to_string(app) + R"(","kind":"window","expected_bundle_id":"other"})", "window_changed"},
  };
  for (const auto& [selection, code] : selections) {
    EXPECT_EQ(failureCode(desktop->target(J(selection))), code) << selection;
  }
  client->pump();
  EXPECT_TRUE(client->eventsOf(Type::buttonPress).empty());
  EXPECT_TRUE(client->eventsOf(Type::keyPress).empty());
  EXPECT_TRUE(client->keysDown().empty());
  // The target is still the window.
  input(R"({"kind":"pointer_move","x":5,"y":6})");
  input(R"({"kind":"button","button":"left","pressed":true})");
  const auto seen = awaitEvents(Type::buttonPress, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window, app);
  EXPECT_EQ(seen[0].x, 5);
}

TEST_F(X11DesktopTest, AWindowThatGoesAwayIsAnErrorNotACrash) {
  const unsigned long app = application();
  const std::string id = std::to_string(app);
  targetWindow(app);
  client->iconify(app);
  EXPECT_EQ(failureCode(desktop->input(J(R"({"kind":"pointer_move","x":1,"y":1})"))), "target_occluded");
  EXPECT_EQ(failureCode(desktop->target(J(R"({"id":")" + id + R"(","kind":"window"})"))), "window_hidden");
  client->map(app);
  targetWindow(app);
  client->destroy(app);  // still on the client list
  EXPECT_EQ(failureCode(desktop->input(J(R"({"kind":"pointer_move","x":1,"y":1})"))), "window_closed");
  EXPECT_EQ(failureCode(desktop->input(J(R"({"kind":"text","text":"x"})"))), "window_closed");
  EXPECT_EQ(failureCode(desktop->target(J(R"({"id":")" + id + R"(","kind":"window"})"))), "target_missing");
  EXPECT_EQ(await(desktop->windowState(id)), "closed");
  EXPECT_TRUE(await(desktop->windowsList())["windows"].empty());
  // Releasing still works, and the screen is a target again.
  await(desktop->releaseAll());
  await(desktop->defaultTarget());
  input(R"({"kind":"pointer_move","x":1,"y":1})");
}

TEST_F(X11DesktopTest, TheClipboardIsQts) {
  await(desktop->clipboardWrite("剪贴板 ✓ clip"));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "剪贴板 ✓ clip");
  QGuiApplication::clipboard()->setText("from the desktop");
  EXPECT_EQ(await(desktop->clipboardRead()), "from the desktop");
}

TEST_F(X11DesktopTest, TheCaptureTakesTheScreenOrAWindowAtItsSize) {
  XWindowOptions odd;
  odd.x = 20;
  odd.y = 30;
  odd.width = 301;
  odd.height = 151;
  const unsigned long window = client->createWindow(odd);
  const auto streamOf = [&](const std::string& constraints) {
    const auto stream = await(platform.capture->getDisplayMedia(J(constraints)));
    EXPECT_EQ(stream->tracks().size(), 1u);
    return stream->tracks().front()->source();
  };
  const TrackSource screen = streamOf(R"({"audio":false,"video":{"mandatory":{"frameRate":60.0}}})");
  EXPECT_EQ(screen.kind, TrackSource::Kind::x11Screen);
  EXPECT_EQ(screen.display, xvfb.display());
  EXPECT_EQ(screen.width, 800);
  EXPECT_EQ(screen.height, 600);
  const std::string id = std::to_string(window);
  const TrackSource one = streamOf(R"({"audio":false,"video":{"mandatory":{"frameRate":60.0},"deviceId":{"exact":")" +
                                   id + R"(","kind":"window"}}})");
  EXPECT_EQ(one.kind, TrackSource::Kind::x11Window);
  EXPECT_EQ(one.window, window);
  EXPECT_EQ(one.width, 300);  // even sides for the encoder
  EXPECT_EQ(one.height, 150);
  client->unmap(window);
  EXPECT_THROW(streamOf(R"({"audio":false,"video":{"deviceId":{"exact":")" + id + R"(","kind":"window"}}})"),
               TransportException);
}

// A window partly off the screen is shared as its part on the screen (the X server has no pixels of the rest):
// the target answers that part's size (even sides, as the capture takes it), the capture takes that part
// of the window, and a point of the picture lands on the window pixel the picture shows there. A window
// wholly off the screen cannot be captured and says so; moved back, it is whole again.
TEST_F(X11DesktopTest, AWindowPartlyOffTheScreenIsItsPartOnTheScreen) {
  struct Case {
    const char* where;
    int x, y;                        // on the 800 x 600 screen, of a 301 x 201 window
    int partX, partY, width, height;  // what of it the picture shows, in the window's pixels
  };
  const Case cases[] = {
      {"off the top left", -101, -51, 101, 51, 200, 150},
      {"off the bottom right", 650, 500, 0, 0, 150, 100},
      {"off the left only", -10, 100, 10, 0, 290, 200},
  };
  XWindowOptions look;
  look.width = 301;
  look.height = 201;
  look.colour = 0x20a060;
  look.title = "part";
  const unsigned long app = client->createWindow(look);
  client->setClientList({app});
  const std::string id = std::to_string(app);
  const auto captured = [&] {
    const auto stream = await(platform.capture->getDisplayMedia(
        J(R"({"audio":false,"video":{"mandatory":{"frameRate":60.0},"deviceId":{"exact":")" + id + R"(","kind":"window"}}})")));
    return stream->tracks().front()->source();
  };
  std::size_t presses = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    client->move(app, c.x, c.y);
    EXPECT_EQ(await(desktop->windowState(id)), "ok");
    const TrackSource source = captured();
    EXPECT_EQ(source.window, app);
    EXPECT_EQ(source.width, c.width);
    EXPECT_EQ(source.height, c.height);
    // Its pictures are that part, in the window's colour.
    ASSERT_TRUE(source.grabber);
    const auto grabber = source.grabber(CaptureSize{c.width, c.height});
    GrabbedPicture picture;
    ASSERT_TRUE(grabber->grab(picture));
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    expectColour(imageOf(picture), c.width / 2, c.height / 2, qRgb(0x20, 0xa0, 0x60));
    const Json target = targetWindow(app);
    EXPECT_EQ(target["width"], c.width);
    EXPECT_EQ(target["height"], c.height);
    // The picture's corners, its middle and a point beyond it (held at its edge).
    const int points[][4] = {{0, 0, c.partX, c.partY},
                             {c.width - 1, c.height - 1, c.partX + c.width - 1, c.partY + c.height - 1},
                             {c.width / 2, c.height / 3, c.partX + c.width / 2, c.partY + c.height / 3},
                             {-40, 9000, c.partX, c.partY + c.height - 1}};
    for (const auto& p : points) {
      input(R"({"kind":"pointer_move","x":)" + std::to_string(p[0]) + R"(,"y":)" + std::to_string(p[1]) + "}");
      input(R"({"kind":"button","button":"left","pressed":true})");
      input(R"({"kind":"button","button":"left","pressed":false})");
      const auto seen = awaitEvents(Type::buttonPress, ++presses);
      ASSERT_EQ(seen.size(), presses);
      EXPECT_EQ(seen.back().window, app);
      EXPECT_EQ(seen.back().x, p[2]) << "picture point " << p[0] << "," << p[1];
      EXPECT_EQ(seen.back().y, p[3]) << "picture point " << p[0] << "," << p[1];
    }
  }

  // Wholly off the screen: nothing to capture, and it is hidden for whoever watches it.
  for (const auto& [x, y] : {std::pair{800, 10}, std::pair{-301, 10}, std::pair{10, 599}}) {
    client->move(app, x, y);
    EXPECT_EQ(failureCode(desktop->target(J(R"({"id":")" + id + R"(","kind":"window"})"))), "window_offscreen")
        << x << "," << y;
    EXPECT_THROW(captured(), TransportException) << x << "," << y;
    EXPECT_EQ(await(desktop->windowState(id)), "hidden") << x << "," << y;
  }
  // Back on the screen: the whole window again at even sides (its last column and row are not shown), its
  // pixels as before.
  client->move(app, 40, 30);
  EXPECT_EQ(await(desktop->windowState(id)), "ok");
  EXPECT_EQ(targetWindow(app), J(R"({"id":")" + id + R"(","kind":"window","name":"part","width":300,"height":200})"));
  const TrackSource whole = captured();
  EXPECT_EQ(whole.width, 300);
  EXPECT_EQ(whole.height, 200);
  input(R"({"kind":"pointer_move","x":299,"y":199})");
  input(R"({"kind":"button","button":"left","pressed":true})");
  input(R"({"kind":"button","button":"left","pressed":false})");
  const auto seen = awaitEvents(Type::buttonPress, ++presses);
  ASSERT_EQ(seen.size(), presses);
  EXPECT_EQ(seen.back().x, 299);
  EXPECT_EQ(seen.back().y, 199);
}

// A captured window is followed while it is captured: each picture is its part on the screen as it is then
// (moved partly off, back, made larger, smaller, larger than the screen), and a point of the stream's picture,
// into which that part is scaled with its aspect kept, lands on the window pixel shown there. The picture
// keeps the size the capture was made for; nothing reports an X error.
TEST_F(X11DesktopTest, ACapturedWindowIsFollowedAndAPointLandsOnThePixelItsPictureShows) {
  testing::QtLogLines logs;
  constexpr QRgb kColour = qRgb(0x30, 0x70, 0xc0);
  constexpr QRgb kCorner = qRgb(0xe0, 0xb0, 0x20);
  XWindowOptions look;
  look.x = 100;
  look.y = 50;
  look.width = 400;
  look.height = 300;
  look.colour = 0x3070c0;
  look.cornerColour = 0xe0b020;
  look.cornerWidth = 200;
  look.cornerHeight = 120;
  look.title = "followed";
  const unsigned long app = client->createWindow(look);
  client->setClientList({app});
  const std::string id = std::to_string(app);
  EXPECT_EQ(targetWindow(app)["width"], 400);
  const auto stream = await(platform.capture->getDisplayMedia(
      J(R"({"audio":false,"video":{"mandatory":{"frameRate":60.0},"deviceId":{"exact":")" + id + R"(","kind":"window"}}})")));
  const TrackSource source = stream->tracks().front()->source();
  ASSERT_EQ(source.width, 400);
  ASSERT_EQ(source.height, 300);
  // The sender makes the grabber for the stream's picture, 400 x 300.
  const auto grabber = source.grabber(CaptureSize{source.width, source.height});

  struct Step {
    const char* what;
    int x, y, width, height;          // the window's place and size on the 800 x 600 screen
    int partX, partY, partW, partH;   // what of it a picture takes, in its own pixels
    int pointX, pointY;               // a point of the 400 x 300 picture
    int landsX, landsY;               // the window pixel it lands on
  };
  const Step steps[] = {
      {"as shared", 100, 50, 400, 300, 0, 0, 400, 300, 380, 280, 380, 280},
      // 250 x 200 fills the picture's height, 375 wide from x 12.
      {"moved partly off the top left", -150, -100, 400, 300, 150, 100, 250, 200, 200, 150, 275, 200},
      {"moved back", 100, 50, 400, 300, 0, 0, 400, 300, 380, 280, 380, 280},
      // 600 x 300 fills the picture's width, 200 high from y 50; a point on the bar above goes to its edge.
      {"made larger", 100, 50, 600, 300, 0, 0, 600, 300, 200, 150, 300, 150},
      {"a point on the bar", 100, 50, 600, 300, 0, 0, 600, 300, 200, 10, 300, 0},
      {"made smaller", 100, 50, 200, 150, 0, 0, 200, 150, 200, 150, 100, 75},
      // Its part on the screen, 700 x 550, fills the picture's height, 381 wide from x 9.
      {"made larger than the screen", 100, 50, 900, 700, 0, 0, 700, 550, 200, 150, 351, 275},
  };
  std::size_t presses = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    client->move(app, step.x, step.y);
    client->resize(app, step.width, step.height);
    GrabbedPicture picture;
    ASSERT_TRUE(grabber->grab(picture));
    EXPECT_EQ(picture.width, step.partW);
    EXPECT_EQ(picture.height, step.partH);
    const QImage image = imageOf(picture);
    // The window's own pixels where they are: its colour towards the bottom right, its corner child (200 x 120
    // at its top left) where that is on the screen.
    expectColour(image, picture.width - 20, picture.height - 20, kColour);
    if (step.partX < 200 && step.partY < 120) expectColour(image, (200 - step.partX) / 2, (120 - step.partY) / 2, kCorner);

    client->pump();
    input(R"({"kind":"pointer_move","x":)" + std::to_string(step.pointX) + R"(,"y":)" + std::to_string(step.pointY) + "}");
    input(R"({"kind":"button","button":"left","pressed":true})");
    input(R"({"kind":"button","button":"left","pressed":false})");
    const auto seen = awaitEvents(Type::buttonPress, ++presses);
    ASSERT_EQ(seen.size(), presses);
    EXPECT_EQ(seen.back().window, app);
    EXPECT_EQ(seen.back().x, step.landsX) << "picture point " << step.pointX << "," << step.pointY;
    EXPECT_EQ(seen.back().y, step.landsY) << "picture point " << step.pointX << "," << step.pointY;
  }
  // Wholly off the screen: no picture (the sender shows the last one again until the window is back).
  client->move(app, 900, 10);
  GrabbedPicture none;
  EXPECT_FALSE(grabber->grab(none));
  client->move(app, 10, 10);
  EXPECT_TRUE(grabber->grab(none));
  EXPECT_TRUE(logs.matching("X error").empty()) << logs.text();
}

// Where a picture shows inside one of another size, its aspect kept, as the send branch's scaler places it.
TEST(FitInside, ThePictureFillsOneSideCentredWithBarsOnTheOther) {
  struct Case {
    int fromW, fromH, toW, toH;
    CaptureArea expected;
  };
  const Case cases[] = {
      {400, 300, 400, 300, {0, 0, 400, 300}},  {200, 150, 400, 300, {0, 0, 400, 300}},
      {250, 200, 400, 300, {12, 0, 375, 300}}, {600, 300, 400, 300, {0, 50, 400, 200}},
      {640, 480, 320, 320, {0, 40, 320, 240}}, {700, 550, 400, 300, {9, 0, 381, 300}},
      {1, 1000, 400, 300, {200, 0, 0, 300}},  {0, 10, 400, 300, {0, 0, 400, 300}},
  };
  for (const auto& c : cases) {
    const CaptureArea area = fitInside(c.fromW, c.fromH, c.toW, c.toH);
    EXPECT_EQ(area.x, c.expected.x) << c.fromW << "x" << c.fromH << " in " << c.toW << "x" << c.toH;
    EXPECT_EQ(area.y, c.expected.y) << c.fromW << "x" << c.fromH << " in " << c.toW << "x" << c.toH;
    EXPECT_EQ(area.width, c.expected.width) << c.fromW << "x" << c.fromH << " in " << c.toW << "x" << c.toH;
    EXPECT_EQ(area.height, c.expected.height) << c.fromW << "x" << c.fromH << " in " << c.toW << "x" << c.toH;
  }
}

// Without a display the program has nothing to share and says so: no permission, no target, no capture.
TEST(LinuxDesktopWithoutDisplay, NothingIsSharedAndNoPermissionIsClaimed) {
  struct Case {
    const char* display;
    const char* why;
  };
  const Case cases[] = {{"", "no X display"}, {":4711", "cannot open the X display \":4711\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    LinuxDesktopOptions options;
    options.display = c.display;
    const LinuxDesktop none = makeLinuxDesktop(options);
    EXPECT_FALSE(none.x11);
    EXPECT_FALSE(none.scripted);
    EXPECT_EQ(none.why, c.why);
    EXPECT_EQ(await(none.desktop->permissions()), J(R"({"screen":false,"input":false})"));
    await(none.desktop->requestPermissions());
    EXPECT_EQ(await(none.desktop->permissions()), J(R"({"screen":false,"input":false})"));
    await(none.desktop->releaseAll());  // nothing is held
    const auto refusedWith = [&](auto task) {
      try {
        await(std::move(task));
      } catch (const DesktopChannelError& e) {
        return e.code() + " " + e.what();
      }
      return std::string("answered");
    };
    const std::string refusal =
        std::string("desktop_unavailable DesktopChannelError(desktop_unavailable, ") + c.why + ")";
    EXPECT_EQ(refusedWith(none.desktop->defaultTarget()), refusal);
    EXPECT_EQ(refusedWith(none.desktop->target(J(R"({"id":"","kind":"screen"})"))), refusal);
    EXPECT_EQ(refusedWith(none.desktop->input(J(R"({"kind":"pointer_move","x":1,"y":2})"))), refusal);
    EXPECT_EQ(refusedWith(none.desktop->windowsList()), refusal);
    EXPECT_EQ(refusedWith(none.desktop->mainDisplayId()), refusal);
    EXPECT_EQ(refusedWith(none.desktop->clipboardRead()), refusal);
    EXPECT_THROW(await(none.capture->getDisplayMedia(J(R"({"audio":false,"video":{}})"))), TransportException);
  }
}

TEST(LinuxDesktopWithoutDisplay, TheScriptedRunnerAndTheTestPatternShareOneSizeAndKeepOnlyTheNewestRecords) {
  LinuxDesktopOptions options;
  options.display = "";
  options.scriptedWithoutDisplay = true;
  LinuxDesktop plain = makeLinuxDesktop(options);
  EXPECT_FALSE(plain.x11);
  EXPECT_TRUE(plain.scripted);
  EXPECT_EQ(plain.why, "no X display");
  const Json target = await(plain.desktop->defaultTarget());
  const auto stream = await(plain.capture->getDisplayMedia(J(R"({"audio":false,"video":{}})")));
  const TrackSource source = stream->tracks().front()->source();
  EXPECT_EQ(source.kind, TrackSource::Kind::testPattern);
  EXPECT_EQ(target["width"], source.width);
  EXPECT_EQ(target["height"], source.height);
  EXPECT_EQ(await(plain.desktop->permissions()), J(R"({"screen":true,"input":true})"));

  auto& scripted = dynamic_cast<ScriptedDesktopChannel&>(*plain.desktop);
  for (int i = 0; i < 1000; ++i) {
    await(plain.desktop->status(R"({"status":"s)" + std::to_string(i) + R"("})"));
    Json action = J(R"({"kind":"pointer_move","x":1,"y":2})");
    action["x"] = i;
    await(plain.desktop->input(action));
    await(plain.desktop->clipboardWrite("text " + std::to_string(i)));
  }
  EXPECT_EQ(scripted.statusCount(), 1000u);
  ASSERT_EQ(scripted.statusRecords().size(), ScriptedDesktopChannel::kKeptStatusRecords);
  EXPECT_EQ(scripted.statusRecords().back(), R"({"status":"s999"})");
  EXPECT_EQ(scripted.inputCount(), 1000u);
  ASSERT_EQ(scripted.inputActions().size(), ScriptedDesktopChannel::kKeptInputActions);
  EXPECT_EQ(scripted.inputActions().front().at("x"), 1000 - static_cast<int>(ScriptedDesktopChannel::kKeptInputActions));
  EXPECT_EQ(await(plain.desktop->clipboardRead()), "text 999");
}

TEST(MacKeys, TextTypesPrintableCharactersAndLineBreaks) {
  struct Case {
    char32_t cp;
    std::uint32_t keysym;
  };
  const Case cases[] = {{U'a', 0x61},        {U'~', 0x7e},     {U'é', 0xe9},       {U'€', 0x010020ac},
                        {U'\n', 0xff0d},     {U'\r', 0xff0d},  {U'\t', 0xff09},    {U'\x1b', 0},
                        {U'\x7f', 0},        {U'\x85', 0},     {U'😀', 0x0101f600}};
  for (const auto& c : cases) EXPECT_EQ(x11::keysymForCharacter(c.cp), c.keysym) << static_cast<unsigned>(c.cp);
  EXPECT_EQ(x11::keysymForMacKey(63), 0u);  // fn: nothing to press
  EXPECT_FALSE(x11::keysymForMacKey(52));
  EXPECT_FALSE(x11::keysymForMacKey(128));
  EXPECT_EQ(x11::keysymForMacKey(55), x11::keysymForMacKey(59));  // Command is Control
}

}  // namespace
}  // namespace tarvo
