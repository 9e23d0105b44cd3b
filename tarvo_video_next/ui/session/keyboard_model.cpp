#include "tarvo_video_next/ui/session/keyboard_model.hpp"

#include <algorithm>

#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "tarvo_video_next/ui/session/stage_state.hpp"

namespace tarvo {

const std::vector<std::vector<KeyboardKey>>& keyboardRows() {
  static const std::vector<std::vector<KeyboardKey>> rows = {
      {{"esc", 53}, {"Tab", 48}, {"⌘", 55}, {"⌃", 59}, {"⌥", 58}, {"⇧", 56}},
      {{"Q", 12}, {"W", 13}, {"E", 14}, {"R", 15}, {"T", 17}, {"Y", 16}, {"U", 32}, {"I", 34}, {"O", 31}, {"P", 35}},
      {{"A", 0}, {"S", 1}, {"D", 2}, {"F", 3}, {"G", 5}, {"H", 4}, {"J", 38}, {"K", 40}, {"L", 37}},
      {{"Z", 6}, {"X", 7}, {"C", 8}, {"V", 9}, {"B", 11}, {"N", 45}, {"M", 46}},
      {{"←", 123}, {"↑", 126}, {"↓", 125}, {"→", 124}, {"␣", 49, 3}, {"⌫", 51, 2}, {"⏎", 36, 2}},
  };
  return rows;
}

double keyboardCardWidth(bool expanded, double stageWidth) {
  const double width = expanded ? 520 : 320;
  const double limit = stageWidth > 0 ? stageWidth - 12 : 520;
  return std::clamp(width, 0.0, std::max(0.0, limit));
}

double keyboardCardHeight(int kind, bool softKeyboardVisible, std::size_t failedPieces) {
  if (kind == 1) return 260;
  return (softKeyboardVisible ? 68 : 168) + (failedPieces > 0 ? 48 : 0);
}

KeyboardPanelModel keyboardPanelModel(SessionStageState& state) {
  KeyboardPanelModel m;
  MobileImeController& ime = state.ime();
  m.page = state.kbKind;
  m.expanded = state.kbExpanded;
  m.resizeIcon = state.kbExpanded ? "shrink" : "expand";
  m.width = state.kbWidth();
  m.height = state.kbHeight();
  m.imeFieldKey = kImeFieldKey;
  m.showHint = !state.phoneKeyboardVisible();
  m.retryVisible = ime.failedCount() > 0;
  m.retryEnabled = m.retryVisible && ime.inFlight() == 0;
  return m;
}

}  // namespace tarvo
