// The watcher's picture against the agent's own frame transport: whole frames and diffs rebuild what the
// transport encoded, and a diff that does not fit the picture changes nothing.

#include "tools/watch_picture.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "korvel-agent/frames/frame_transport.hpp"
#include "testing/jpeg_decode.hpp"
#include "testing/terminal_screen.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using core::FrameTransport;
using core::ServerMessage;

const FrameTransport::TimePoint t0 = FrameTransport::TimePoint(100h);

TEST(WatchPicture, FollowsTheTransportThroughTypingAndResizing) {
  FrameTransport transport;
  transport.periodic_refresh = false;
  TerminalScreen screen(320, 200);
  WatchPicture picture;
  auto now = t0;
  int fulls = 0, diffs = 0;

  const auto step = [&] {
    const core::CapturedFrame frame = screen.render();
    now += 100ms;
    auto out = transport.encode_next(1, frame, 85, now);
    ASSERT_TRUE(out) << out.error().to_string();
    if (!out->has_value()) return;
    const ServerMessage& m = (*out)->message;
    if (const auto* full = m.get_if<ServerMessage::FrameFull>()) {
      ++fulls;
      ASSERT_TRUE(picture.apply(*full));
    } else {
      ++diffs;
      const auto applied = picture.apply(*m.get_if<ServerMessage::FrameDiff>());
      ASSERT_TRUE(applied) << applied.error().to_string();
    }
    ASSERT_EQ(picture.seq(), (*out)->seq());
    ASSERT_EQ(picture.width(), frame.width);
    ASSERT_EQ(picture.height(), frame.height);
    EXPECT_GT(psnr(picture.rgb(), std::span<const std::uint8_t>(frame.pixels.data(), frame.pixels.size())), 28.0);
  };

  step();
  for (const char* text : {"ls -l", "\n", "make test", "\n", "echo done"}) {
    for (const char* c = text; *c; ++c) {
      screen.type(std::string(1, *c));
      ASSERT_NO_FATAL_FAILURE(step());
    }
  }
  screen.toggle_cursor();
  ASSERT_NO_FATAL_FAILURE(step());
  screen.resize(400, 240);
  ASSERT_NO_FATAL_FAILURE(step());
  screen.type("resized");
  ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_GE(fulls, 2);  // the first frame and the resize
  EXPECT_GE(diffs, 10);
}

TEST(WatchPicture, RefusesADiffThatDoesNotFitThePicture) {
  // A whole frame, then a diff after one typed character.
  FrameTransport transport;
  transport.periodic_refresh = false;
  TerminalScreen screen(320, 200);
  auto first = transport.encode_next(1, screen.render(), 85, t0);
  ASSERT_TRUE(first && first->has_value());
  const auto full = *(*first)->message.get_if<ServerMessage::FrameFull>();
  screen.type("x");
  auto second = transport.encode_next(1, screen.render(), 85, t0 + 100ms);
  ASSERT_TRUE(second && second->has_value());
  ASSERT_FALSE((*second)->is_full());
  const auto good = *(*second)->message.get_if<ServerMessage::FrameDiff>();
  ASSERT_FALSE(good.regions.empty());

  using Diff = ServerMessage::FrameDiff;
  const struct Case {
    const char* name;
    std::function<void(Diff&)> spoil;
  } cases[] = {
      {"based on another frame", [](Diff& d) { d.base_seq += 1; }},
      {"of another size", [](Diff& d) { d.width += 1; }},
      {"a region past the right edge", [](Diff& d) { d.regions[0].x = static_cast<std::uint16_t>(d.width - 1); }},
      {"a region past the bottom", [](Diff& d) { d.regions[0].y = static_cast<std::uint16_t>(d.height); }},
      {"a region of another size than its patch", [](Diff& d) { d.regions[0].height -= 1; }},
      {"a patch that is no JPEG", [](Diff& d) { d.region_data[0] = core::Buffer{0xFF, 0xD8, 0x00}; }},
      {"more regions than patches", [](Diff& d) { d.regions.push_back(d.regions[0]); }},
  };
  for (const Case& c : cases) {
    WatchPicture picture;
    ASSERT_TRUE(picture.apply(full));
    const auto before = picture.rgb();
    Diff bad = good;
    c.spoil(bad);
    EXPECT_FALSE(picture.apply(bad)) << c.name;
    EXPECT_EQ(picture.seq(), full.seq) << c.name;
    EXPECT_EQ(picture.rgb(), before) << c.name;
    // The picture left as it was still takes the diff that fits.
    EXPECT_TRUE(picture.apply(good)) << c.name;
  }

  WatchPicture empty;
  EXPECT_FALSE(empty.apply(good));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace korvel::testing
