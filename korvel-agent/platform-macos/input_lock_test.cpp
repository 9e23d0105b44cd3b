#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel-agent/platform-macos/input.hpp"
#include "testing/input_test_support.hpp"
#include "testing/log_capture.hpp"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using korvel::testing::LogCapture;
using ::testing::HasSubstr;
using rig::InputRig;

using Args = std::vector<std::string>;
using Sleeps = std::vector<Duration>;

constexpr char kPassword[] = "correct horse";
const Args kHeld{"-d", "-u"};
const Args kShort{"-u", "-t", "8"};

sim::MacState locked_scene(bool lid_closed = false) {
  sim::MacState s = sim::default_scene();
  s.locked = true;
  s.lid_closed = lid_closed;
  return s;
}

bool locked(InputRig& r) {
  return r.state([](sim::MacState& s) { return s.locked; });
}

// The key events that reached the lock screen: the text typed and the Returns.
struct Typed {
  std::vector<std::u16string> texts;
  int returns = 0;
};
Typed typed(InputRig& r) {
  Typed t;
  for (const auto& k : r.keys()) {
    EXPECT_EQ(k.pid, std::nullopt) << "the unlock posted a key to a process";
    if (!k.event.key_down) continue;
    if (!k.event.unicode.empty()) t.texts.push_back(k.event.unicode);
    if (k.event.virtual_key == 36) ++t.returns;
  }
  return t;
}

// ---------------------------------------------------------------------------------------------------------
// Lock state

TEST(LockState, FromTheSessionDictionary) {
  InputRig r(locked_scene());
  EXPECT_EQ(*r.input.detect_lock_state(), true);
  r.state([](sim::MacState& s) { s.locked = false; });
  EXPECT_EQ(*r.input.detect_lock_state(), false);

  LogCapture log("platform::macos");
  r.state([](sim::MacState& s) {
    s.locked = true;
    s.session_dictionary_null = true;
  });
  EXPECT_EQ(*r.input.detect_lock_state(), false);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "CGSessionCopyCurrentDictionary returned null \u2014 assuming unlocked"));
}

TEST(LockState, LidStateFromIoreg) {
  struct Case {
    std::string_view out;
    input::LidState lid;
  };
  const Case cases[] = {
      {R"(  "AppleClamshellState" = Yes)", input::LidState::Closed},
      {R"(  "AppleClamshellState" = yes)", input::LidState::Closed},
      {R"(  "AppleClamshellState" = No)", input::LidState::Open},
      {R"("AppleClamshellState" = no)", input::LidState::Open},
      {"\"AppleClamshellState\" = No\n\"AppleClamshellState\" = Yes", input::LidState::Closed},
      {R"("AppleClamshellState"=Yes)", input::LidState::Unknown},
      {"", input::LidState::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(input::parse_lid_state(c.out), c.lid) << c.out;
}

// ---------------------------------------------------------------------------------------------------------
// Unlock

TEST(Unlock, NothingToDoWhenNotLocked) {
  sim::MacState s = sim::default_scene();
  s.permissions.accessibility = false;
  InputRig r(std::move(s));
  EXPECT_TRUE(r.input.unlock(std::nullopt));
  EXPECT_TRUE(r.programs().empty());
  EXPECT_TRUE(r.keys().empty());
  EXPECT_TRUE(r.clock.sleeps.empty());
}

TEST(Unlock, PasswordIsRequired) {
  for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>(" \t\n ")}) {
    InputRig r(locked_scene());
    auto result = r.input.unlock(password);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "unlock.password_required: Desktop unlock password required. Enter the Mac login password once on this "
              "phone and save it");
    EXPECT_TRUE(r.keys().empty());
    EXPECT_TRUE(locked(r));
  }
}

TEST(Unlock, TypesTheTrimmedPasswordAtTheLockScreen) {
  InputRig r(locked_scene());
  LogCapture log("platform::macos");
  ASSERT_TRUE(r.input.unlock(std::string("  ") + kPassword + "\n"));
  EXPECT_FALSE(locked(r));
  const Typed t = typed(r);
  EXPECT_EQ(t.texts, std::vector<std::u16string>{u"correct horse"});
  EXPECT_EQ(t.returns, 1);
  // Woken with a short caffeinate, lid open: 3.5 s, then 120 ms before Return; unlocked at the first check.
  EXPECT_EQ(r.clock.sleeps, (Sleeps{3500ms, 120ms}));
  EXPECT_EQ(r.runs("ioreg"), (std::vector<Args>{{"-r", "-k", "AppleClamshellState", "-d", "4"}}));
  EXPECT_EQ(r.runs("caffeinate"), std::vector<Args>{kShort});
  for (const auto& line : log.lines()) EXPECT_THAT(line.text, ::testing::Not(HasSubstr("horse")));
}

TEST(Unlock, PausesBeforeTyping) {
  struct Case {
    bool held;             // a held caffeinate runs
    bool lid_closed;
    bool caffeinate_works;
    bool ioreg_works;
    Duration pause;
  };
  const Case cases[] = {
      {false, true, true, true, 5000ms},   {false, false, true, true, 3500ms},
      {true, true, true, true, 1200ms},    {true, false, true, true, 600ms},
      {false, false, false, true, 600ms},  {false, true, true, false, 3500ms},
  };
  for (const auto& c : cases) {
    InputRig r(locked_scene(c.lid_closed));
    if (c.held) r.input.hold_display_wake();
    if (!c.caffeinate_works) r.mac().inject(sim::ProgramFault::missing("caffeinate"));
    if (!c.ioreg_works) r.mac().inject(sim::ProgramFault::exit("ioreg", 1, "ioreg: error"));
    r.forget();
    LogCapture log("platform::macos");
    ASSERT_TRUE(r.input.unlock(std::string(kPassword)));
    EXPECT_EQ(r.clock.sleeps.front(), c.pause) << c.held << c.lid_closed << c.caffeinate_works << c.ioreg_works;
    // A held caffeinate keeps the display awake; no short one is started beside it.
    EXPECT_EQ(r.runs("caffeinate").empty(), c.held);
    if (!c.caffeinate_works) {
      EXPECT_TRUE(log.contains(spdlog::level::warn,
                               "caffeinate failed: No such file or directory (os error 2), proceeding without wake"));
    }
  }
}

TEST(Unlock, WrongPasswordLeavesItLocked) {
  InputRig r(locked_scene());
  auto result = r.input.unlock(std::string("wrong"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "unlock.still_locked: Password sent but Mac is still locked. Check the login password, Accessibility, and "
            "that the display is awake (open the lid if closed)");
  Sleeps expected{3500ms, 120ms};
  expected.insert(expected.end(), 18, 250ms);
  EXPECT_EQ(r.clock.sleeps, expected);
  EXPECT_TRUE(locked(r));
}

TEST(Unlock, LateUnlockIsSeenByALaterCheck) {
  InputRig r(locked_scene());
  // The login window takes its time: the screen unlocks during the fifth pause between checks.
  r.clock.on_sleep = [&](std::size_t n) {
    if (n == 7) r.mac().with_state([](sim::MacState& s) { s.locked = false; });
  };
  ASSERT_TRUE(r.input.unlock(std::string("wrong")));
  EXPECT_EQ(r.clock.sleeps.size(), 7u);
}

TEST(Unlock, ScreenUnlockedMeanwhileGetsNoPassword) {
  InputRig r(locked_scene());
  r.clock.on_sleep = [&](std::size_t n) {
    if (n == 1) r.mac().with_state([](sim::MacState& s) { s.locked = false; });
  };
  LogCapture log("platform::macos");
  ASSERT_TRUE(r.input.unlock(std::string(kPassword)));
  // Whatever is in front now (a terminal) must not receive the password or a Return.
  EXPECT_TRUE(r.keys().empty());
  EXPECT_TRUE(log.contains(spdlog::level::info, "no longer locked before typing the password"));
  for (const auto& text : r.mac().window_text(3001)) EXPECT_THAT(text, ::testing::Not(HasSubstr("horse")));

  // Unlocked between the password and Return: no Return.
  InputRig late(locked_scene());
  late.clock.on_sleep = [&](std::size_t n) {
    if (n == 2) late.mac().with_state([](sim::MacState& s) { s.locked = false; });
  };
  ASSERT_TRUE(late.input.unlock(std::string(kPassword)));
  const Typed t = typed(late);
  EXPECT_EQ(t.texts.size(), 1u);
  EXPECT_EQ(t.returns, 0);
}

TEST(Unlock, NeedsAccessibility) {
  sim::MacState s = locked_scene();
  s.permissions.accessibility = false;
  InputRig r(std::move(s));
  auto result = r.input.unlock(std::string(kPassword));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "unlock.accessibility: Mac Accessibility not granted. Enable Tarvo-Agent in System Settings \u2192 Privacy "
            "& Security \u2192 Accessibility, then retry");
  // The user was shown the way: the Accessibility pane is open.
  EXPECT_EQ(r.state([](sim::MacState& st) { return st.opened_urls; }),
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
  EXPECT_TRUE(r.keys().empty());
}

// ---------------------------------------------------------------------------------------------------------
// Display wake

TEST(DisplayWake, HoldsCountAndTheLastReleaseStopsCaffeinate) {
  InputRig r;
  LogCapture log("platform::macos");
  r.input.hold_display_wake();
  r.input.hold_display_wake();
  EXPECT_EQ(r.input.display_wake_holders(), 2u);
  EXPECT_EQ(r.mac().running_children("caffeinate", kHeld), 1u);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Started caffeinate -du (hold, holders=1)"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Display already awake via caffeinate (hold, holders=2)"));

  r.input.release_display_wake();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Display wake hold released (remaining holders=1)"));
  EXPECT_EQ(r.mac().running_children("caffeinate", kHeld), 1u);

  r.input.release_display_wake();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Released display wake (caffeinate killed)"));
  EXPECT_EQ(r.mac().running_children("caffeinate", kHeld), 0u);
  EXPECT_EQ(r.input.display_wake_holders(), 0u);

  log.clear();
  r.input.release_display_wake();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(r.runs("caffeinate").size(), 1u);
}

TEST(DisplayWake, ACaffeinateThatEndedIsReplaced) {
  InputRig r;
  LogCapture log("platform::macos");
  r.input.ensure_caffeinate_running("wake");
  const auto children = r.mac().children();
  ASSERT_EQ(children.size(), 1u);
  r.mac().end_child(children[0].pid, 3);
  r.input.hold_display_wake();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Previous caffeinate exited (exit status: 3); restarting (hold)"));
  EXPECT_EQ(r.mac().running_children("caffeinate", kHeld), 1u);
  EXPECT_EQ(r.runs("caffeinate"), (std::vector<Args>{kHeld, kHeld}));
}

TEST(DisplayWake, MissingCaffeinateIsOnlyLogged) {
  InputRig r;
  r.mac().inject(sim::ProgramFault::missing("caffeinate"));
  LogCapture log("platform::macos");
  r.input.hold_display_wake();
  EXPECT_TRUE(log.contains(spdlog::level::warn, "caffeinate -du failed (hold): No such file or directory (os error 2)"));
  EXPECT_EQ(r.input.display_wake_holders(), 1u);
  r.input.release_display_wake();
  EXPECT_EQ(r.input.display_wake_holders(), 0u);
}

TEST(DisplayWake, ShortWakeLastsEightSeconds) {
  InputRig r;
  EXPECT_TRUE(r.input.wake_display_if_needed());
  const auto now = [&] { return r.clock.now(); };
  EXPECT_TRUE(r.state([&](sim::MacState& s) { return s.display_held_awake(now()); }));
  r.clock.sleep_for(8s);
  EXPECT_FALSE(r.state([&](sim::MacState& s) { return s.display_held_awake(now()); }));
  // With a held child running there is nothing to do.
  r.input.hold_display_wake();
  r.forget();
  EXPECT_FALSE(r.input.wake_display_if_needed());
  EXPECT_TRUE(r.programs().empty());
}

TEST(DisplayWake, TheHandlerStopsItsCaffeinate) {
  rig::HookedClock clock;
  ProbeBackoff backoff;
  rig::MemoryInTest memory;
  sim::SimSystem sim(sim::default_scene(), clock);
  {
    MacInputHandler input(sim.system(), backoff, memory);
    input.hold_display_wake();
    EXPECT_EQ(sim.mac().running_children("caffeinate", kHeld), 1u);
  }
  EXPECT_EQ(sim.mac().running_children("caffeinate", kHeld), 0u);
}

}  // namespace
}  // namespace korvel::platform
