#pragma once

// The floating keyboard card: a header that drags the card, chooses the page, resizes and closes it; the
// phone input method page with the hidden IME field, its hint, the three controls and the retry row; and
// the computer keyboard page, five rows of keys with macOS virtual key codes.

#include <functional>
#include <vector>

#include "tarvo_video_next/ui/session/keyboard_model.hpp"
#include "tarvo_video_next/ui/session/small_widgets.hpp"

class QLabel;

namespace tarvo {

class MobileImeInput;
class SessionStageState;

class KeyboardCard : public ChromeBox {
 public:
  // `afterFrame` runs a function once the next frame has been drawn.
  KeyboardCard(SessionStageState& state, std::function<void(std::function<void()>)> afterFrame,
               QWidget* parent = nullptr);
  void apply(const KeyboardPanelModel& model);
  MobileImeInput* imeField() const { return field_; }

 private:
  SessionStageState& state_;
  std::function<void(std::function<void()>)> afterFrame_;
  QWidget* header_;
  SegButton* pages_[2];
  IconButton* resize_;
  IconButton* close_;
  QWidget* imePage_;
  MobileImeInput* field_;
  QLabel* hint_;
  QWidget* controls_;
  FlatButton* retry_;
  QWidget* keysPage_;
};

}  // namespace tarvo
