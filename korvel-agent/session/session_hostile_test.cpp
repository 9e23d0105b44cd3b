// A client that sends every message kind with hostile values, over and over: the agent must neither crash nor
// trip a sanitizer, and the session must still answer a ping at the end.

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "korvel-agent/session/server.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/client_codec.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::LogCapture;
using testing::ServerHarness;
using CM = ClientMessage;
using SM = ServerMessage;
using Rng = std::mt19937_64;

template <class T>
const T& pick(Rng& rng, const std::vector<T>& options) {
  return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
}

// Hostile field values.
struct Values {
  std::vector<std::uint64_t> ids{0, 5, 6, 7, 8, 99, 1ull << 53, std::numeric_limits<std::uint64_t>::max()};
  std::vector<float> floats{0.0f,
                            -1.0f,
                            0.5f,
                            2.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min()};
  std::vector<std::uint32_t> u32s{0, 1, 2, 7, 30, 85, 200, std::numeric_limits<std::uint32_t>::max()};
  std::vector<std::int32_t> i32s{0, -1, 50, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()};
  std::vector<std::string> texts{"",
                                 "a",
                                 "Enter",
                                 "F12",
                                 std::string("\0\x01\n\r\x1b", 5),
                                 "\xC2\x85\xE2\x80\xA8",
                                 "-n",
                                 "  --args  ",
                                 "iTerm\" = 1\n[x]",
                                 "\\",
                                 std::string(64, 'k'),
                                 std::string(65, 'k'),
                                 std::string(1025, 's'),
                                 std::string(262145, 'p'),
                                 std::string(1 << 20, 'z')};
  std::vector<std::vector<std::string>> modifier_lists{
      {}, {"ctrl"}, {"SHIFT", "alt", "meta"}, {"", "\n", "cmd"}, std::vector<std::string>(50, "hyper")};
};

// One message of kind `index` (0 to 28) with values picked at random.
CM hostile_message(std::size_t index, Rng& rng, const Values& v) {
  const auto id = [&] { return pick(rng, v.ids); };
  const auto f = [&] { return pick(rng, v.floats); };
  const auto text = [&] { return pick(rng, v.texts); };
  switch (index) {
    case 0: return CM::Auth{text(), std::nullopt, LastSessionHint{id(), text(), text()}, std::nullopt};
    case 1: return CM::ListWindows{};
    case 2: return CM::ConnectWindow{id(), rng() % 2 == 0};
    case 3: return CM::FrameApplied{id(), pick(rng, std::vector<std::uint64_t>{0, 1, 2, 3, ~0ull})};
    case 4: return CM::DisconnectWindow{id()};
    case 5: return CM::InputTap{id(), f(), f()};
    case 6: return CM::InputKey{id(), text(), pick(rng, v.modifier_lists)};
    case 7: return CM::InputScroll{id(), f(), f(), f(), f()};
    case 8: return CM::InputScrollPage{id(), rng() % 2 ? ScrollPageDirection::Up : ScrollPageDirection::Down, f(), f(),
                                       f()};
    case 9: return CM::InputTabCycle{id(), rng() % 2 ? TabCycleDirection::Next : TabCycleDirection::Prev};
    case 10: return CM::ListTabs{id()};
    case 11: return CM::InputTabSelect{id(), pick(rng, v.u32s)};
    case 12: return CM::InputDragStart{id(), f(), f()};
    case 13: return CM::InputDragMove{id(), f(), f()};
    case 14: return CM::InputDragEnd{id(), f(), f()};
    case 15: return CM::InputRightClick{id(), f(), f()};
    case 16: return CM::ClipboardCopy{id()};
    case 17: return CM::ClipboardPaste{id(), text()};
    case 18: return CM::UnlockRequest{rng() % 3 == 0 ? std::nullopt : std::optional<std::string>(text())};
    case 19: return CM::SetFrameRate{pick(rng, v.u32s)};
    case 20: return CM::SetJpegQuality{pick(rng, v.u32s)};
    case 21: return CM::RequestFullFrame{id()};
    case 22: return CM::ResizeWindow{id(), pick(rng, v.i32s), pick(rng, v.i32s)};
    case 23: return CM::OpenTerminal{};
    case 24: return CM::RequestAgentLogs{};
    case 25: return CM::Heartbeat{};
    case 26: return CM::LatencyPing{id()};
    case 27: return CM::SetPreferredTerminal{text()};
    default: return CM::TerminalPreferenceRequest{};
  }
}

// A payload for `type` that is not what the type expects: another shape, wrong field types, a mutated copy of
// a valid payload, or noise.
Bytes hostile_payload(std::uint8_t type, const Bytes& valid, Rng& rng) {
  switch (rng() % 6) {
    case 0: return {0xc0};                                           // nil
    case 1: return {0x90};                                           // empty array
    case 2: return {0x92, 0xa3, 'a', 'b', 'c', 0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 1};  // text and NaN
    case 3: return {0x81, 0xa1, 'x', 0xdd, 0x7f, 0xff, 0xff, 0xff};  // a lying array length
    case 4: {
      Bytes mutated = valid;
      const std::size_t flips = 1 + rng() % 4;
      for (std::size_t i = 0; i < flips && !mutated.empty(); ++i) mutated[rng() % mutated.size()] = rng() & 0xff;
      return mutated;
    }
    default: {
      Bytes noise(rng() % 64);
      for (auto& b : noise) b = rng() & 0xff;
      noise.insert(noise.begin(), type);
      return noise;
    }
  }
}

TEST(HostileClient, EveryKindWithHostileValuesLeavesTheSessionAnswering) {
  LogCapture log("core::server", spdlog::level::info);
  testing::TempDir home;
  config::set_user_config_dir_lookup([dir = home.path()] { return std::optional<std::filesystem::path>(dir); });
  ServerHarness h;
  h.platform().set_windows({FakePlatform::terminal_window(5, "build")});
  h.platform().set_tabs(5, {{1, "zsh", true}});
  std::atomic<std::uint8_t> shade{0};
  // Window 5 changes now and then, 6 is one pixel, 7 has no pixels, 8 lies about its size; others fail.
  h.platform().set_frame_source([&](std::uint64_t window, std::uint64_t n) -> Expected<CapturedFrame> {
    switch (window) {
      case 5: return FakePlatform::solid_frame(96, 64, static_cast<std::uint8_t>(shade.load() + n % 3), 0, 0);
      case 6: return FakePlatform::solid_frame(1, 1, 1, 2, 3);
      case 7: return CapturedFrame::allocate(0, 0);
      case 8: return CapturedFrame{64, 64, FramePixels::uninitialized(10)};
      default: return unexpected(Error("no such window"));
    }
  });
  ASSERT_TRUE(h.start());
  auto c = h.authenticated_client();

  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  Rng rng(seed);
  const Values values;
  const auto end = std::chrono::steady_clock::now() + 4s;
  std::size_t sent = 0;
  std::size_t rounds = 0;
  core::Duration advanced{};
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    for (std::size_t kind = 0; kind < CM::kVariantCount; ++kind) {
      const CM message = hostile_message(kind, rng, values);
      ASSERT_TRUE(c->send(message)) << message.name();
      ++sent;
      // The same type byte with a payload of the wrong shape.
      const Bytes payload = hostile_payload(message.type_byte(), testing::encode_client_payload(message), rng);
      auto sealed = c->channels().send_tcp.encrypt(message.type_byte(), payload);
      ASSERT_TRUE(sealed);
      const Buffer wire = std::move(*sealed).encode();
      ASSERT_TRUE(c->send_binary(wire.view()));
      ++sent;
    }
    // Units that are no session frame at all, and a type byte nobody knows.
    const Bytes junk{0x02, 0x00, 0x01, 0xff};
    ASSERT_TRUE(c->send_binary(junk));
    ASSERT_TRUE(c->send_binary(ByteView()));
    ASSERT_TRUE(c->send_text("{\"type\":\"hello\"}"));
    auto unknown = c->channels().send_tcp.encrypt(0x7e, Bytes{0xc0});
    ASSERT_TRUE(unknown);
    const Buffer unknown_wire = std::move(*unknown).encode();
    ASSERT_TRUE(c->send_binary(unknown_wire.view()));
    sent += 4;
    shade = static_cast<std::uint8_t>(shade.load() + 17);
    // Let the capture loops and the watcher run a little; well short of the 10 s acknowledgement limit.
    if (advanced < 8s) {
      h.advance(40ms);
      advanced += 40ms;
    }
  }

  ASSERT_TRUE(c->send(CM::LatencyPing{424242}));
  bool answered = false;
  for (;;) {
    auto m = c->recv(20s);
    ASSERT_TRUE(m) << "no pong after " << sent << " messages in " << rounds << " rounds: " << m.error().to_string();
    if (auto* pong = m->get_if<SM::LatencyPong>(); pong && pong->client_ms == 424242) {
      answered = true;
      break;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(h.server().live_sessions(), 1u);
  EXPECT_FALSE(c->is_closed());
  // No handler ended by an exception.
  EXPECT_EQ(log.count("Inbound handler 0x"), 0u);
  c.reset();
  EXPECT_TRUE(h.stop());
  config::set_user_config_dir_lookup({});
}

}  // namespace
}  // namespace korvel::core
