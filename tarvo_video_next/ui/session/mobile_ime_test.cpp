// The phone IME bridge as transcripts of field edits against the recording viewer, and the keyboard card:
// its keys, the latched modifiers, its pages and its model.

#include "tarvo_video_next/ui/session/mobile_ime.hpp"

#include <algorithm>

#include <QList>

#include <gtest/gtest.h>

#include "tarvo_video_next/ui/session/keyboard_model.hpp"
#include "tarvo_video_next/ui/session/panels_model.hpp"
#include "testing/video/stage_test_fixture.hpp"

namespace tarvo::testing {
namespace {

using Calls = std::vector<std::string>;

const QString kS = QString(QChar(kImeSentinel));

// A field value: text, caret at `caret` (its end when -1), composing [cs, ce) or none.
ImeFieldValue field(const QString& text, int cs = -1, int ce = -1, int caret = -1) {
  const int at = caret < 0 ? static_cast<int>(text.size()) : caret;
  return ImeFieldValue{text, at, at, cs, ce};
}

class ImeTest : public StageFixture {
 public:
  void SetUp() override { open(); }
  MobileImeController& ime() { return state->ime(); }
  std::vector<std::string> messages;
  Subscription messageSubscription = Subscription();
  void listenMessages() {
    messageSubscription = state->listenMessages([this](const std::string& m) { messages.push_back(m); });
  }
};

TEST_F(ImeTest, TranscriptsOfTheFieldTurnIntoPiecesAndKeys) {
  struct Edit {
    ImeFieldValue value;
    Calls calls;            // sent by this edit
    ImeFieldValue after;    // the field afterwards
  };
  struct Transcript {
    const char* name;
    std::vector<Edit> edits;
  };
  const ImeFieldValue rest = field(kS);
  const std::vector<Transcript> transcripts = {
      {"a plain letter", {{field(kS + "a"), {"text(a)"}, rest}}},
      {"pinyin: nothing while composing, the chosen character on commit",
       {{field(kS + "n", 1, 2), {}, field(kS + "n", 1, 2)},
        {field(kS + "ni", 1, 3), {}, field(kS + "ni", 1, 3)},
        {field(kS + QStringLiteral("你")), {"text(你)"}, rest}}},
      {"text committed in front of a new composition goes, the composition stays",
       {{field(kS + QStringLiteral("你好") + "m", 3, 4), {"text(你好)"}, field(kS + "m", 1, 2)},
        {field(kS + "ma", 1, 3), {}, field(kS + "ma", 1, 3)}}},
      {"Backspace on the empty field: one key 51 each time",
       {{field(""), {"keyApplied(51)"}, rest}, {field(""), {"keyApplied(51)"}, rest}}},
      {"Return on the empty field: one key 36 and no text", {{field(kS + "\n"), {"keyApplied(36)"}, rest}}},
      {"CR LF between two letters: one Return",
       {{field(kS + "a\r\nb"), {"text(a)", "keyApplied(36)", "text(b)"}, rest}}},
      {"two LF: two Returns", {{field(kS + "a\n\nb"), {"text(a)", "keyApplied(36)", "keyApplied(36)", "text(b)"}, rest}}},
      {"a lone CR is a Return too", {{field(kS + "a\rb"), {"text(a)", "keyApplied(36)", "text(b)"}, rest}}},
      {"a field without the sentinel sends all of it", {{field("xy"), {"text(xy)"}, rest}}},
  };
  for (const auto& t : transcripts) {
    SCOPED_TRACE(t.name);
    ime().reset();
    viewer.take();
    for (const auto& e : t.edits) {
      ime().edit(e.value);
      EXPECT_EQ(viewer.take(), e.calls);
      EXPECT_EQ(ime().value().text, e.after.text);
      EXPECT_EQ(ime().value().composingStart, e.after.composingStart);
      EXPECT_EQ(ime().value().composingEnd, e.after.composingEnd);
    }
    EXPECT_EQ(ime().failedCount(), 0u);
  }
}

TEST_F(ImeTest, CommitInFrontOfACompositionMovesTheSelectionWithIt) {
  // "你好" committed, "ma" composing with the caret inside it (after "m").
  ime().edit(ImeFieldValue{kS + QStringLiteral("你好") + "ma", 4, 4, 3, 5});
  EXPECT_EQ(viewer.take(), Calls{"text(你好)"});
  EXPECT_EQ(ime().value(), (ImeFieldValue{kS + "ma", 2, 2, 1, 3}));
  // A selection before the composition is clamped to its start.
  ime().edit(ImeFieldValue{kS + "x" + "ab", 0, 1, 2, 4});
  EXPECT_EQ(ime().value(), (ImeFieldValue{kS + "ab", 1, 1, 1, 3}));
}

TEST_F(ImeTest, LongTextIsCutIntoPiecesAlongClusters) {
  const auto lengths = [&] {
    std::vector<int> out;
    for (const auto& call : viewer.take()) {
      const QString text = QString::fromStdString(call.substr(5, call.size() - 6));
      out.push_back(static_cast<int>(text.toUcs4().size()));
    }
    return out;
  };
  ime().edit(field(kS + QString(3000, QChar('a'))));
  EXPECT_EQ(lengths(), (std::vector<int>{1024, 1024, 952}));

  // A family emoji of seven code points that would cross the limit moves whole into the next piece.
  const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
  ASSERT_EQ(family.toUcs4().size(), 7);
  ime().edit(field(kS + QString(1020, QChar('a')) + family + "b"));
  EXPECT_EQ(lengths(), (std::vector<int>{1020, 8}));
  ime().edit(field(kS + QString(1017, QChar('a')) + family));
  EXPECT_EQ(lengths(), (std::vector<int>{1024}));

  // A single cluster longer than the limit (a letter under 1,500 combining marks) is cut at code points, so
  // the viewer can take every piece.
  const QString huge = "e" + QString(1500, QChar(0x0301));
  ime().edit(field(kS + "x" + huge));
  EXPECT_EQ(lengths(), (std::vector<int>{1024, 478}));
  EXPECT_EQ(ime().failedCount(), 0u);
}

TEST_F(ImeTest, FailedPiecesWaitForTheRetryInTheirFirstOrder) {
  listenMessages();
  viewer.answerAtOnce = false;
  ime().edit(field(kS + "a"));
  ime().edit(field(kS + "b"));
  ime().key(kImeKeyReturn);
  EXPECT_EQ(viewer.take(), (Calls{"text(a)", "text(b)", "keyApplied(36)"}));
  EXPECT_EQ(ime().inFlight(), 3);

  viewer.answer(false, 1);  // "b" fails first
  EXPECT_EQ(messages.size(), 1u);
  viewer.answer(true, 1);   // the Return is applied
  viewer.answer(false, 0);  // "a" fails: no second message
  EXPECT_EQ(messages, std::vector<std::string>{"输入未确认，请检查连接和电脑输入框；确认未出现后可重试"});
  EXPECT_EQ(ime().failedCount(), 2u);
  EXPECT_EQ(ime().inFlight(), 0);

  auto card = keyboardPanelModel(*state);
  EXPECT_TRUE(card.retryVisible);
  EXPECT_TRUE(card.retryEnabled);
  EXPECT_EQ(state->kbHeight(), 168 + 48);

  ime().retryFailed();
  EXPECT_EQ(viewer.take(), (Calls{"text(a)", "text(b)"})) << "in the order of their first sending";
  EXPECT_EQ(ime().failedCount(), 0u);
  viewer.answer(false, 0);
  EXPECT_EQ(messages.size(), 2u) << "failed went from empty to one again";
  card = keyboardPanelModel(*state);
  EXPECT_FALSE(card.retryEnabled) << "disabled while a piece is in flight";
  ime().retryFailed();
  EXPECT_TRUE(viewer.take().empty());
  viewer.answer(true, 0);
  ime().retryFailed();
  EXPECT_EQ(viewer.take(), Calls{"text(a)"});
}

TEST_F(ImeTest, TheNoticeOfABlockedInputIsTheMessage) {
  listenMessages();
  viewer.answerValue = false;
  viewer.notice = "请先点选电脑上的文字输入框，再输入文字";
  ime().edit(field(kS + "a"));
  EXPECT_EQ(messages, std::vector<std::string>{viewer.notice});
}

TEST_F(ImeTest, ViewOnlyMakesEveryPieceFailAtOnceWithOneMessage) {
  listenMessages();
  viewer.grant("view", {"view"});
  ime().edit(field(kS + "ab"));
  ime().edit(field(""));
  EXPECT_TRUE(viewer.take().empty());
  EXPECT_EQ(ime().failedCount(), 2u);
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ImeTest, AnswersAfterDisposeChangeNothing) {
  viewer.answerAtOnce = false;
  ime().edit(field(kS + "a"));
  state->dispose();
  viewer.answer(false);
  EXPECT_EQ(ime().failedCount(), 0u);
  EXPECT_EQ(ime().inFlight(), 1);
}

// ---- keyboard card ----

class KeyboardCardTest : public StageFixture {
 public:
  void SetUp() override { open(); }
};

TEST_F(KeyboardCardTest, KeysCarryTheLatchedModifiersInTheirOrder) {
  struct KeyCase {
    std::vector<LatchedModifier> latches;
    std::int64_t code;
    const char* call;
  };
  const KeyCase cases[] = {
      {{}, 8, "key(8)"},
      {{LatchedModifier::command}, 8, "keys(8,[command])"},
      {{LatchedModifier::command, LatchedModifier::shift, LatchedModifier::option, LatchedModifier::control}, 0,
       "keys(0,[control,option,shift,command])"},
      {{LatchedModifier::shift}, 56, "keys(56,[shift])"},
  };
  for (const auto& c : cases) {
    for (const auto m : c.latches) state->toggleLatch(m);
    state->keyWithMods(c.code);
    EXPECT_EQ(viewer.take(), Calls{c.call});
    for (const auto m : c.latches) EXPECT_TRUE(state->latched(m)) << "the latches stay";
    for (const auto m : c.latches) state->toggleLatch(m);
  }
  // "⇧" is a key of its own: the next key is not upper-case.
  state->keyWithMods(56);
  state->keyWithMods(0);
  EXPECT_EQ(viewer.take(), (Calls{"key(56)", "key(0)"}));

  const auto& rows = keyboardRows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3][2].label, "C");
  EXPECT_EQ(rows[3][2].code, 8);
  int weights = 0;
  for (const auto& k : rows[4]) weights += k.weight;
  EXPECT_EQ(weights, 11);

  viewer.grant("view", {"view"});
  state->toggleLatch(LatchedModifier::command);
  state->keyWithMods(8);
  state->commandCombo(9);
  EXPECT_TRUE(viewer.take().empty());
}

TEST_F(KeyboardCardTest, PagesAndClosingDropTheCompositionAndTheSoftKeyboardOpensOnlyIfStillWanted) {
  state->onPanelSelect(SessionPanel::keyboard);
  const ImeFieldValue composing{kS + "ni", 3, 3, 1, 3};
  state->ime().edit(composing);
  state->chooseKeyboardPage(1);
  EXPECT_EQ(state->ime().value().text, kS);
  EXPECT_EQ(state->kbHeight(), 260);
  state->chooseKeyboardPage(0);
  state->ime().edit(composing);
  state->onPanelSelect(SessionPanel::operation);
  EXPECT_EQ(state->ime().value().text, kS) << "leaving the keyboard through the toolbar";
  state->onPanelSelect(SessionPanel::keyboard);
  state->ime().edit(composing);
  state->closeKeyboard();
  EXPECT_EQ(state->ime().value().text, kS);
  EXPECT_EQ(state->panel, SessionPanel::none);

  state->onPanelSelect(SessionPanel::keyboard);
  const int focus = state->ime().focusRequests();
  state->openPhoneKeyboard();
  EXPECT_EQ(state->ime().focusRequests(), focus + 1);
  state->phoneKeyboardFrameDrawn();
  state->openPhoneKeyboard();
  state->chooseKeyboardPage(1);
  state->phoneKeyboardFrameDrawn();
  EXPECT_EQ(std::count(systemUi->calls.begin(), systemUi->calls.end(), "soft-keyboard"), 1);

  state->toggleKeyboardSize();
  auto card = keyboardPanelModel(*state);
  EXPECT_EQ(card.resizeIcon, "shrink");
  EXPECT_EQ(card.width, 520);
  metrics.keyboardInset = 280;
  state->chooseKeyboardPage(0);
  layOut();
  card = keyboardPanelModel(*state);
  EXPECT_FALSE(card.showHint) << "the hint and buttons go while the soft keyboard is up";
  EXPECT_EQ(card.height, 68);
  EXPECT_EQ(card.imeFieldKey, "remote-mobile-ime");
}

TEST_F(KeyboardCardTest, EnterAndBackspaceButtonsAreTrackedPieces) {
  viewer.answerAtOnce = false;
  state->ime().key(kImeKeyReturn);
  state->ime().key(kImeKeyBackspace);
  EXPECT_EQ(viewer.take(), (Calls{"keyApplied(36)", "keyApplied(51)"}));
  viewer.answer(false);
  viewer.answer(false);
  EXPECT_EQ(state->ime().failedCount(), 2u);
}

}  // namespace
}  // namespace tarvo::testing
