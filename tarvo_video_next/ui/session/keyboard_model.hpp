#pragma once

// The floating keyboard card: its size rules, the computer keyboard's keys (macOS virtual key codes) and the
// view model of the card's two pages.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

class SessionStageState;

struct KeyboardKey {
  std::string label;
  std::int64_t code = 0;
  int weight = 1;  // share of the row's width
};

inline constexpr double kKeyboardKeyHeight = 34;
inline constexpr double kKeyboardHeaderHeight = 26;

// The five rows of the computer-keyboard page.
const std::vector<std::vector<KeyboardKey>>& keyboardRows();

// 320 narrow, 520 wide, at most the stage width less 12 (520 while the stage width is not known).
double keyboardCardWidth(bool expanded, double stageWidth);
// 260 for the computer keyboard; the input-method page is 68 with the soft keyboard up, else 168, plus 48
// while the IME bridge holds failed pieces.
double keyboardCardHeight(int kind, bool softKeyboardVisible, std::size_t failedPieces);

struct KeyboardPanelModel {
  std::vector<std::string> pages{"输入法", "电脑键盘"};
  int page = 0;
  bool expanded = false;
  std::string resizeIcon;  // "shrink" or "expand"
  double width = 0, height = 0;
  // Input-method page.
  std::string imeFieldKey;
  bool showHint = false;  // the hint and the row of three controls, while the soft keyboard is down
  std::string hint = "手机选字即输入电脑 · 请先点选远端输入框";
  std::string openKeyboardTooltip = "唤起手机输入法";
  std::string enterLabel = "Enter";
  std::string backspaceLabel = "退格";
  bool retryVisible = false;
  bool retryEnabled = false;
  std::string retryLabel = "重试未确认输入";
  // Computer-keyboard page.
  double keysGap = 6;
};

KeyboardPanelModel keyboardPanelModel(SessionStageState& state);

}  // namespace tarvo
