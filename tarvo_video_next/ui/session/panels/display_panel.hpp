#pragma once

// The display panel: picture fit, quality and frame rate as pairs of segmented buttons, and the viewer's
// statistics line (or its status) cut after four lines.

#include <QWidget>

#include "tarvo_video_next/ui/session/panels_model.hpp"

class QLabel;

namespace tarvo {

class ElidedLabel;
class SegButton;

class DisplayPanel : public QWidget {
 public:
  DisplayPanel(SessionStageState& state, QWidget* parent = nullptr);
  void apply(const DisplayPanelModel& model);
  const ElidedLabel* bottomLine() const { return bottom_; }

 private:
  struct Group {
    QLabel* heading = nullptr;
    SegButton* first = nullptr;
    SegButton* second = nullptr;
  };
  Group addGroup(const char* firstName, const char* secondName);

  SessionStageState& state_;
  Group fit_, quality_, fps_;
  QLabel* qualityNote_;
  ElidedLabel* bottom_;
};

}  // namespace tarvo
